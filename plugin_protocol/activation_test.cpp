/*
 * Tests for taking a listening socket passed by the service manager. Each case runs in a child
 * process through runInChild, since activatedSocket reads descriptor 3 and the environment, and
 * the child reports its result as text for the parent to compare. A parameter table varies the
 * systemd directory, LISTEN_PID, LISTEN_FDS and what sits at descriptor 3; two tests check that
 * passed descriptors get close-on-exec while the variables stay set; and a last test runs the
 * whole server on a passed Unix socket in a child and talks to it over that socket.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture.h"
#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using namespace plugin_protocol::testing;

// Activation reads descriptor 3 and the process's own environment, so every
// case runs in a child of its own.

enum class SystemdDir { kDirectory, kMissing, kSymlinkToDirectory };
enum class Passed { kUnixListener, kTcpListener, kRegularFile, kUdpSocket, kNothing };

// One row: a test name, the systemd directory setup, the two variables and the descriptor placed
// at 3, plus the expected report.
struct ActivationCase {
  const char* name;
  SystemdDir systemd;
  const char* listenPid;  // "self" for the child's own id; nullptr: unset
  const char* listenFds;  // nullptr: unset
  Passed passed;
  std::string expected;   // "<fd>|<failure text>"
};

// The report of a rejected descriptor: fd -1 and the errno text that activatedSocket prefixes with
// "passed descriptor 3".
std::string fdFailure(const std::string& description) { return "-1|passed descriptor 3: " + description; }

// Puts the kind of descriptor asked for at 3 (or leaves 3 closed).
void passDescriptor(Passed passed, const std::string& dir) {
  // Unix and TCP listeners are bound and listening, so checkPassedSocket sees stream sockets of
  // the accepted kinds; the file and the UDP socket fail its checks.
  int fd = -1;
  switch (passed) {
    case Passed::kUnixListener: {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = dir + "/passed.sock";
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 8);
      break;
    }
    case Passed::kTcpListener: {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 8);
      break;
    }
    case Passed::kRegularFile:
      fd = ::open((dir + "/file").c_str(), O_RDWR | O_CREAT, 0600);
      break;
    case Passed::kUdpSocket:
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      break;
    case Passed::kNothing:
      ::close(3);
      return;
  }
  // The new descriptor lands at 3 only when 3 was already free; otherwise dup2 moves it there,
  // replacing whatever 3 held, and the original is closed.
  if (fd != 3) {
    ::dup2(fd, 3);
    ::close(fd);
  }
}

void makeSystemdDir(SystemdDir kind, const std::string& dir) {
  // activatedSocket uses lstat, so the symlink case is a real directory reached through a link and
  // must be refused.
  if (kind == SystemdDir::kDirectory) ::mkdir((dir + "/systemd").c_str(), 0755);
  if (kind == SystemdDir::kSymlinkToDirectory) {
    ::mkdir((dir + "/real-systemd").c_str(), 0755);
    ::symlink((dir + "/real-systemd").c_str(), (dir + "/systemd").c_str());
  }
}

void setEnv(const char* name, const char* value) {
  // nullptr unsets, and "self" becomes the calling process's id, which here is the child's, since
  // setEnv runs inside it.
  if (value == nullptr) {
    ::unsetenv(name);
  } else if (std::string(value) == "self") {
    ::setenv(name, std::to_string(::getpid()).c_str(), 1);
  } else {
    ::setenv(name, value, 1);
  }
}

class ActivationTable : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(ActivationTable, TakesThePassedSocketOnlyWhenEverythingFits) {
  const ActivationCase& c = GetParam();
  TempDir dir;
  // A fresh child per row keeps each row's descriptor 3 and variables from leaking into the others
  // or into the test process.
  std::string report = runInChild([&] {
    makeSystemdDir(c.systemd, dir.path());
    passDescriptor(c.passed, dir.path());
    setEnv("LISTEN_PID", c.listenPid);
    setEnv("LISTEN_FDS", c.listenFds);
    Listener got = activatedSocket(dir / "systemd");
    // Shaped like ActivationCase::expected: the descriptor, a bar, then the error text, empty for
    // no error.
    return std::to_string(got.fd) + "|" + got.err.text();
  });
  EXPECT_EQ(report, c.expected);
}

// The rows show the rules: fd -1 with no error text means activation was skipped quietly; "+1"
// counts as one while " 1" and "" are refused as numbers; a LISTEN_PID of 1 names another process;
// and only a count of exactly one goes on to check the descriptor, where a file fails with
// ENOTSOCK, a UDP socket with EPROTOTYPE and a closed 3 with EBADF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActivationTable,
    ::testing::Values(
        ActivationCase{"UnixSocket", SystemdDir::kDirectory, "self", "1", Passed::kUnixListener, "3|"},
        ActivationCase{"TcpSocket", SystemdDir::kDirectory, "self", "1", Passed::kTcpListener, "3|"},
        ActivationCase{"SignedCount", SystemdDir::kDirectory, "self", "+1", Passed::kUnixListener, "3|"},
        ActivationCase{"NoSystemdDir", SystemdDir::kMissing, "self", "1", Passed::kUnixListener, "-1|"},
        ActivationCase{"SystemdDirIsASymlink", SystemdDir::kSymlinkToDirectory, "self", "1",
                       Passed::kUnixListener, "-1|"},
        ActivationCase{"OtherProcess", SystemdDir::kDirectory, "1", "1", Passed::kUnixListener, "-1|"},
        ActivationCase{"PidNotANumber", SystemdDir::kDirectory, "abc", "1", Passed::kUnixListener, "-1|"},
        ActivationCase{"NoPid", SystemdDir::kDirectory, nullptr, "1", Passed::kUnixListener, "-1|"},
        ActivationCase{"NoCount", SystemdDir::kDirectory, "self", nullptr, Passed::kUnixListener, "-1|"},
        ActivationCase{"CountZero", SystemdDir::kDirectory, "self", "0", Passed::kUnixListener, "-1|"},
        ActivationCase{"CountNegative", SystemdDir::kDirectory, "self", "-1", Passed::kUnixListener, "-1|"},
        ActivationCase{"CountNotANumber", SystemdDir::kDirectory, "self", "x", Passed::kUnixListener, "-1|"},
        ActivationCase{"CountWithBlank", SystemdDir::kDirectory, "self", " 1", Passed::kUnixListener, "-1|"},
        ActivationCase{"CountEmpty", SystemdDir::kDirectory, "self", "", Passed::kUnixListener, "-1|"},
        ActivationCase{"TwoSockets", SystemdDir::kDirectory, "self", "2", Passed::kUnixListener,
                       "-1|expected only one socket from systemd, got 2"},
        // Marking the whole range must not take forever.
        ActivationCase{"HugeCount", SystemdDir::kDirectory, "self", "9223372036854775807", Passed::kUnixListener,
                       "-1|expected only one socket from systemd, got 9223372036854775807"},
        ActivationCase{"RegularFile", SystemdDir::kDirectory, "self", "1", Passed::kRegularFile,
                       fdFailure("socket operation on non-socket")},
        ActivationCase{"UdpSocket", SystemdDir::kDirectory, "self", "1", Passed::kUdpSocket,
                       fdFailure("protocol wrong type for socket")},
        ActivationCase{"NothingAtThree", SystemdDir::kDirectory, "self", "1", Passed::kNothing,
                       fdFailure("bad file descriptor")}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return std::string(info.param.name); });

// Three sockets fill descriptors 3 to 5 with LISTEN_FDS at 2, so 3 and 4 are marked close-on-exec
// and 5 is left inheritable; the count is still refused, and neither variable is cleared.
TEST(Activation, MarksPassedDescriptorsCloseOnExecAndKeepsTheVariables) {
  TempDir dir;
  std::string report = runInChild([&] {
    ::mkdir((dir / "systemd").c_str(), 0755);
    int a = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int b = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::dup2(a, 3);
    ::dup2(b, 4);
    ::dup2(c, 5);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "2", 1);
    Listener got = activatedSocket(dir / "systemd");
    // FD_CLOEXEC in the F_GETFD flags tells whether an exec would close the descriptor.
    auto cloexec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "cloexec" : "inherited"; };
    return got.err.text() + "|" + cloexec(3) + " " + cloexec(4) + " " + cloexec(5) + "|" +
           std::getenv("LISTEN_PID") + "|" + std::getenv("LISTEN_FDS");
  });
  EXPECT_THAT(report, ::testing::StartsWith("expected only one socket from systemd, got 2|cloexec cloexec inherited|"));
  EXPECT_THAT(report, ::testing::EndsWith("|2"));
}

// The flag is cleared first, so the "cloexec" seen afterwards can only come from activatedSocket.
TEST(Activation, OnePassedSocketIsMarkedCloseOnExec) {
  TempDir dir;
  std::string report = runInChild([&] {
    ::mkdir((dir / "systemd").c_str(), 0755);
    passDescriptor(Passed::kUnixListener, dir.path());
    ::fcntl(3, F_SETFD, 0);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    Listener got = activatedSocket(dir / "systemd");
    return std::to_string(got.fd) + ((::fcntl(3, F_GETFD) & FD_CLOEXEC) ? " cloexec" : " inherited") + " " +
           std::getenv("LISTEN_FDS");
  });
  EXPECT_EQ(report, "3 cloexec 1");
}

// The whole server with a passed socket: it serves on descriptor 3, makes the
// socket directory, does nothing at the socket path, looks up no group, and
// removes the passed socket's path when serving ends.
TEST(Activation, ServesThePassedSocket) {
  // The listener is made in the test process and duplicated to 3 in the server's child, so both
  // hold one socket.
  TempDir dir;
  ::mkdir((dir / "systemd").c_str(), 0755);
  const std::string passedPath = dir / "passed.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, passedPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  ServeOptions options;
  options.socketDir = dir / "run/docker/plugins";
  // A group file that doesn't exist: serving with a passed socket must not need it.
  options.groupFile = dir / "no-such-group-file";
  options.systemdDir = dir / "systemd";
  Child child = startChild([&] {
    ::dup2(listener, 3);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    // The capture collects log records, and the report counts them; zero records are expected.
    tlog::Capture capture;
    base::Error err = serveWith(
        [](const HttpRequest& request) { return HttpAnswer{200, "text/plain", "", "served " + request.target}; },
        "root", "tarnwel", options);
    return err.text() + "|records:" + std::to_string(capture.records().size());
  });

  // Waits until the passed socket accepts, since the child starts serving at its own pace.
  int client = connectWhenReady(passedPath);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, "POST /Plugin.Activate HTTP/1.1\r\nHost: plugin\r\nContent-Length: 0\r\n\r\n"));
  std::string answer = readAnswer(client);
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nserved /Plugin.Activate"));
  ::close(client);

  struct stat st;
  EXPECT_EQ(::stat(options.socketDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No socket of the plugin's own name is made in the socket directory when one is passed.
  EXPECT_FALSE(exists(options.socketDir + "/tarnwel.sock"));

  // Ends the child's accept loop: the listener is shared with it.
  ::shutdown(listener, SHUT_RDWR);
  std::string report = finishChild(child);
  ::close(listener);
  // The shutdown ends serving with EINVAL from accept4, and the server removes the passed socket's
  // path afterwards.
  EXPECT_EQ(report, "accept unix " + passedPath + ": accept4: invalid argument|records:0");
  EXPECT_FALSE(exists(passedPath));
}

}  // namespace
}  // namespace plugin_protocol::internal
