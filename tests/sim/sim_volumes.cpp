// Volumes of the simulated stack: making, formatting, removing and mounting
// them, and the option parsing the volume-manager tools share.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/sim/sim_system.h"
#include "tests/sim/sim_tools.h"

namespace qzsim {

namespace fs = std::filesystem;

// Writes all of text, retrying after a short write with the unwritten rest and after EINTR with
// the same call; any other error or a zero-byte write stops the loop, and the caller is not told
// how much was written.
void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Splits tool arguments into option letters, an optional -g disk group and operands. A word
// shorter than two characters or not starting with '-' is an operand, so "-" alone is one. "--"
// ends options in either mode and is itself dropped. With permute false the first operand also
// ends options; with permute true options may follow operands. Bundled letters such as "-ab" are
// each checked against allowedFlags and appended in order, so a repeated letter appears twice in
// flags.
ToolArgs parseToolArgs(const std::vector<std::string>& args, std::string_view allowedFlags,
                       bool permute) {
  ToolArgs out;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      if (!permute) optionsDone = true;
      continue;
    }
    if (a == "--") {
      optionsDone = true;
    } else if (a == "-g") {
      // The pre-increment consumes the value word, so -g as the last argument throws instead of
      // reading past the end; a later -g overrides an earlier one, and "-gx" is not split but
      // checked letter by letter as flags.
      if (++i == args.size()) throw ToolError{"option -g needs a disk group"};
      out.dg = args[i];
      out.hasDg = true;
    } else {
      for (char f : a.substr(1)) {
        if (allowedFlags.find(f) == std::string_view::npos) {
          throw ToolError{std::string("unknown option -") + f};
        }
        out.flags += f;
      }
    }
  }
  return out;
}

// A missing -g, an unknown group and a known but not imported group all fail; the last two give
// the same "not found" text.
DiskGroup& importedDg(State& st, const ToolArgs& args) {
  if (!args.hasDg) throw ToolError{"no disk group given (-g)"};
  DiskGroup* dg = st.findDg(args.dg);
  if (!dg || !dg->imported) throw ToolError{"Disk group " + args.dg + " not found"};
  return *dg;
}

// Rejects "", ".", ".." and any name containing '/', so a name stays a single path component.
void checkName(const std::string& kind, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw ToolError{"Invalid " + kind + " name " + name};
  }
}

