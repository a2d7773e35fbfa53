/*
 * Tests for the accept loop and its helpers. The pause sequence and its text are checked directly,
 * as are the stderr time prefix and the error prefix naming a Unix or TCP listener. ScriptedLoop
 * replaces every hook so that a queue of accept results drives acceptLoop and each report, pause,
 * wait and connection is recorded; two further tests use the real accept4 and end the loop by
 * shutting the listener down, once from another thread and once in a child process that runs out
 * of descriptors.
 */
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using namespace plugin_protocol::testing;
using std::chrono::milliseconds;

// Eleven steps from zero: seven doublings from 5 reach 640, the next would be 1280 and is capped
// at 1000, which then repeats.
TEST(AcceptPause, StartsAt5msAndDoublesUpTo1s) {
  std::vector<int64_t> pauses;
  milliseconds pause{0};
  for (int i = 0; i < 11; ++i) {
    pause = nextAcceptPause(pause);
    pauses.push_back(pause.count());
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

TEST(AcceptPause, Rendering) {
  EXPECT_EQ(formatPause(milliseconds(5)), "5ms");
  EXPECT_EQ(formatPause(milliseconds(10)), "10ms");
  EXPECT_EQ(formatPause(milliseconds(640)), "640ms");
  EXPECT_EQ(formatPause(milliseconds(1000)), "1s");
}

TEST(StderrLine, TimePrefix) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so month 2 prints as 03; every field is
  // zero-padded to two digits and the prefix ends with a space.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 1;
  EXPECT_EQ(stderrTimePrefix(t), "2024/03/07 09:05:01 ");
}

// A listening Unix socket at path, with the path cut to fit sun_path and keep its terminating NUL.
int unixListener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  return fd;
}

TEST(AcceptErrorPrefix, NamesTheListener) {
  TempDir dir;
  int unix = unixListener(dir / "l.sock");
  EXPECT_EQ(acceptErrorPrefix(unix), "accept unix " + (dir / "l.sock") + ": accept4: ");
  ::close(unix);

  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound to port 0 on loopback, so the kernel picks a port, which getsockname then reads back for
  // the expected text.
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(acceptErrorPrefix(tcp), "accept tcp 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ": accept4: ");
  ::close(tcp);
}

// The loop driven by a script of accept results: a descriptor, or -errno.
struct ScriptedLoop {
  // Accept results consumed front first; the loop only returns on an error it doesn't retry, so
  // every script must end with one.
  std::deque<int> script;
  std::vector<std::string> lines;
  std::vector<int64_t> sleeps;
  std::vector<int> connections;
  int waits = 0;

  base::Error run(int listenFd) {
    AcceptHooks hooks;
    // A negative entry becomes a -1 return with errno set to its negation, as the real accept4
    // reports failure.
    hooks.accept = [this](int) {
      int next = script.front();
      script.pop_front();
      if (next >= 0) return next;
      errno = -next;
      return -1;
    };
    hooks.waitReadable = [this](int) { ++waits; };
    hooks.sleep = [this](milliseconds pause) { sleeps.push_back(pause.count()); };
    hooks.reportLine = [this](const std::string& line) { lines.push_back(line); };
    return acceptLoop(listenFd, [this](int fd) { connections.push_back(fd); }, hooks);
  }
};

TEST(AcceptLoop, TemporaryFailuresPauseAndReportAndOthersEndServing) {
  TempDir dir;
  int listener = unixListener(dir / "l.sock");
  const std::string prefix = "http: Accept error: accept unix " + (dir / "l.sock") + ": accept4: ";
  ScriptedLoop loop;
  // Traced: five EMFILE pause 5 to 80ms; descriptor 100 resets the pause, so the next EMFILE
  // pauses 5ms; ECONNABORTED retries silently and EAGAIN waits once, neither resetting, so EINTR,
  // ECONNRESET and ETIMEDOUT continue at 10, 20 and 40ms; 101 is accepted, and after another
  // ECONNABORTED, ENFILE is not retried and ends the loop.
  loop.script = {-EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE, 100,        -EMFILE,   -ECONNABORTED,
                 -EAGAIN, -EINTR,  -ECONNRESET, -ETIMEDOUT, 101, -ECONNABORTED, -ENFILE};

  base::Error err = loop.run(listener);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "accept unix " + (dir / "l.sock") + ": accept4: too many open files in system");
  EXPECT_EQ(loop.lines, (std::vector<std::string>{
                            prefix + "too many open files; retrying in 5ms",
                            prefix + "too many open files; retrying in 10ms",
                            prefix + "too many open files; retrying in 20ms",
                            prefix + "too many open files; retrying in 40ms",
                            prefix + "too many open files; retrying in 80ms",
                            // reset by the accepted connection
                            prefix + "too many open files; retrying in 5ms",
                            // an aborted connection or an empty queue is no success
                            prefix + "interrupted system call; retrying in 10ms",
                            prefix + "connection reset by peer; retrying in 20ms",
                            prefix + "connection timed out; retrying in 40ms",
                        }));
  EXPECT_EQ(loop.sleeps, (std::vector<int64_t>{5, 10, 20, 40, 80, 5, 10, 20, 40}));
  EXPECT_EQ(loop.connections, (std::vector<int>{100, 101}));
  EXPECT_EQ(loop.waits, 1);
  EXPECT_TRUE(loop.script.empty());
  ::close(listener);
}

