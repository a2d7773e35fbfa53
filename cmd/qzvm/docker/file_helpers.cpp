// Local file-system helpers for mount directories: makeDir, removeDir,
// fileStat and isMountPoint. Each logs its own outcome; the callers build
// their decisions on the exact shape of the result.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errno_text.h"
#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/log.h"

namespace korvalent {

using base::errnoText;

namespace {

// A path with a NUL byte would be cut short by the kernel interface and name
// another file; such a path is refused before any system call.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// "op path: description", the form in which system errors are passed on.
std::string systemErrorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

int statPath(const std::string& path, struct stat* st) {
  int rc;
  do {
    rc = ::stat(path.c_str(), st);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int lstatPath(const std::string& path, struct stat* st) {
  int rc;
  do {
    rc = ::lstat(path.c_str(), st);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The length of `path`'s parent: without trailing slashes and the last
// component. 0 or 1 when the parent is the root, or the empty parent of a
// relative name, which are never made.
size_t parentLength(const std::string& path, size_t length) {
  size_t i = length;
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  return i > 1 ? i - 1 : 0;
}

// mkdir -p: the text of the system error, or the empty text on success.
// `path` holds no NUL byte. A loop, not recursion, so that a prefix of
// thousands of components costs neither stack nor copies.
std::string makeAll(const std::string& path, mode_t perm) {
  // The prefixes still to make, deepest first, as lengths into `path`.
  std::vector<size_t> missing;
  struct stat st;
  size_t length = path.size();
  do {
    const std::string prefix = path.substr(0, length);
    if (statPath(prefix, &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return systemErrorText("mkdir", prefix, ENOTDIR);
    }
    missing.push_back(length);
    length = parentLength(path, length);
  } while (length > 0);

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string prefix = path.substr(0, *it);
    if (::mkdir(prefix.c_str(), perm & 07777) == 0) continue;
    int err = errno;
    // Another request may have made it meanwhile; a link in the way is not that.
    if (lstatPath(prefix, &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return systemErrorText("mkdir", prefix, err);
  }
  return "";
}

}  // namespace

bool FileInfo::isDir() const { return S_ISDIR(mode); }

Error makeDir(const std::string& path, mode_t perm) {
  std::string failed = holdsNul(path) ? systemErrorText("mkdir", path, EINVAL) : makeAll(path, perm);
  if (!failed.empty()) {
    std::string text = "Error creating directory " + path + " " + failed;
    tlog::errorf("makeDir: %+v", text);
    return Error::Of(text);
  }
  tlog::infof("makeDir: Successfully created directory %+v", path);
  return Error();
}

Error removeDir(const std::string& path) {
  int err = EINVAL;
  if (!holdsNul(path)) {
    int rc;
    do {
      rc = ::unlink(path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      tlog::infof("removeDir: Successfully removed directory %+v", path);
      return Error();
    }
    int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) {
      tlog::infof("removeDir: Successfully removed directory %+v", path);
      return Error();
    }
    // A non-directory gives "not a directory" from rmdir; the unlink's
    // reason is the one that tells.
    err = errno == ENOTDIR ? unlinkErr : errno;
  }
  tlog::errorf("removeDir: Error removing directory %+v: %+v", path, systemErrorText("remove", path, err));
  return Error();
}

StatResult fileStat(const std::string& path) {
  struct stat st;
  int err = holdsNul(path) ? EINVAL : statPath(path, &st);
  if (err == ENOENT) {
    std::string text = "Path " + path + " doesn't exist: " + systemErrorText("stat", path, err);
    tlog::infof("fileStat: %+v", text);
    return {std::nullopt, Error::Of(text)};
  }
  tlog::infof("fileStat: Path exists %+v", path);
  if (err != 0) return {std::nullopt, Error()};
  return {FileInfo{st.st_mode}, Error()};
}

Error isMountPoint(const std::string& dirpath) {
  CommandResult r = runProgram("/usr/bin/mountpoint", {dirpath});
  if (!r.err) return Error();
  std::string text = dirpath + " is not a mountpoint";
  tlog::infof("isMountPoint: %+v, %+v", text, r.err);
  tlog::infof("isMountPoint: Internal error for mountpoint: %+v", r.output);
  return Error::Of(text);
}

}  // namespace korvalent