// Builds the volume locally and inserts it into the group only at the end, so a throw leaves the
// group's records unchanged, though nextId has already advanced. The group need not be imported.
// Backing is a copy of copyFrom when that path exists, otherwise for loop-backed volumes a new
// file of sectors*512 bytes (2048 sectors give 1048576 bytes); a non-loop volume with no copy gets
// no store here.
Volume& makeVolume(State& st, const std::string& dgName, const std::string& name, int64_t sectors,
                   bool loopBacked, bool hasDevice, const std::string& copyFrom) {
  checkName("volume", name);
  DiskGroup* dg = st.findDg(dgName);
  if (!dg) throw ToolError{"Disk group " + dgName + " not found"};
  if (dg->vols.count(name)) {
    throw ToolError{"Record " + name + " already exists in disk group " + dgName};
  }
  Volume v;
  v.id = st.nextId++;
  v.sectors = sectors;
  v.loopBacked = loopBacked;
  v.hasDevice = hasDevice;
  std::string store = volumeStorePath(st, v);
  struct stat sb;
  // An empty or non-existent copyFrom falls through to the fresh path rather than failing.
  if (!copyFrom.empty() && stat(copyFrom.c_str(), &sb) == 0) {
    // What a mounted file system wrote must reach the image first.
    if (loopBacked) sync();
    if (runHelper({"/bin/cp", "-a", "--sparse=always", copyFrom, store}) != 0) {
      removeTree(store);
      throw ToolError{"cannot copy " + copyFrom};
    }
  } else if (loopBacked) {
    // O_EXCL turns an existing store file into an error instead of reusing its contents.
    int fd = open(store.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError{"cannot make " + store + ": " + strerror(errno)};
    int rc = ftruncate(fd, sectors * 512);
    close(fd);
    if (rc != 0) throw ToolError{"cannot size " + store + ": " + strerror(errno)};
  }
  if (hasDevice) {
    try {
      if (loopBacked) {
        LoopAttachment a = attachLoop(store);
        v.loop = a.loop;
        v.major = a.major;
        v.minor = a.minor;
        v.backingDev = a.backingDev;
        v.backingIno = a.backingIno;
      } else {
        // Directory-backed volumes get a device number made from kDirMajor and the volume id, so
        // distinct ids give distinct minors.
        v.major = kDirMajor;
        v.minor = static_cast<unsigned>(v.id);
      }
      makeBlockNode(volumeDevicePath(dgName, name), v.major, v.minor);
    } catch (...) {
      if (v.loop >= 0) releaseLoop(v.loop, v.backingDev, v.backingIno);
      removeTree(store);
      throw;
    }
  }
  return dg->vols[name] = v;
}

// Loop-backed volumes get a real ext4 file system on their device node. Others have their store
// replaced by an empty tree holding only lost+found (0700) under a 0755 root, which discards any
// earlier content. hasFs is set only after either path succeeds.
void makeFileSystem(State& st, const std::string& dg, const std::string& name) {
  Volume* v = st.findVol(dg, name);
  if (!v) throw ToolError{"Record " + name + " not found"};
  std::string dev = volumeDevicePath(dg, name);
  if (!v->hasDevice) throw ToolError{"cannot open " + dev + ": No such device or address"};
  if (v->loopBacked) {
    int rc = runHelper({"/usr/sbin/mkfs.ext4", "-q", "-F", dev});
    if (rc != 0) throw ToolError{"mkfs.ext4 failed on " + dev + " (status " + std::to_string(rc) + ")"};
  } else {
    std::string store = volumeStorePath(st, *v);
    removeTree(store);
    std::error_code ec;
    fs::create_directories(store + "/lost+found", ec);
    if (ec) throw ToolError{"cannot make the file system of " + dev + ": " + ec.message()};
    chmod((store + "/lost+found").c_str(), 0700);
    chmod(store.c_str(), 0755);
  }
  v->hasFs = true;
}

// Tears down loop device, device node, backing file and the volume's membership in every volume
// group of the disk group, then drops the record; unlink results are ignored, so a missing node or
// file does not stop removal.
void removeVolume(State& st, const std::string& dgName, const std::string& name) {
  DiskGroup* dg = st.findDg(dgName);
  if (!dg || !dg->vols.count(name)) throw ToolError{"Record " + name + " not found"};
  auto it = dg->vols.find(name);
  Volume& v = it->second;
  if (v.loop >= 0) {
    // A mounted volume's loop device goes only when it is unmounted;
    // remember it so that teardown can make sure.
    releaseLoop(v.loop, v.backingDev, v.backingIno);
    if (loopBoundTo(v.loop, v.backingDev, v.backingIno)) {
      st.pendingLoops.push_back({v.loop, v.backingDev, v.backingIno});
    }
  }
  if (v.hasDevice) unlink(volumeDevicePath(dgName, name).c_str());
  // Only loop-backed stores are unlinked; a directory store is left in place.
  if (v.loopBacked) unlink(volumeStorePath(st, v).c_str());
  for (auto& [gname, g] : dg->volgrps) {
    g.vols.erase(std::remove(g.vols.begin(), g.vols.end(), name), g.vols.end());
  }
  dg->vols.erase(it);
}

// Failures are checked in order (no record or device, mount point not a directory, no file system)
// and all carry status 32. Loop-backed volumes mount their ext4 device with the given flags and
// data; directory stores are bind-mounted instead, data is unused, and only the read-only, nosuid,
// nodev, noexec and noatime bits of flags are kept.
void mountVolumeAt(const State& st, const std::string& dg, const std::string& name,
                   const std::string& dir, unsigned long flags, const std::string& data) {
  const Volume* v = st.findVol(dg, name);
  std::string dev = volumeDevicePath(dg, name);
  if (!v || !v->hasDevice) throw ToolError{"special device " + dev + " does not exist", 32};
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    throw ToolError{"mount point " + dir + " does not exist", 32};
  }
  if (!v->hasFs) {
    throw ToolError{"wrong fs type, bad option, bad superblock on " + dev +
                        ", missing codepage or helper program, or other error.",
                    32};
  }
  if (v->loopBacked) {
    if (mount(dev.c_str(), dir.c_str(), "ext4", flags, data.empty() ? nullptr : data.c_str()) != 0) {
      throw ToolError{"mount of " + dev + " on " + dir + " failed: " + strerror(errno), 32};
    }
    return;
  }
  std::string store = volumeStorePath(st, *v);
  if (mount(store.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw ToolError{"mount of " + dev + " on " + dir + " failed: " + strerror(errno), 32};
  }
  unsigned long extra = flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME);
  // A first MS_BIND call ignores these flags, so they need a second MS_REMOUNT call; if it fails
  // the new bind is detached lazily, with errno saved first because umount2 may overwrite it.
  if (extra && mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | extra, nullptr) != 0) {
    int e = errno;
    umount2(dir.c_str(), MNT_DETACH);
    throw ToolError{"mount of " + dev + " on " + dir + " failed: " + strerror(e), 32};
  }
}

}  // namespace qzsim
