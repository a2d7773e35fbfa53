// Support for system tests: the simulated Korvalent storage stack seen from
// C++ (SimStack, over the control command /usr/sbin/qzsim-ctl), a gtest
// fixture that skips outside the harness, and small helpers to run programs
// and read files.
//
// System tests run inside tests/harness/harness.sh (CTest does this for the
// whole system_tests binary), where the simulated tools sit at their real
// paths ("/usr/sbin/qzprint", "/opt/MOLQ/bin/kytmount", ...; the system's
// mkfs and mount run "/usr/sbin/mkfs.qzfs" and "/usr/sbin/mount.qzfs" for
// type qzfs), and /dockerfs, /run/docker and /dev/qz are private tmpfs.
//
// A typical test:
//
//   class MountTest : public simtest::SimTest {};
//
//   TEST_F(MountTest, MountsTheVolumeDevice) {
//     sim.addDiskGroup("dockerdg");
//     sim.addVolume("dockerdg", "vol1");           // 200m, with a file system
//     sim.fault(simtest::Fault("qzdg").when({"-s", "import"}).stderrText("no\n").exitWith(1));
//     ... run the service or call the storage operations ...
//     auto runs = sim.journal("/usr/sbin/mount.qzfs");
//     ASSERT_EQ(runs.size(), 1u);
//     EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/dev/qz/dsk/dockerdg/vol1",
//                                                        "/dockerfs/vol1_dockerdg", "-o", "rw"}));
//     EXPECT_EQ(runs[0].fds, (std::vector<int>{0, 1, 2}));
//   }
//
// What the simulated tools do (their listings, errors and statuses) is
// described in tests/sim/README.md. Every SimStack call throws
// std::runtime_error (with the control command's message) when it fails;
// gtest reports that as a test failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/sim_journal.h"
#include "tests/sim/sim_state.h"

namespace simtest {

// --- Helpers ----------------------------------------------------------------

// True inside the harness with the simulated stack installed.
bool insideHarness();

// The path of the built service binary, or "" when it wasn't built.
std::string serviceBinary();

struct RunResult {
  int exitStatus = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;       // the signal that ended it, or 0
  std::string out;      // standard output (with standard error if merged)
  std::string err;      // standard error (empty if merged)
  bool ok() const { return exitStatus == 0; }
};

// Runs argv (argv[0] searched on PATH) with `input` on standard input and
// waits for it. With `mergeStderr`, standard error goes into `out`, in the
// order written, as the service collects a command's output.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              bool mergeStderr = false);
// Runs "sh -c line".
RunResult shell(const std::string& line, bool mergeStderr = false);

// The whole file; throws std::runtime_error when it can't be read.
std::string readFile(const std::string& path);
// Replaces (or makes) the file with `content` and `mode`.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool pathExists(const std::string& path);  // without following a final link
bool isMountPoint(const std::string& path);

// --- The simulated stack ------------------------------------------------------

// A run of a simulated tool, as the journal recorded it: `program` is the
// tool's full path (e.g. "/usr/sbin/qzprint", "/usr/sbin/mount.qzfs"),
// `args` its arguments exactly as received (without argv[0]), `fds` the
// descriptors it inherited, `sigBlocked`/`sigIgnored` the inherited signal
// masks (bit n-1 for signal n), `argv0` and `pid`.
using Invocation = qzsim::Invocation;

// Signals 32 and 33, which the C library keeps for itself. Its posix_spawn
// leaves them ignored in the child (harmlessly: the next program's C library
// takes them over), so a run started that way shows them in `sigIgnored`.
inline constexpr uint64_t kLibcSignals = (uint64_t{1} << 31) | (uint64_t{1} << 32);

struct DiskGroupOptions {
  bool shared = false;       // "shared" on the flags line of qzdg list
  bool onDisksOnly = false;  // not imported; qzdisk list shows "(DG)"
  bool loop = false;         // volumes that qzassist makes get loop devices
};

struct VolumeOptions {
  std::string size = "200m";  // k/m/g/t suffix, or a number of sectors
  std::optional<bool> loop;   // loop device + ext4 instead of a directory;
                              // default: the disk group's choice
  bool device = true;         // false: no device node, no node_bdev line
  bool fileSystem = true;     // make its file system (needs a device)
  bool instantOff = true;     // "instant=off" until qzsnap prepare
  std::string layout;
  std::vector<std::string> tags;   // e.g. "iocache=on"
  std::vector<std::string> attrs;  // further make words, only recorded
  // Replaces the length (fifth field of the second line) that
  // "qzprint -g DG -v VOL" lists, e.g. "+512", "-", "2g".
  std::optional<std::string> listedLength;
};

// How a simulated tool misbehaves, built up in steps. A fault hits a run of
// `tool` (its base name: "qzprint", "qzdg", "mkfs.qzfs", "mount.qzfs",
// "kytmount", ...) whose arguments contain the when() words as a contiguous
// run (any run when none are given). The tool then writes the texts in the
// order given, waits (delay()), hangs until released (hang()), and dies by a
// signal or exits with the status; with neither, it then does its normal
// work (so a fault with only stderrText() adds a message to a normal answer,
// and one with only delay() makes a normal answer slow). Faults stay until
// clearFaults() or reset(), or fire once with once(). With every(n) a fault
// fires on the n-th, 2n-th, ... run that it matches, counted since it was
// added; the runs between pass it by, to a later fault or to normal work.
class Fault {
 public:
  explicit Fault(std::string tool) { what.tool = std::move(tool); }
  Fault& when(std::vector<std::string> words) {
    what.match = std::move(words);
    return *this;
  }
  Fault& stdoutText(std::string text) {
    what.output.emplace_back(1, std::move(text));
    return *this;
  }
  Fault& stderrText(std::string text) {
    what.output.emplace_back(2, std::move(text));
    return *this;
  }
  Fault& exitWith(int status) {
    what.exitStatus = status;
    return *this;
  }
  // With `core`, the tool lifts its core-size limit first; whether a core is
  // written is the system's affair (the core goes to /var/lib/qzsim/cores).
  Fault& killedBy(int signal, bool core = false) {
    what.signal = signal;
    what.core = core;
    return *this;
  }
  Fault& hang() {
    what.hang = true;
    return *this;
  }
  Fault& once() {
    what.once = true;
    return *this;
  }
  // A slow answer: the run sleeps `ms` milliseconds without holding the
  // stack's lock, so other runs go on meanwhile.
  Fault& delay(int ms) {
    what.delayMs = ms;
    return *this;
  }
  Fault& every(int n) {
    what.every = n;
    return *this;
  }
  qzsim::Fault what;  // as qzsim-ctl fault receives it
};

class SimStack {
 public:
  // Empties the stack: no disk groups, volumes, registrations, cache area,
  // faults or journal. Unmounts every volume and everything under
  // /dockerfs, empties /dockerfs, releases loop devices, kills hanging runs.
  void reset();

