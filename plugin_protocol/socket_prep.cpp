// Socket preparation: the socket directory, and a fresh listening Unix socket
// at the socket path with its owner, group and mode.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "log/log.h"
#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Restores the file creation mask it replaced when it goes out of scope.
class MaskScope {
 public:
  explicit MaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~MaskScope() { ::umask(previous_); }
  MaskScope(const MaskScope&) = delete;
  MaskScope& operator=(const MaskScope&) = delete;

 private:
  mode_t previous_;
};

// Closes a socket that failed half-way and takes its file away again.
Listener dropSocket(int fd, const std::string& path, base::Error err) {
  ::close(fd);
  ::unlink(path.c_str());
  return Listener{-1, std::move(err)};
}

}  // namespace

base::Error makeDirAll(const std::string& path, mode_t mode) {
  if (hasNul(path)) return pathError("mkdir", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first; trailing slashes don't name a parent.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = makeDirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (isDir(path)) return base::Error();
    return pathError("mkdir", path, err);
  }
  return base::Error();
}

Listener prepareSocket(const std::string& path, const std::string& group, const std::string& groupFile) {
  if (hasNul(path)) return Listener{-1, pathError("remove", path, EINVAL)};
  // A stale socket from an earlier run, or any other file, makes way; a
  // directory doesn't (unlink refuses it), and is left as it is.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Listener{-1, pathError("remove", path, errno)};

  // No one may connect before the owner and mode are right: the file is born
  // without permission bits.
  MaskScope mask(0777);

  const std::string listenOp = "listen unix";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Listener{-1, base::Error::Of(listenOp + " " + path + ": bind: " + errnoText(EINVAL))};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Listener{-1, base::Error::Of(listenOp + " " + path + ": socket: " + errnoText(errno))};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Listener{-1, base::Error::Of(listenOp + " " + path + ": bind: " + errnoText(err))};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return dropSocket(fd, path, base::Error::Of(listenOp + " " + path + ": listen: " + errnoText(errno)));
  }

  GroupLookup found = lookupGroup(groupFile, group);
  if (found.err) return dropSocket(fd, path, found.err);
  tlog::debugf("%s group found. gid: %d", group, found.gid);

  // gid_t takes the low 32 bits; -1 leaves the group as it is.
  if (::chown(path.c_str(), 0, static_cast<gid_t>(found.gid)) != 0) {
    return dropSocket(fd, path, pathError("chown", path, errno));
  }
  if (::chmod(path.c_str(), 0660) != 0) return dropSocket(fd, path, pathError("chmod", path, errno));
  return Listener{fd, base::Error()};
}

std::string boundUnixPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (addr.sun_family != AF_UNIX) return "";
  size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  // Unnamed and abstract sockets have no file.
  if (max == 0 || addr.sun_path[0] == '\0') return "";
  return std::string(addr.sun_path, strnlen(addr.sun_path, max));
}

}  // namespace plugin_protocol::internal
