// System facilities of the simulated storage stack.
#include "tests/sim/sim_system.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/sim/sim_state.h"
#include "tests/sim/sim_text.h"

extern char** environ;

namespace qzsim {

namespace fs = std::filesystem;

namespace {

std::string errnoText() { return strerror(errno); }

// Owns one descriptor and closes it when it leaves scope, so each throw or early return of the
// loop helpers below closes what was opened; a negative number is never closed, and copying is
// deleted so no two owners close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string loopPath(int n) { return "/dev/loop" + std::to_string(n); }

// The private /dev of the harness holds only the nodes that existed when it
// started; a loop device added since needs its node made here.
void ensureLoopNode(int n) {
  std::string path = loopPath(n);
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0) return;
  // Falls back to major 7 and minor n, e.g. 7:3 for loop3, when sysfs gives no major:minor pair.
  unsigned major = 7, minor = static_cast<unsigned>(n);
  std::ifstream devFile("/sys/block/loop" + std::to_string(n) + "/dev");
  char colon = 0;
  // A failed read leaves colon at 0, so the defaults are put back even if major was already
  // overwritten.
  if (devFile >> major >> colon >> minor; colon != ':') {
    major = 7;
    minor = static_cast<unsigned>(n);
  }
  // EEXIST is accepted because the node may appear between the stat and the mknod.
  if (mknod(path.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0 && errno != EEXIST) {
    throw ToolError{"cannot make " + path + ": " + errnoText()};
  }
}

// Matches the loop status against the (dev, ino) that fstat gave at attach time, so a loop number
// now bound to another file is not taken for ours.
bool sameBacking(const loop_info64& info, uint64_t dev, uint64_t ino) {
  return info.lo_inode == ino && major(info.lo_device) == major(dev) &&
         minor(info.lo_device) == minor(dev);
}

}  // namespace

LoopAttachment attachLoop(const std::string& file) {
  Fd backing(open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) throw ToolError{"cannot open " + file + ": " + errnoText()};
  struct stat fileStat;
  if (fstat(backing.get(), &fileStat) != 0) throw ToolError{"cannot stat " + file};
  Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) throw ToolError{"cannot open /dev/loop-control: " + errnoText()};
  // Another process may take the free device between the two calls; then
  // the attach fails with EBUSY and we ask again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) throw ToolError{"no free loop device: " + errnoText()};
    ensureLoopNode(n);
    Fd loop(open(loopPath(n).c_str(), O_RDWR | O_CLOEXEC));
    if (loop.get() < 0) throw ToolError{"cannot open " + loopPath(n) + ": " + errnoText()};
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    // LOOP_CONFIGURE binds the file in one call; a kernel without it answers EINVAL and the older
    // LOOP_SET_FD is used instead.
    int rc = ioctl(loop.get(), LOOP_CONFIGURE, &config);
    if (rc != 0 && errno == EINVAL) {
      rc = ioctl(loop.get(), LOOP_SET_FD, backing.get());
    }
    if (rc != 0) {
      if (errno == EBUSY) continue;
      throw ToolError{"cannot attach " + loopPath(n) + ": " + errnoText()};
    }
    struct stat loopStat;
    if (fstat(loop.get(), &loopStat) != 0) throw ToolError{"cannot stat " + loopPath(n)};
    // The backing file's st_dev and st_ino are what loopBoundTo and releaseLoop later compare with
    // the kernel's status.
    return {n, major(loopStat.st_rdev), minor(loopStat.st_rdev), fileStat.st_dev, fileStat.st_ino};
  }
  throw ToolError{"no free loop device after many attempts"};
}

