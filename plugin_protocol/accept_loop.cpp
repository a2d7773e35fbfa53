// The accept loop: takes connections off the listening socket on the calling
// thread, pausing after temporary failures, until accepting fails for good.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>

#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

using std::chrono::milliseconds;

// The first pause after a temporary accept failure; each further failure in a row doubles it, up
// to kLongestPause.
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{1000};

// The listener's address as "unix /path" or "tcp 127.0.0.1:80".
std::string listenerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  // When the address can't be read, the descriptor number stands in, as it does for any family not
  // handled below.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return "fd " + std::to_string(fd);
  char host[INET6_ADDRSTRLEN] = "";
  switch (storage.ss_family) {
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(storage);
      // The path length is whatever getsockname filled past the family field; a leading NUL byte
      // marks an abstract name, shown after "@" with all remaining bytes, while a normal path
      // stops at its first NUL.
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (max > 0 && un.sun_path[0] == '\0') return "unix @" + std::string(un.sun_path + 1, max - 1);
      return "unix " + std::string(un.sun_path, strnlen(un.sun_path, max));
    }
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      return "tcp " + std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      return "tcp [" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    default:
      return "fd " + std::to_string(fd);
  }
}

}  // namespace

milliseconds nextAcceptPause(milliseconds previous) {
  // Zero or less means no failure yet, so the sequence runs 5, 10, 20 up to 640, then 1280 is
  // capped to 1000 and stays there.
  if (previous <= milliseconds::zero()) return kFirstPause;
  return std::min(previous * 2, kLongestPause);
}

std::string formatPause(milliseconds pause) {
  // Whole seconds print as seconds, so 1000 gives "1s" while 1500 gives "1500ms" and 0 gives
  // "0ms".
  if (pause.count() % 1000 == 0 && pause.count() > 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

std::string acceptErrorPrefix(int listenFd) { return "accept " + listenerAddress(listenFd) + ": accept4: "; }

AcceptHooks realAcceptHooks() {
  AcceptHooks hooks;
  // No peer address is asked for, and SOCK_CLOEXEC keeps accepted connections from passing to
  // executed programs.
  hooks.accept = [](int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); };
  hooks.waitReadable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits with no timeout, retrying only when a signal interrupts; any other poll failure just
    // returns and the loop calls accept again.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  };
  hooks.sleep = [](milliseconds pause) { std::this_thread::sleep_for(pause); };
  hooks.reportLine = writeStderrLine;
  return hooks;
}

base::Error acceptLoop(int listenFd, const std::function<void(int fd)>& onConnection, const AcceptHooks& hooks) {
  const std::string prefix = acceptErrorPrefix(listenFd);
  milliseconds pause{0};
  for (;;) {
    int fd = hooks.accept(listenFd);
    if (fd >= 0) {
      // Any accepted connection resets the backoff, so the next temporary failure pauses 5ms
      // again.
      pause = milliseconds::zero();
      onConnection(fd);
      continue;
    }
    int err = errno;
    switch (err) {
      // Nothing queued on a non-blocking listener: block until it is readable, with no pause and
      // no report.
      case EAGAIN:
        hooks.waitReadable(listenFd);
        break;
      // The client gave up before accept; try again at once, keeping the current pause.
      case ECONNABORTED:
        break;
      case EINTR:
      case EMFILE:
      case ECONNRESET:
      case ETIMEDOUT:
        pause = nextAcceptPause(pause);
        hooks.reportLine("http: Accept error: " + prefix + errnoText(err) + "; retrying in " + formatPause(pause));
        hooks.sleep(pause);
        break;
      // Any other errno ends serving, returned with the listener-naming prefix.
      default:
        return base::Error::Of(prefix + errnoText(err));
    }
  }
}

}  // namespace plugin_protocol::internal
