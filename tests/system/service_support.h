// Support for the system tests of the service binary: the service started as
// a child process (always killed and reaped again), its standard error and
// log records, and a raw HTTP/1.1 client over a Unix socket that shows the
// answers' exact bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace servicetest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr char kSocketDir[] = "/run/docker/plugins";
inline constexpr char kSocketPath[] = "/run/docker/plugins/tarnwel.sock";
inline constexpr char kLogFile[] = "/var/qz/docker.log";
inline constexpr char kProtocolType[] = "application/vnd.docker.plugins.v1.1+json";
inline constexpr char kPlainType[] = "text/plain; charset=utf-8";
inline constexpr char kActivationBody[] = "{\"Implements\": [\"VolumeDriver\"]}\n";
inline constexpr milliseconds kWait{10000};

// --- Raw HTTP over a Unix socket ---------------------------------------------

// The bytes of one request with a Content-Length, as Docker Engine sends it.
inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: plugin\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Answer {
  std::string error;       // set when no whole answer came
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const {
    if (statusLine.size() < 12 || statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return std::atoi(statusLine.c_str() + 9);
  }
  // The value of the header `name` (any case), or "<none>".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        return value;
      }
    }
    return "<none>";
  }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  if (!a.error.empty()) return os << "no answer: " << a.error;
  os << a.statusLine << " |";
  for (const auto& [key, value] : a.headers) os << " " << key << ": " << value << " |";
  return os << " body: " << ::testing::PrintToString(a.body);
}

// One client connection; the descriptor is closed with the object.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buf_ = std::move(other.buf_);
    }
    return *this;
  }
  ~Client() { close(); }

  // Connects to the Unix socket at `path`; on failure connected() is false
  // and `err` (if given) holds errno.
  static Client connectTo(const std::string& path, int* err = nullptr) {
    Client c;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      c.fd_ = fd;
      return c;
    }
    if (err) *err = errno;
    if (fd >= 0) ::close(fd);
    return c;
  }

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer: the head up to its blank line, then a body of
  // Content-Length bytes.
  Answer readAnswer(milliseconds timeout = kWait) {
    Answer a;
    const auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline, &a.error)) {
        a.error += " (head so far: " + ::testing::PrintToString(buf_) + ")";
        return a;
      }
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    a.statusLine = line.substr(0, line.find('\r'));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      std::string key = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(key, value);
    }
    const std::string lengthText = a.header("Content-Length");
    if (lengthText.empty() || lengthText.find_first_not_of("0123456789") != std::string::npos) {
      a.error = "no Content-Length in " + ::testing::PrintToString(head);
      return a;
    }
    const size_t length = static_cast<size_t>(std::stoull(lengthText));
    while (buf_.size() < length) {
      if (!fill(deadline, &a.error)) return a;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Everything up to the peer's end of the stream; `closed` tells whether
  // the peer closed (or reset, having left bytes of ours unread) within the
  // time.
  std::string readUntilClose(bool* closed, milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    std::string why;
    while (fill(deadline, &why)) {
    }
    *closed = why == "end of stream" || why == "connection reset";
    return std::exchange(buf_, std::string());
  }

  // Whether anything (bytes or the end of the stream) arrives within `wait`.
  bool readable(milliseconds wait) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Ends both directions but keeps the descriptor, e.g. to wake a writer.
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(Clock::time_point deadline, std::string* why) {
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *why = "timed out";
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        *why = "end of stream";
      } else {
        *why = errno == ECONNRESET ? std::string("connection reset") : std::string("recv: ") + std::strerror(errno);
      }
      return false;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline Answer ask(const std::string& path, const std::string& method, const std::string& target,
                  const std::string& body = "") {
  Client c = Client::connectTo(path);
  if (!c.connected()) return Answer{"cannot connect to " + path + ": " + std::strerror(errno), "", {}, ""};
  if (!c.send(httpRequest(method, target, body))) return Answer{"cannot send", "", {}, ""};
  return c.readAnswer();
}

// A listening Unix socket bound to `path` (close-on-exec), or -1.
inline int listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- Files and log records ----------------------------------------------------

inline std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

inline off_t fileSize(const std::string& path) {
  auto st = lstatOf(path);
  return st ? st->st_size : 0;
}

// The records of log text `text` without their time pair, which must be an
// RFC 3339 local time with whole seconds: `level=debug msg="..." `.
inline std::vector<std::string> recordsWithoutTime(const std::string& text) {
  static const std::regex timePair(
      R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" (.*))re");
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, timePair) ? m[2].str() : "NOT A PLAIN RECORD: " + line);
  }
  return out;
}