bool loopBoundTo(int loop, uint64_t dev, uint64_t ino) {
  if (loop < 0) return false;
  Fd fd(open(loopPath(loop).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  loop_info64 info{};
  if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;  // ENXIO: unbound
  return sameBacking(info, dev, ino);
}

bool releaseLoop(int loop, uint64_t dev, uint64_t ino) {
  if (loop < 0) return false;
  Fd fd(open(loopPath(loop).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  loop_info64 info{};
  if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;
  if (!sameBacking(info, dev, ino)) return false;
  // Detaches at once when the device is unused; any failure other than EBUSY gives false.
  if (ioctl(fd.get(), LOOP_CLR_FD, 0) == 0) return true;
  if (errno != EBUSY) return false;
  // Older kernels refuse a busy device; ask for the detach on last close.
  info.lo_flags |= LO_FLAGS_AUTOCLEAR;
  return ioctl(fd.get(), LOOP_SET_STATUS64, &info) == 0;
}

// Walks /sys/block; an entry whose name after loop is not a count, or that has no
// loop/backing_file (an unbound device), is skipped. Only the path prefix is compared, not the
// inode, so every device whose backing path matches is cleared.
std::vector<int> releaseLoopsBackedUnder(const std::string& prefix) {
  std::vector<int> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    auto n = parseCount(name.substr(4));
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    if (!n || !std::getline(in, backing) || backing.rfind(prefix, 0) != 0) continue;
    int loop = static_cast<int>(*n);
    ensureLoopNode(loop);
    Fd fd(open(loopPath(loop).c_str(), O_RDONLY | O_CLOEXEC));
    // A device that cannot be opened or cleared is reported back to the caller.
    if (fd.get() < 0 || ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) left.push_back(loop);
  }
  return left;
}

void makeBlockNode(const std::string& path, unsigned major, unsigned minor) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw ToolError{"cannot make " + fs::path(path).parent_path().string() + ": " + ec.message()};
  // Removing any old node first lets a node with other numbers at this path be replaced; a failed
  // unlink is ignored and mknod then reports the problem.
  unlink(path.c_str());
  if (mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0) {
    throw ToolError{"cannot make device node " + path + ": " + errnoText()};
  }
}

std::vector<MountEntry> readMountInfo() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string id, parent, devno, root, mountPoint, field;
    // Reads the first five fields; the mount options after them are skipped by the loop below
    // along with the optional fields.
    ss >> id >> parent >> devno >> root >> mountPoint;
    // Optional fields end at "-"; then type and source.
    while (ss >> field && field != "-") {
    }
    MountEntry e;
    ss >> e.fstype >> e.source;
    auto colon = devno.find(':');
    if (colon == std::string::npos) continue;
    e.major = static_cast<unsigned>(std::stoul(devno.substr(0, colon)));
    e.minor = static_cast<unsigned>(std::stoul(devno.substr(colon + 1)));
    e.root = unescapeMountField(root);
    e.mountPoint = unescapeMountField(mountPoint);
    e.fstype = unescapeMountField(e.fstype);
    e.source = unescapeMountField(e.source);
    out.push_back(std::move(e));
  }
  return out;
}

bool isMountPoint(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  // When the kernel reports the mount-root attribute it decides; otherwise the path is looked up
  // in mountinfo, where it must equal the unescaped mount point exactly, with no normalizing.
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  for (const auto& m : readMountInfo()) {
    if (m.mountPoint == path) return true;
  }
  return false;
}

bool unmountDir(const std::string& dir) {
  if (umount2(dir.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
  // A busy mount gets a lazy detach, which removes it from the namespace even while it is still in
  // use.
  if (errno == EBUSY) return umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
  return false;
}

int runHelper(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  // posix_spawn takes cargv[0] as the path with no PATH search; the child gets this process's
  // environment and descriptors. The char pointers stay valid because argv outlives the call.
  int rc = posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) throw ToolError{"cannot run " + argv[0] + ": " + strerror(rc)};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ToolError{"cannot wait for " + argv[0]};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gives 128 plus its number, e.g. 137 for SIGKILL.
  return 128 + WTERMSIG(status);
}

void removeTree(const std::string& path) {
  struct stat sb;
  // lstat, so a symlink is unlinked and never followed; a missing path is a no-op.
  if (lstat(path.c_str(), &sb) != 0) return;
  // A mount point is left in place, neither entered nor removed; errors of the iteration, rmdir
  // and unlink are ignored, so removal is best effort.
  if (S_ISDIR(sb.st_mode) && !isMountPoint(path)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) removeTree(entry.path().string());
    rmdir(path.c_str());
  } else if (!S_ISDIR(sb.st_mode)) {
    unlink(path.c_str());
  }
}

}  // namespace qzsim
