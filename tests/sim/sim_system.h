// What the simulated storage stack needs from the system: loop devices,
// device nodes, mounts, running a helper program. Failures throw ToolError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

struct LoopAttachment {
  int loop = -1;
  unsigned major = 0, minor = 0;
  uint64_t backingDev = 0, backingIno = 0;
};

// Attaches `file` to a free loop device (making its /dev/loopN node when the
// private /dev lacks it).
LoopAttachment attachLoop(const std::string& file);
// Whether loop device `loop` is bound to the file (dev, ino) that we
// attached; another harness may have taken the number since.
bool loopBoundTo(int loop, uint64_t dev, uint64_t ino);
// Releases loop device `loop` if it is still bound to our file. When the
// device is in use (mounted) the kernel only marks it to detach on last
// close. Returns false when the device is not ours or can't be released.
bool releaseLoop(int loop, uint64_t dev, uint64_t ino);

// Releases every loop device whose backing file's path (as this process
// sees it) starts with `prefix`: a safety net for devices that a run
// attached but could not record. Returns the numbers still attached.
std::vector<int> releaseLoopsBackedUnder(const std::string& prefix);

// mknod of a block node, with its parent directories (mode 0755).
void makeBlockNode(const std::string& path, unsigned major, unsigned minor);

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root, mountPoint, fstype, source;
};
// /proc/self/mountinfo, in its order (parents before children).
std::vector<MountEntry> readMountInfo();
bool isMountPoint(const std::string& path);
// Unmounts `dir`, detaching lazily when it is busy. Returns false on failure.
bool unmountDir(const std::string& dir);

// Runs `argv` (argv[0] an absolute path) with our standard descriptors and
// waits for it. Returns its exit status, or 128 + signal.
int runHelper(const std::vector<std::string>& argv);

// Removes `path` recursively without crossing into mounts.
void removeTree(const std::string& path);

}  // namespace qzsim
