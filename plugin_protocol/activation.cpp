// Socket activation: the listening socket that the service manager passes as
// descriptor 3, with LISTEN_PID and LISTEN_FDS naming this process and the
// number of descriptors.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/strconv.h"
#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

constexpr int kFirstPassedFd = 3;

// The environment variable `name` read as a decimal integer; 0 when it is
// missing or not one.
int64_t envNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  base::ParsedInt parsed = base::parseInt64(text);
  return parsed.ok() ? parsed.value : 0;
}

// So that no command that the service runs inherits them.
void markPassedCloseOnExec(int64_t count) {
  uint64_t last = static_cast<uint64_t>(kFirstPassedFd) + static_cast<uint64_t>(count) - 1;
  unsigned lastFd = static_cast<unsigned>(std::min<uint64_t>(last, UINT_MAX));
  if (::close_range(kFirstPassedFd, lastFd, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, up to the highest descriptor there can be.
  struct rlimit lim;
  uint64_t highest = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  for (uint64_t fd = kFirstPassedFd; fd <= std::min<uint64_t>(lastFd, highest); ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

base::Error passedFdError(int err) {
  return base::Error::Of("passed descriptor " + std::to_string(kFirstPassedFd) + ": " + errnoText(err));
}

// The passed descriptor must be a Unix-domain or TCP stream socket.
base::Error checkPassedSocket(int fd) {
  int domain = 0, type = 0, protocol = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return passedFdError(errno);
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return passedFdError(errno);
  len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return passedFdError(errno);
  if (domain != AF_UNIX && domain != AF_INET && domain != AF_INET6) return passedFdError(EAFNOSUPPORT);
  if (type != SOCK_STREAM) return passedFdError(EPROTOTYPE);
  if (domain != AF_UNIX && protocol != IPPROTO_TCP) return passedFdError(EPROTONOSUPPORT);
  return base::Error();
}

}  // namespace

Listener activatedSocket(const std::string& systemdDir) {
  // The directory itself, not a link to one, says that systemd runs here.
  struct stat st;
  if (::lstat(systemdDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Listener{};
  if (envNumber("LISTEN_PID") != ::getpid()) return Listener{};
  int64_t count = envNumber("LISTEN_FDS");
  if (count <= 0) return Listener{};

  markPassedCloseOnExec(count);
  if (count > 1) {
    return Listener{-1, base::Error::Of("expected only one socket from systemd, got " + std::to_string(count))};
  }
  if (base::Error err = checkPassedSocket(kFirstPassedFd)) return Listener{-1, err};
  return Listener{kFirstPassedFd, base::Error()};
}

}  // namespace plugin_protocol::internal
