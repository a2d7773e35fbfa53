// For the server's tests: temporary directories, files and small socket
// clients with time limits, so that a broken server fails a test instead of
// hanging it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// Giving the socket to uid 0 needs root; the steps before it don't.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "giving the socket to uid 0 needs root"

namespace plugin_protocol::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwel-server-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The file creation mask, left as it was.
inline mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Reads and writes on the returned socket give up after 10 s.
inline void setClientTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected client socket, or -1.
inline int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  setClientTimeouts(fd);
  return fd;
}

// Waits up to 10 s for `path` to accept connections.
inline int connectWhenReady(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    int fd = connectUnix(path);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Sends as much of `bytes` as the peer takes; false when it stopped taking.
inline bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes (or the time limit, or a reset).
inline std::string readUntilClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One answer: its head up to the blank line, and as many body bytes as its
// Content-Length says. Empty on time-out or close.
inline std::string readAnswer(int fd) {
  std::string out;
  char c;
  while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) return "";
    out += c;
  }
  size_t at = out.find("Content-Length: ");
  if (at == std::string::npos) return out;
  size_t length = std::stoul(out.substr(at + 16));
  std::string body(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return out + body;
}

// True when the peer has closed: the next read gives end of file (or a
// reset) within 10 s.
inline bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A forked child that reports one text back through a pipe.
struct Child {
  pid_t pid = -1;
  int reportFd = -1;
};

// Starts `fn` in a forked child, which sends back what it returns and ends
// with _exit, so nothing of this process's state is torn down twice.
inline Child startChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Child{};
  // Out of the way of descriptor 3, which some children take over.
  int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
  ::close(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(writeEnd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(writeEnd);
  return Child{pid, fds[0]};
}

// What the child reported, with a note if it ended abnormally.
inline std::string finishChild(Child child) {
  if (child.pid < 0) return "[no child]";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child.reportFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(child.reportFd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[child ended abnormally: " + std::to_string(status) + "]";
  return out;
}

inline std::string runInChild(const std::function<std::string()>& fn) { return finishChild(startChild(fn)); }

}  // namespace plugin_protocol::testing