  void addDiskGroup(const std::string& name, const DiskGroupOptions& options = {});
  void addVolume(const std::string& dg, const std::string& name,
                 const VolumeOptions& options = {});
  // A cache area: "jwcache list" prints two lines (header and area).
  void setCacheArea(bool present);
  // Makes "jwcache list" print exactly `lines` lines, area or not.
  void setCacheAreaLines(int lines);
  // A cluster-mount registration of DIR, as "kytmntadm add" makes.
  void registerClusterMount(const std::string& dir, const std::string& dg, const std::string& vol,
                            const std::string& serviceGroup = "");

  void fault(const Fault& f);
  void clearFaults();
  // Lets hanging runs of `tool` ("all" for every tool) go on.
  void release(const std::string& tool);
  // Waits until `count` runs of `tool` hang; throws after `timeoutMs`.
  void waitHanging(const std::string& tool, int count = 1, int timeoutMs = 10000);

  // Every run of a simulated tool since the last reset or clearJournal, in
  // order. With `program` (a full path such as "/usr/sbin/qzprint", or a
  // base name such as "qzprint"), only that tool's runs.
  std::vector<Invocation> journal(const std::string& program = "");
  void clearJournal();

  // The whole state (see tests/sim/sim_state.h); texts are raw bytes.
  qzsim::State state();
  std::optional<qzsim::Volume> volume(const std::string& dg, const std::string& name);
  // Whether "jwcache enable DIR" has run.
  bool ioCachingEnabled(const std::string& dir);

  // Runs /usr/sbin/qzsim-ctl with `args`; throws when it fails.
  std::string ctl(const std::vector<std::string>& args);
};

// A gtest fixture: skips the test outside the harness, else resets the
// simulated stack before the test.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  SimStack sim;
};

// A test that runs the service binary: skipped when it wasn't built.
class ServiceSimTest : public SimTest {
 protected:
  void SetUp() override;
  std::string binary_;  // the service binary's path
};

}  // namespace simtest