TEST(AcceptLoop, PausesStayAtOneSecond) {
  TempDir dir;
  int listener = unixListener(dir / "l.sock");
  ScriptedLoop loop;
  // Eleven EMFILE failures bring the pause to its cap and keep it there; EBADF then ends the loop.
  loop.script.assign(11, -EMFILE);
  loop.script.push_back(-EBADF);

  base::Error err = loop.run(listener);

  EXPECT_THAT(err.text(), ::testing::EndsWith(": accept4: bad file descriptor"));
  EXPECT_EQ(loop.sleeps, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  EXPECT_THAT(loop.lines.back(), ::testing::EndsWith("too many open files; retrying in 1s"));
  ::close(listener);
}

TEST(AcceptLoop, ShutDownListenerEndsServing) {
  TempDir dir;
  int listener = unixListener(dir / "l.sock");
  // Shutting down a listening socket from another thread makes the blocked accept4 fail with
  // EINVAL, which the loop treats as final.
  std::thread stopper([listener] {
    std::this_thread::sleep_for(milliseconds(50));
    ::shutdown(listener, SHUT_RDWR);
  });
  base::Error err = acceptLoop(listener, [](int fd) { ::close(fd); });
  stopper.join();
  EXPECT_EQ(err.text(), "accept unix " + (dir / "l.sock") + ": accept4: invalid argument");
  ::close(listener);
}

// The real accept4 running out of descriptors: three reported pauses, then a
// connection once descriptors are free again.
TEST(AcceptLoop, RealDescriptorShortageIsRetried) {
  TempDir dir;
  std::string report = runInChild([&] {
    int listener = unixListener(dir / "l.sock");
    int client = connectUnix(dir / "l.sock");
    // Every descriptor below the lowest free one is taken.
    int lowestFree = ::fcntl(0, F_DUPFD, 0);
    ::close(lowestFree);
    struct rlimit old;
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit tight = old;
    // With the soft limit at the lowest free descriptor, no new descriptor can be made, so accept4
    // fails with EMFILE although a client is queued.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);

    std::string out;
    AcceptHooks hooks = realAcceptHooks();
    int reported = 0;
    hooks.reportLine = [&](const std::string& line) {
      out += line + "\n";
      // Raising the limit back on the third report lets the next accept4 succeed, which is why
      // exactly three pauses appear.
      if (++reported == 3) ::setrlimit(RLIMIT_NOFILE, &old);
    };
    // Skips the real pauses so the test doesn't wait.
    hooks.sleep = [](milliseconds) {};
    // After the one connection the listener is shut down, so the next accept4 fails with EINVAL
    // and the loop returns.
    base::Error err = acceptLoop(listener, [&](int fd) {
      out += "accepted\n";
      ::close(fd);
      ::shutdown(listener, SHUT_RDWR);
    }, hooks);
    ::close(client);
    return out + err.text();
  });
  const std::string prefix = "http: Accept error: accept unix " + (dir / "l.sock") + ": accept4: ";
  EXPECT_EQ(report, prefix + "too many open files; retrying in 5ms\n" + prefix +
                        "too many open files; retrying in 10ms\n" + prefix +
                        "too many open files; retrying in 20ms\naccepted\naccept unix " + (dir / "l.sock") +
                        ": accept4: invalid argument");
}

}  // namespace
}  // namespace plugin_protocol::internal
