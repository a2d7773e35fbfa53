// The state of the simulated storage stack: disk groups, volumes, volume
// groups, cluster-mount registrations, the cache area, faults. It lives in
// one directory (kStateDir) inside the harness's private namespace and is
// read and written whole under an exclusive flock, since the service runs
// tools concurrently.
//
// The file is JSON; every text in it (names, directories, fault texts) is
// stored in qzsim::escape form so that any bytes survive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {

inline constexpr char kStateDir[] = "/var/lib/qzsim";
inline constexpr char kLockFile[] = "/var/lib/qzsim/lock";
inline constexpr char kStateFile[] = "/var/lib/qzsim/state.json";
inline constexpr char kJournalFile[] = "/var/lib/qzsim/journal";
inline constexpr char kHangDir[] = "/var/lib/qzsim/hang";
inline constexpr char kStoreDir[] = "/var/lib/qzsim/store";
inline constexpr char kCoreDir[] = "/var/lib/qzsim/cores";
// Written by `qzsim-ctl install`; its presence means "inside the harness".
inline constexpr char kMarkerFile[] = "/var/lib/qzsim/harness";
inline constexpr char kDeviceDir[] = "/dev/qz/dsk";
// Block major of the device nodes of directory-backed volumes (a number
// reserved for local use: the nodes are never opened).
inline constexpr unsigned kDirMajor = 240;

struct Volume {
  int64_t id = 0;                 // names its storage in kStoreDir
  int64_t sectors = 0;            // length in 512-byte sectors
  std::optional<std::string> listedLength;  // replaces LENGTH in the listing
  std::string layout;             // "" when none was given
  std::vector<std::string> tags;  // e.g. "iocache=on"
  std::vector<std::string> attrs; // further words of the make command
  std::string volgrp;             // "" when in none
  bool prepared = false;          // prepared for instant snapshots
  bool hasDevice = true;          // has /dev/qz/dsk/DG/VOL and node_bdev
  bool loopBacked = false;        // a sparse file on a loop device, real ext4
  bool hasFs = false;             // mkfs.qzfs has run
  int loop = -1;                  // loop device number while attached
  unsigned major = 0, minor = 0;  // of the device node
  uint64_t backingDev = 0, backingIno = 0;  // identify our loop's file
  std::string snapshotOf;         // source volume of a snapshot
  std::string cachesize;          // of a snapshot, as given
};

struct VolGroup {
  std::vector<std::string> vols;
  std::optional<int64_t> maxiops;
};

struct DiskGroup {
  bool imported = true;   // false: only on the disks, importable
  bool shared = false;
  bool loopBacked = false;  // volumes made by qzassist get loop devices
  std::string device;       // its disk, e.g. "sdb"
  std::string dgid;
  std::map<std::string, Volume> vols;
  std::map<std::string, VolGroup> volgrps;
};

struct Registration {  // a cluster mount, by mount directory
  std::string dg, vol, serviceGroup;
  std::vector<std::string> nodes;  // e.g. "all=cluster"
};

// A loop device that was released while busy: the kernel detaches it when
// its last user closes it. Kept so that teardown can make sure.
struct PendingLoop {
  int loop = -1;
  uint64_t backingDev = 0, backingIno = 0;
};

// How one run of a tool is made to misbehave. When a fault matches a run
// (same tool, and `match` is empty or occurs as a contiguous run within the
// arguments), the tool writes `output` in order, then waits `delayMs`, then
// hangs until released when `hang` is set, then dies by `signal` when it is
// not 0, or exits with `exitStatus` when that is set; otherwise it goes on
// with its normal work. With `every` above 1 the fault fires only on every
// `every`-th run that it matches (counted in `matched`); the runs between
// pass it by as if it did not match.
struct Fault {
  std::string tool;                 // base name, e.g. "qzdg", "mount.qzfs"
  std::vector<std::string> match;
  std::vector<std::pair<int, std::string>> output;  // (1 or 2, text)
  std::optional<int> exitStatus;
  int signal = 0;
  bool core = false;   // let the signal write a core (if the system can)
  bool hang = false;
  bool once = false;   // removed when it fires
  int64_t delayMs = 0; // a slow answer: sleeps this long, without the lock
  int64_t every = 1;   // fires on the every-th, 2*every-th, ... match
  int64_t matched = 0; // matching runs so far
};

struct State {
  std::string token;  // unique per harness run; in the storage file names
  int64_t nextId = 1;
  int nextDisk = 0;
  std::map<std::string, DiskGroup> dgs;
  std::map<std::string, Registration> registrations;
  bool cacheArea = false;
  std::optional<int> cacheListLines;  // overrides the listing's line count
  std::vector<std::string> ioCaching;  // directories with I/O caching enabled
  std::vector<Fault> faults;
  std::vector<PendingLoop> pendingLoops;

  std::string toJson() const;
  // nullopt when the text is no state.
  static std::optional<State> fromJson(const std::string& text);

  DiskGroup* findDg(const std::string& name);
  const DiskGroup* findDg(const std::string& name) const;
  Volume* findVol(const std::string& dg, const std::string& name);
  const Volume* findVol(const std::string& dg, const std::string& name) const;
};

// Storage of a volume: a directory (directory-backed) or an image file.
std::string volumeStorePath(const State& st, const Volume& vol);
// "/dev/qz/dsk/" + dg + "/" + name.
std::string volumeDevicePath(const std::string& dg, const std::string& name);

// Holds the exclusive lock on kLockFile while it lives.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void unlock();

 private:
  int fd_ = -1;
};

// Reads kStateFile (an empty state when it is missing); throws ToolError
// when it can't be read.
State loadState();
// Writes kStateFile atomically.
void saveState(const State& st);

// A failure of a tool: `message` goes to standard error, prefixed with the
// tool's name, and the tool exits with `status`.
struct ToolError {
  std::string message;
  int status = 1;
};

}  // namespace qzsim