// The text of /proc/PID/status's field `name` ("Umask" gives "0022").
inline std::string procStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      size_t start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "<no " + name + ">";
}

// Waits up to `timeout` for `done` to hold, checking every 2 ms.
inline bool eventually(const std::function<bool()>& done, milliseconds timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// --- A process seen from outside --------------------------------------------

inline size_t entryCount(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}
inline size_t threadCount(pid_t pid) { return entryCount("/proc/" + std::to_string(pid) + "/task"); }
inline size_t descriptorCount(pid_t pid) { return entryCount("/proc/" + std::to_string(pid) + "/fd"); }

// `count` once it has held still for a tenth of a second (or after 3 s).
inline size_t settled(const std::function<size_t()>& count) {
  size_t last = count();
  int still = 0;
  for (int i = 0; i < 150 && still < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    size_t now = count();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// --- The service process ------------------------------------------------------

struct ServiceOptions {
  // Programs with their arguments in front of the service binary, which is
  // then their last argument (systemd-socket-activate -l PATH).
  std::vector<std::string> launcher;
  // Set in the environment, after LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
  // were taken out of the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  // LISTEN_PID: "self" is the started process's own id, "+self" the same with
  // a sign; any other text is used as it is.
  std::optional<std::string> listenPid;
  mode_t umask = 022;
  rlim_t maxFiles = 0;  // RLIMIT_NOFILE, soft and hard; 0 leaves it
  int fd3 = -1;         // handed over as descriptor 3
};

struct Ended {
  bool ended = false;  // false: still running when the wait gave up
  int exitStatus = -1;
  int signal = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Ended& e) {
  if (!e.ended) return os << "still running";
  if (e.signal != 0) return os << "killed by signal " << e.signal;
  return os << "exit status " << e.exitStatus;
}

// The service binary running as a child, with standard input and output on
// /dev/null and standard error on a pipe. Killed and reaped when it goes.
class Service {
 public:
  Service(const std::string& binary, const ServiceOptions& options = {}) {
    logStart_ = fileSize(kLogFile);
    start(binary, options);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (pid_ > 0 && !end_.ended) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (errFd_ >= 0) ::close(errFd_);
  }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }

  // Standard error so far.
  const std::string& err() {
    drainErr(0);
    return err_;
  }
  // Waits until standard error satisfies `done`.
  bool waitErr(const std::function<bool(const std::string&)>& done, milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      drainErr(0);
      if (done(err_)) return true;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || errFd_ < 0) return false;
      drainErr(static_cast<int>(std::min<long long>(left, 20)));
    }
  }

  // The log text that was appended since the service was started.
  std::string log() const {
    std::ifstream in(kLogFile, std::ios::binary);
    if (!in) return "";
    in.seekg(logStart_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool running() {
    poll();
    return started() && !end_.ended;
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // Waits for the process to end; its standard error is then complete.
  Ended waitExit(milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) drainErr(5);
    if (end_.ended) {
      // The pipe's write end may live on in a child; don't wait for ever.
      const auto drainDeadline = Clock::now() + milliseconds(500);
      while (errFd_ >= 0 && Clock::now() < drainDeadline) drainErr(20);
    }
    return end_;
  }

  // Waits until an activation request on the socket at `path` gets the
  // activation answer: the service is then past start-up and accepting.
  ::testing::AssertionResult waitServing(const std::string& path = kSocketPath, milliseconds timeout = kWait) {
    if (!started()) return ::testing::AssertionFailure() << "not started: " << startError_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!running()) {
        waitExit(milliseconds(0));
        return ::testing::AssertionFailure() << "the service ended (" << end_ << ") before serving; stderr: "
                                             << ::testing::PrintToString(err_);
      }
      int connectErr = 0;
      Client c = Client::connectTo(path, &connectErr);
      if (c.connected() && c.send(httpRequest("GET", "/Plugin.Activate", ""))) {
        Answer a = c.readAnswer(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (a.status() == 200 && a.body == kActivationBody) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "activation on " << path << " answered " << a;
      }
      // Nothing there yet, or a file that no one listens on yet.
      if (!c.connected() && connectErr != ENOENT && connectErr != ECONNREFUSED) {
        return ::testing::AssertionFailure() << "connect " << path << ": " << std::strerror(connectErr);
      }
      if (Clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "nothing served on " << path << "; stderr: "
                                             << ::testing::PrintToString(err());
      }
      drainErr(2);
    }
  }

 private:
  void start(const std::string& binary, const ServiceOptions& o) {
    std::vector<std::string> args = o.launcher;
    args.push_back(binary);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("LISTEN_PID=") || v.starts_with("LISTEN_FDS=") || v.starts_with("LISTEN_FDNAMES=")) continue;
      env.emplace_back(v);
    }
    for (const auto& [key, value] : o.env) env.push_back(key + "=" + value);
    // The child writes its own id over the blanks before it execs.
    int pidEntry = -1;
    bool pidSign = false;
    if (o.listenPid) {
      if (*o.listenPid == "self" || *o.listenPid == "+self") {
        pidSign = *o.listenPid == "+self";
        pidEntry = static_cast<int>(env.size());
        env.push_back("LISTEN_PID=" + std::string(24, ' '));
      } else {
        env.push_back("LISTEN_PID=" + *o.listenPid);
      }
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      startError_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    rlimit limit{o.maxFiles, o.maxFiles};

    // Only async-signal-safe calls between fork and exec.
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(errPipe[1], 2);
      if (o.fd3 >= 0) {
        if (o.fd3 == 3) {
          ::fcntl(3, F_SETFD, 0);
        } else {
          ::dup2(o.fd3, 3);
        }
      }
      ::close_range(o.fd3 >= 0 ? 4 : 3, ~0U, 0);
      ::umask(o.umask);
      if (o.maxFiles != 0) ::setrlimit(RLIMIT_NOFILE, &limit);
      if (pidEntry >= 0) {
        char* p = envp[static_cast<size_t>(pidEntry)] + std::strlen("LISTEN_PID=");
        char digits[24];
        int n = 0;
        for (pid_t v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        if (pidSign) *p++ = '+';
        while (n > 0) *p++ = digits[--n];
        *p = '\0';
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int forkErr = errno;
    ::close(errPipe[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
      ::close(errPipe[0]);
      startError_ = std::string("fork: ") + std::strerror(forkErr);
      return;
    }
    pid_ = pid;
    errFd_ = errPipe[0];
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }

  void poll() {
    if (pid_ <= 0 || end_.ended) return;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return;
    end_.ended = true;
    if (WIFEXITED(status)) end_.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
  }

  // Reads what standard error holds, waiting up to `waitMs` for more.
  void drainErr(int waitMs) {
    if (errFd_ < 0) {
      if (waitMs > 0) std::this_thread::sleep_for(milliseconds(waitMs));
      return;
    }
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, chunk, sizeof chunk);
      if (n > 0) {
        err_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(errFd_);
        errFd_ = -1;
      }
      return;
    }
  }

  pid_t pid_ = -1;
  Ended end_;
  int errFd_ = -1;
  std::string err_;
  std::string startError_;
  off_t logStart_ = 0;
};

}  // namespace servicetest
