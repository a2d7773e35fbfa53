/*
 * Tests serveWith and serve end to end over a real Unix socket. The Server fixture points
 * ServeOptions into a temporary directory with a group file that lists only root, and runs
 * serveWith on an async thread. It learns the listening descriptor through the onListening
 * callback and a promise, and stops the server by shutting that descriptor down, which makes
 * accept4 fail and ends the loop. The cases cover directory and socket modes, replacing a stale
 * socket, serving connections concurrently, surviving a client that vanishes, close-on-exec on
 * every socket, and start-up failures; the tests that expect start-up to fail do not skip without
 * root.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture.h"
#include "plugin_protocol/server.h"
#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using namespace plugin_protocol::testing;

// Content-Length 0 lets the server answer as soon as the head arrives.
const std::string kActivate = "POST /Plugin.Activate HTTP/1.1\r\nHost: plugin\r\nContent-Length: 0\r\n\r\n";

// This process's sockets bound to `path` that listen (or don't).
std::vector<int> socketsAt(const std::string& path, bool listening) {
  // Each descriptor is checked in turn: boundUnixPath is empty for anything that is not a socket
  // bound to a file path, so the directory stream's own descriptor and non-sockets drop out before
  // getsockopt.
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // SO_ACCEPTCONN is nonzero only on a listening socket; accepted connections share the path but
    // report zero.
    int fd = std::atoi(entry->d_name);
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (boundUnixPath(fd) == path && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 &&
        (accepting != 0) == listening) {
      found.push_back(fd);
    }
  }
  ::closedir(dir);
  return found;
}

// Accepted sockets carry the listener's address.
std::vector<int> acceptedConnections(const std::string& path) { return socketsAt(path, false); }

// serveWith on a thread, against a temporary socket directory and group
// file; stopped by shutting its listening socket down.
class Server : public ::testing::Test {
 protected:
  // systemdDir names a directory that does not exist, so no passed socket is looked for and
  // serveWith prepares its own socket; "root" resolves through the one-line group file.
  void SetUp() override {
    options_.socketDir = dir_ / "run/docker/plugins";
    options_.groupFile = dir_ / "group";
    options_.systemdDir = dir_ / "no-systemd";
    writeFile(options_.groupFile, "root:x:0:\n");
  }

  void TearDown() override {
    // A future from std::async blocks in its destructor, so a server still running has to be
    // stopped here.
    if (serving_.valid()) stop();
  }

  std::string socketPath() const { return options_.socketDir + "/tarnwel.sock"; }

  // Starts serving and waits until the socket listens.
  void start(Handler handler) {
    auto ready = std::make_shared<std::promise<int>>();
    std::future<int> listening = ready->get_future();
    serving_ = std::async(std::launch::async, [this, handler = std::move(handler), ready] {
      bool listened = false;
      base::Error err = serveWith(handler, "root", "tarnwel", options_, [&](int fd) {
        listened = true;
        ready->set_value(fd);
      });
      // If serveWith fails before listening, -1 lets start's wait return at once, and the
      // ASSERT_GE below then fails.
      if (!listened) ready->set_value(-1);
      return err;
    });
    ASSERT_EQ(listening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    listenFd_ = listening.get();
    ASSERT_GE(listenFd_, 0);
  }

  // Ends the accept loop as a failing accept would, and returns its failure.
  base::Error stop() {
    ::shutdown(listenFd_, SHUT_RDWR);
    // Blocks until serveWith has closed the listener and unlinked the socket.
    return serving_.get();
  }

  // Fields in order are status, contentType, location and body; echoing the target shows which
  // request was answered.
  static HttpAnswer hello(const HttpRequest& r) { return HttpAnswer{200, kProtocolContentType, "", "hello " + r.target}; }

  TempDir dir_;
  ServeOptions options_;
  std::future<base::Error> serving_;
  int listenFd_ = -1;
};

TEST_F(Server, MakesTheDirectoryServesAndRemovesTheSocketAtTheEnd) {
  SKIP_UNLESS_ROOT();
  // With mask 022, makeDirAll's 0755 stays 0755; the old mask comes back only after start has seen
  // the socket listen.
  mode_t old = ::umask(022);
  start(hello);
  ::umask(old);

  struct stat st;
  ASSERT_EQ(::stat(options_.socketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "run/docker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  int client = connectUnix(socketPath());
  ASSERT_TRUE(sendAll(client, kActivate));
  // Length 22 is "hello " (6) plus "/Plugin.Activate" (16).
  EXPECT_EQ(readAnswer(client),
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: 22\r\n\r\n"
            "hello /Plugin.Activate");
  ::close(client);

  base::Error err = stop();
  // Shutting the listener down makes accept4 fail with EINVAL, which ends the loop and is
  // returned.
  EXPECT_EQ(err.text(), "accept unix " + socketPath() + ": accept4: invalid argument");
  EXPECT_FALSE(exists(socketPath()));
}

TEST_F(Server, AStaleSocketFromAKilledRunIsReplaced) {
  SKIP_UNLESS_ROOT();
  start(hello);
  // Stopping unlinks the socket, so the bind below makes a fresh file at the path.
  stop();
  // As a killed process leaves it: a socket file that no one listens on.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
  // Bound but never listening, then closed: the file stays and no one accepts on it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  start(hello);
  int client = connectUnix(socketPath());
  ASSERT_TRUE(sendAll(client, kActivate));
  EXPECT_THAT(readAnswer(client), ::testing::EndsWith("hello /Plugin.Activate"));
  ::close(client);
}

// Each connection has its own thread: the first request's answer waits for
// the second request to arrive on the other connection.
TEST_F(Server, TwoClientsHeldOpenAreServedAtTheSameTime) {
  SKIP_UNLESS_ROOT();
  std::mutex mutex;
  std::condition_variable cv;
  int inFlight = 0;
  // Each call waits up to 5 s for a second one; if connections were served one after another, the
  // first would answer "alone".
  start([&](const HttpRequest& r) {
    std::unique_lock lock(mutex);
    ++inFlight;
    cv.notify_all();
    bool both = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight >= 2; });
    return HttpAnswer{200, "", "", both ? "together " + r.target : "alone " + r.target};
  });

  int a = connectUnix(socketPath());
  int b = connectUnix(socketPath());
  ASSERT_TRUE(sendAll(a, "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(sendAll(b, "POST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_THAT(readAnswer(a), ::testing::EndsWith("\r\n\r\ntogether /a"));
  EXPECT_THAT(readAnswer(b), ::testing::EndsWith("\r\n\r\ntogether /b"));

  // Both stay open for more.
  ASSERT_TRUE(sendAll(b, "POST /b2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_THAT(readAnswer(b), ::testing::EndsWith("/b2"));
  ASSERT_TRUE(sendAll(a, "POST /a2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_THAT(readAnswer(a), ::testing::EndsWith("/a2"));
  ::close(a);
  ::close(b);
}

TEST_F(Server, AClientVanishingMidAnswerDoesNotEndServing) {
  SKIP_UNLESS_ROOT();
  start([](const HttpRequest& r) {
    // 16 << 20 is 16 MiB, more than the socket buffers hold, so the server is still writing when
    // the client closes.
    if (r.target == "/big") return HttpAnswer{200, "", "", std::string(16 << 20, 'x')};
    return hello(r);
  });
  int gone = connectUnix(socketPath());
  ASSERT_TRUE(sendAll(gone, "POST /big HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  char some[100];
  ASSERT_GT(::recv(gone, some, sizeof some, 0), 0);
  ::close(gone);

  int next = connectUnix(socketPath());
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sendAll(next, kActivate));
  EXPECT_THAT(readAnswer(next), ::testing::EndsWith("hello /Plugin.Activate"));
  ::close(next);
  // A zero wait that times out means serveWith is still running.
  EXPECT_EQ(serving_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST_F(Server, NoSocketIsInheritedByCommands) {
  SKIP_UNLESS_ROOT();
  std::promise<std::vector<int>> flags;
  start([&](const HttpRequest&) {
    std::vector<int> result;
    // Runs while the accepted connection is open, so exactly one accepted socket sits at the path.
    for (int fd : acceptedConnections(socketPath())) result.push_back(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    flags.set_value(result);
    return HttpAnswer{};
  });
  int client = connectUnix(socketPath());
  ASSERT_TRUE(sendAll(client, kActivate));
  readAnswer(client);
  ::close(client);
  EXPECT_EQ(::fcntl(listenFd_, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(flags.get_future().get(), std::vector<int>{FD_CLOEXEC});
}

TEST_F(Server, DirectoryAtTheSocketPathEndsStartUpAndIsLeftAlone) {
  // A directory at the socket path; ASSERT_FALSE means it was made without error.
  ASSERT_FALSE(makeDirAll(socketPath(), 0755));
  tlog::Capture capture;
  base::Error err = serveWith(hello, "root", "tarnwel", options_);
  EXPECT_EQ(err.text(), "remove " + socketPath() + ": is a directory");
  struct stat st;
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The failure is returned, not logged.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Server, MissingGroupEndsStartUpWithoutASocketFile) {
  // root is not listed, so the group lookup fails; the socket directory is still made, since
  // serveWith makes it first.
  writeFile(options_.groupFile, "daemon:x:1:\n");
  base::Error err = serveWith(hello, "root", "tarnwel", options_);
  EXPECT_EQ(err.text(), "Group root not found");
  EXPECT_FALSE(exists(socketPath()));
  EXPECT_TRUE(exists(options_.socketDir));
}

TEST_F(Server, SocketDirectoryBlockedByAFileEndsStartUp) {
  ASSERT_FALSE(makeDirAll(dir_ / "run", 0755));
  // A regular file where a parent directory belongs makes the mkdir of that component fail.
  writeFile(dir_ / "run/docker", "not a directory");
  base::Error err = serveWith(hello, "root", "tarnwel", options_);
  EXPECT_EQ(err.text(), "mkdir " + (dir_ / "run/docker") + ": not a directory");
}

// serve() itself, with the route table over a driver that is never reached
// by the activation call.
class UnusedDriver : public Driver {
 public:
  Response Create(Request) override { return fail(); }
  Response Remove(Request) override { return fail(); }
  Response Path(Request) override { return fail(); }
  Response Mount(Request) override { return fail(); }
  Response Unmount(Request) override { return fail(); }
  Response Get(Request) override { return fail(); }
  Response List(Request) override { return fail(); }
  Response Capabilities(Request) override { return fail(); }

 private:
  // Any driver call would put Err in the answer and turn it into a 500, so the 200 activation body
  // shows that none happened.
  static Response fail() {
    Response r;
    r.Err = "driver called";
    return r;
  }
};

TEST_F(Server, ServeAnswersWithTheRouteTable) {
  SKIP_UNLESS_ROOT();
  UnusedDriver driver;
  Routes routes(driver);
  // serve offers no onListening hook, so the client connects with connectWhenReady instead of
  // going through start.
  auto serving = std::async(std::launch::async, [&] { return serve(routes, "root", "tarnwel", options_); });
  int client = connectWhenReady(socketPath());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sendAll(client, kActivate));
  EXPECT_EQ(readAnswer(client),
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: 33\r\n\r\n"
            "{\"Implements\": [\"VolumeDriver\"]}\n");
  ::close(client);

  // The listener is found by scanning this process's descriptors; exactly one socket listens at
  // the path.
  std::vector<int> listeners = socketsAt(socketPath(), true);
  ASSERT_EQ(listeners.size(), 1u);
  ::shutdown(listeners[0], SHUT_RDWR);
  EXPECT_THAT(serving.get().text(), ::testing::EndsWith(": accept4: invalid argument"));
  EXPECT_FALSE(exists(socketPath()));
}

}  // namespace
}  // namespace plugin_protocol::internal
