// qzsim-ctl: sets up and inspects the simulated storage stack.
#include "tests/sim/sim_ctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/sim/sim_faults.h"
#include "tests/sim/sim_journal.h"
#include "tests/sim/sim_state.h"
#include "tests/sim/sim_system.h"
#include "tests/sim/sim_text.h"
#include "tests/sim/sim_tools.h"

namespace qzsim {

namespace fs = std::filesystem;

namespace {

// Printed by ctlMain for help or for no arguments, and appended to every missing-argument and
// unknown-command error, so a failing call shows the full syntax next to its message.
const char kUsage[] =
    "usage: qzsim-ctl COMMAND [ARG...]\n"
    "  reset                      empty stack, journal and faults; unmount and\n"
    "                             release every volume; empty /dockerfs\n"
    "  dg-add NAME [--shared] [--on-disks] [--loop]\n"
    "  vol-add DG NAME [--size LEN] [--loop|--dir] [--no-device] [--no-fs]\n"
    "          [--layout L] [--tag TAG]... [--attr WORD]... [--listed-length TEXT]\n"
    "          [--no-instant-off]\n"
    "  cache-area on|off|lines N\n"
    "  register DIR DG VOL [SERVICE_GROUP]\n"
    "  fault TOOL [--match WORD]... [--stdout TEXT] [--stderr TEXT] [--exit N]\n"
    "        [--signal SIG] [--core] [--delay MS] [--hang] [--every N] [--once]\n"
    "  clear-faults\n"
    "  release TOOL|all\n"
    "  wait-hang TOOL [COUNT [TIMEOUT_MS]]\n"
    "  journal [--words]          print the journal\n"
    "  clear-journal\n"
    "  state                      print the state (JSON, texts escaped)\n"
    "  install                    (harness) install the tools\n"
    "  exec DIR COMMAND [ARG...]  (harness) run COMMAND in DIR with descriptors\n"
    "                             0-2 only and default signal handling\n"
    "  teardown                   (harness) unmount volumes, release loop devices\n";

// A file that can't be opened reads as an empty string; in cmdTeardown a /proc entry that vanished
// between readdir and this read therefore has no ')' and isn't counted.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// args[0] is the sub-command itself, so need(a, 3) asks for two operands; a shortfall is a usage
// error with exit status 2 and the usage text.
void need(const std::vector<std::string>& args, size_t n) {
  if (args.size() < n) throw ToolError{std::string("missing arguments\n") + kUsage, 2};
}

// The token is "qzsim", eight hex digits from four bytes of /dev/urandom, then the process id
// modulo 1000 in decimal, so pid 12345 ends it in "345". If the device can't be opened or read,
// the bytes stay zero and only the pid part varies. releaseLoops looks for images under kStoreDir
// whose names start with this token and a dash.
std::string randomToken() {
  unsigned char bytes[4] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, bytes, sizeof bytes);
    (void)n;
    close(fd);
  }
  char buf[32];
  snprintf(buf, sizeof buf, "qzsim%02x%02x%02x%02x%d", bytes[0], bytes[1], bytes[2], bytes[3],
           static_cast<int>(getpid() % 1000));
  return buf;
}

// Installs `from` at `to`: a hard link where it can (the tools then share
// one copy; each still knows its name from /proc/self/exe), else a copy.
void install(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // The new file is built under a side name and renamed over `to`, so `to` is replaced in one
  // step; a side file left by an earlier attempt is removed first, since link() fails on a name
  // that exists.
  std::string tmp = to + ".qzsim-tmp";
  unlink(tmp.c_str());
  // When no hard link can be made, for instance across file systems, the tool becomes a copy whose
  // mode is set to 0755 explicitly; an error from create_directories above surfaces only here.
  if (link(from.c_str(), tmp.c_str()) != 0) {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) throw ToolError{"cannot install " + to + ": " + ec.message()};
    chmod(tmp.c_str(), 0755);
  }
  if (rename(tmp.c_str(), to.c_str()) != 0) {
    throw ToolError{"cannot install " + to + ": " + strerror(errno)};
  }
}

// Hang files of live runs, by tool ("" for all).
std::vector<std::pair<std::string, pid_t>> hangingRuns(const std::string& tool) {
  std::vector<std::pair<std::string, pid_t>> runs;
  DIR* d = opendir(kHangDir);
  if (!d) return runs;
  // Hang files are named TOOL.PID and split at the last dot, so "mount.qzfs.4242" gives tool
  // mount.qzfs and pid 4242; names starting with a dot, "." and ".." among them, are skipped.
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name[0] == '.') continue;
    auto pid = parseCount(name.substr(dot + 1));
    if (!pid) continue;
    if (!tool.empty() && name.substr(0, dot) != tool) continue;
    std::string path = std::string(kHangDir) + "/" + name;
    // The run may be gone (killed), and its number taken by another process.
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), exe, sizeof exe - 1);
    std::string exePath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    // A run is live only when the base name of its executable is the tool name. If readlink fails,
    // exePath is empty, rfind gives npos, npos + 1 wraps to 0, and "" never equals a tool name, so
    // the file is treated as stale and removed.
    if (exePath.substr(exePath.rfind('/') + 1) != name.substr(0, dot)) {
      unlink(path.c_str());
      continue;
    }
    runs.emplace_back(path, static_cast<pid_t>(*pid));
  }
  closedir(d);
  return runs;
}

// Our loop devices: of the volumes, and those released while busy.
std::vector<PendingLoop> ourLoops(const State& st) {
  // Loops left attached by an earlier release come first, then one entry for each volume whose
  // loop is set (loop >= 0).
  std::vector<PendingLoop> loops = st.pendingLoops;
  for (const auto& [dgName, dg] : st.dgs) {
    for (const auto& [name, v] : dg.vols) {
      if (v.loop >= 0) loops.push_back({v.loop, v.backingDev, v.backingIno});
    }
  }
  return loops;
}

// Unmounts every mount of a simulated volume, and everything beneath
// `alsoBeneath` when that is not empty; deepest first.
void unmountVolumes(const State& st, const std::string& alsoBeneath) {
  // Device numbers that count as ours: each loop as major 7 with the loop number as minor, plus
  // each looped volume's own recorded major and minor.
  std::set<std::pair<unsigned, unsigned>> loopDevs;
  for (const auto& l : ourLoops(st)) loopDevs.insert({7u, static_cast<unsigned>(l.loop)});
  for (const auto& [dgName, dg] : st.dgs) {
    for (const auto& [name, v] : dg.vols) {
      if (v.loop >= 0) loopDevs.insert({v.major, v.minor});
    }
  }
  struct stat stateDir {};
  stat(kStateDir, &stateDir);
  auto entries = readMountInfo();
  // Walking the mount list backwards takes later mounts first, so a mount is undone before the one
  // it sits on.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // A mount also counts as ours when it is on the state directory's file system but its root
    // there isn't "/", that is, a subdirectory of that file system mounted elsewhere.
    bool ours = loopDevs.count({it->major, it->minor}) > 0 ||
                (makedev(it->major, it->minor) == stateDir.st_dev && it->root != "/");
    // The trailing slash makes the prefix test match only mounts strictly below alsoBeneath: with
    // "/dockerfs", "/dockerfs/a" is unmounted but "/dockerfs" itself and "/dockerfs2" are not.
    bool beneath = !alsoBeneath.empty() && it->mountPoint.rfind(alsoBeneath + "/", 0) == 0;
    if (ours || beneath) unmountDir(it->mountPoint);
  }
}

// Releases our loop devices; returns those still attached.
std::vector<PendingLoop> releaseLoops(const State& st) {
  std::vector<PendingLoop> left;
  for (const auto& l : ourLoops(st)) {
    releaseLoop(l.loop, l.backingDev, l.backingIno);
    // The kernel may finish a detach a little later.
    bool bound = true;
    // Up to 200 checks 5 ms apart, about one second per device, before the loop is counted as
    // still attached.
    for (int i = 0; i < 200 && bound; ++i) {
      bound = loopBoundTo(l.loop, l.backingDev, l.backingIno);
      if (bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (bound) left.push_back(l);
  }
  // Any other device on one of our images: their names carry our token.
  for (int n : releaseLoopsBackedUnder(std::string(kStoreDir) + "/" + st.token + "-")) {
    // Devices found this way have no recorded backing identity, so they are kept with device and
    // inode 0.
    left.push_back({n, 0, 0});
  }
  return left;
}

void clearFile(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void emptyDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) removeTree(entry.path().string());
}

int cmdReset() {
  StateLock lock;
  State st = loadState();
  // Hanging runs are killed outright, not released, so none resumes and acts on the state after it
  // is emptied; their hang files are removed as well.
  for (const auto& [path, pid] : hangingRuns("")) {
    kill(pid, SIGKILL);
    unlink(path.c_str());
  }
  // Unmounting comes before releasing the loops, as a mounted device stays busy; mounts below
  // /dockerfs go too, so that the directory can be emptied below.
  unmountVolumes(st, "/dockerfs");
  auto left = releaseLoops(st);
  emptyDir(kDeviceDir);
  emptyDir(kStoreDir);
  emptyDir(kCoreDir);
  emptyDir("/dockerfs");
  clearFile(kJournalFile);
  // The fresh state keeps the install token, which the image names carry, and holds the loops that
  // failed to detach as pendingLoops, so ourLoops offers them again to the next reset or teardown.
  State fresh;
  fresh.token = st.token;
  fresh.pendingLoops = left;
  saveState(fresh);
  for (const auto& l : left) err("qzsim-ctl: loop device " + std::to_string(l.loop) + " still attached\n");
  // Any loop still attached is reported on standard error and makes the reset fail with status 1,
  // though the rest of the reset has been done.
  return left.empty() ? 0 : 1;
}

// Runs without the marker check of ctlMain, since it writes the marker; kStateDir must already
// exist.
int cmdInstall() {
  struct stat sb;
  if (stat(kStateDir, &sb) != 0) throw ToolError{std::string(kStateDir) + " is missing: run inside the harness"};
  for (const char* dir : {kStoreDir, kHangDir, kCoreDir}) mkdir(dir, 0755);
  std::error_code ec;
  fs::create_directories(kDeviceDir, ec);
  // Directories that a node with the storage stack installed has.
  for (const char* dir : {"/etc/qz/docker", "/var/qz"}) fs::create_directories(dir, ec);
  const std::string ctl = "/usr/sbin/qzsim-ctl";
  // The control command is installed from the running binary first, and every tool is then
  // installed from that installed copy, so the tools can be hard links of /usr/sbin/qzsim-ctl even
  // if the running binary sits on another file system.
  install("/proc/self/exe", ctl);
  for (const auto& t : toolTable()) install(ctl, t.path);
  StateLock lock;
  State st;
  // Each install draws a new token and starts from a new empty state and an empty journal.
  st.token = randomToken();
  saveState(st);
  clearFile(kJournalFile);
  // The marker is written last, so after a failed install the commands that need it still refuse
  // to run.
  std::ofstream(kMarkerFile) << st.token << "\n";
  return 0;
}

// Waits until no other process of the harness's PID namespace is alive
// (the harness has killed them), so that their mounts and open devices are
// gone; then unmounts the volumes and releases the loop devices.
int cmdTeardown() {
  struct stat sb;
  if (stat(kMarkerFile, &sb) != 0) throw ToolError{"not inside the harness"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool others = false;
    DIR* d = opendir("/proc");
    // Every process other than pid 1 and this one counts as alive unless its state letter is Z.
    while (dirent* e = d ? readdir(d) : nullptr) {
      auto pid = parseCount(e->d_name);
      if (!pid || *pid == 1 || *pid == getpid()) continue;
      // The state letter follows the command name in parentheses.
      std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
      // rfind takes the last ')', so a command name holding a parenthesis doesn't shift the field:
      // in "42 (sh) S ..." the letter 'S' sits two characters after it.
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') {
        others = true;
      }
    }
    if (d) closedir(d);
    // After 20 seconds the wait gives up and the teardown goes on, so devices still busy are
    // reported below rather than waited for.
    if (!others || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StateLock lock;
  State st = loadState();
  unmountVolumes(st, "");
  auto left = releaseLoops(st);
  for (const auto& l : left) {
    err("qzsim-ctl: loop device /dev/loop" + std::to_string(l.loop) + " is still attached\n");
  }
  return left.empty() ? 0 : 1;
}

// Runs a command in `dir` the way a fresh login would get it: descriptors
// 0 to 2 only, every signal at its default and none blocked, whatever the
// harness's shell left behind (a background job ignores SIGINT and SIGQUIT).
int cmdExec(const std::vector<std::string>& a) {
  // a[1] is DIR and a[2] onwards the command; if DIR can't be entered the command runs in /
  // instead, and only when / fails too is it an error.
  need(a, 3);
  if (chdir(a[1].c_str()) != 0 && chdir("/") != 0) throw ToolError{"cannot change directory"};
  // Descriptors 3 and above are closed before the exec, so none of them reaches the command.
  close_range(3, ~0U, 0);
  // The raw call, since the C library refuses the signals it keeps for
  // itself (32 and 33), and those may arrive ignored too.
  struct {
    // The fields follow the kernel's own sigaction record, and the size of one unsigned long is
    // passed as the mask size.
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP are skipped, as their action can't be changed.
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (size_t i = 2; i < a.size(); ++i) argv.push_back(const_cast<char*>(a[i].c_str()));
  argv.push_back(nullptr);
  // execvp searches PATH for a[2] and doesn't return on success, so the lines after it run only on
  // failure, giving 127 as a shell does for a command it can't run.
  execvp(argv[0], argv.data());
  err("qzsim-ctl: cannot run " + a[2] + ": " + strerror(errno) + "\n");
  return 127;
}

int cmdDgAdd(const std::vector<std::string>& a) {
  need(a, 2);
  StateLock lock;
  State st = loadState();
  const std::string& name = a[1];
  checkName("disk group", name);
  // A duplicate name is refused before any option is read.
  if (st.dgs.count(name)) throw ToolError{"disk group " + name + " exists"};
  DiskGroup dg;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--shared") {
      dg.shared = true;
    } else if (a[i] == "--on-disks") {
      dg.imported = false;
    } else if (a[i] == "--loop") {
      dg.loopBacked = true;
    } else {
      throw ToolError{"unknown dg-add option " + a[i], 2};
    }
  }
  // Each group takes the next disk number, and its device name follows from it: 0 gives sdb, 24
  // gives sdz, 25 wraps to sdb1, 26 to sdc1. The dgid carries 10 + n, so n = 0 gives one ending in
  // ".10.qzsim".
  int n = st.nextDisk++;
  dg.device = "sd" + std::string(1, static_cast<char>('b' + n % 25)) +
              (n >= 25 ? std::to_string(n / 25) : "");
  dg.dgid = "1702560000." + std::to_string(10 + n) + ".qzsim";
  st.dgs[name] = dg;
  saveState(st);
  return 0;
}

int cmdVolAdd(const std::vector<std::string>& a) {
  need(a, 3);
  StateLock lock;
  State st = loadState();
  DiskGroup* dg = st.findDg(a[1]);
  if (!dg) throw ToolError{"disk group " + a[1] + " not found"};
  std::string size = "200m", layout;
  // Defaults: a 200m volume, loop-backed when its group is unless --loop or --dir says otherwise,
  // with a device and a file system.
  bool loop = dg->loopBacked, device = true, fsToo = true, prepared = false;
  std::optional<std::string> listed;
  std::vector<std::string> tags, attrs;
  for (size_t i = 3; i < a.size(); ++i) {
    // Returns the word after the option and moves i past it; an option as the last word is a usage
    // error with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 == a.size()) throw ToolError{"option " + a[i] + " needs a value", 2};
      return a[++i];
    };
    const std::string& w = a[i];
    if (w == "--size") size = value();
    else if (w == "--loop") loop = true;
    else if (w == "--dir") loop = false;
    else if (w == "--no-device") device = false;
    else if (w == "--no-fs") fsToo = false;
    else if (w == "--layout") layout = value();
    else if (w == "--tag") tags.push_back(value());
    else if (w == "--attr") attrs.push_back(value());
    else if (w == "--listed-length") listed = value();
    else if (w == "--no-instant-off") prepared = true;
    else throw ToolError{"unknown vol-add option " + w, 2};
  }
  auto sectors = parseLength(size);
  if (!sectors) throw ToolError{"bad size " + size, 2};
  Volume& v = makeVolume(st, a[1], a[2], *sectors, loop, device);
  v.layout = layout;
  v.tags = tags;
  v.attrs = attrs;
  v.listedLength = listed;
  v.prepared = prepared;
  // Recorded before anything else can fail, so that its loop device is known.
  saveState(st);
  // Without a device there is nothing to format, so --no-device also skips the file system; if
  // makeFileSystem throws, the volume stays recorded without one.
  if (fsToo && device) {
    makeFileSystem(st, a[1], a[2]);
    saveState(st);
  }
  return 0;
}

int cmdCacheArea(const std::vector<std::string>& a) {
  need(a, 2);
  StateLock lock;
  State st = loadState();
  // "on" and "off" also drop a lines count set earlier, while "lines N" needs exactly one count
  // and leaves the on/off setting as it was.
  if (a[1] == "on" || a[1] == "off") {
    st.cacheArea = a[1] == "on";
    st.cacheListLines.reset();
  } else if (a[1] == "lines" && a.size() == 3 && parseCount(a[2])) {
    st.cacheListLines = static_cast<int>(*parseCount(a[2]));
  } else {
    throw ToolError{"usage: cache-area on|off|lines N", 2};
  }
  saveState(st);
  return 0;
}

int cmdRegister(const std::vector<std::string>& a) {
  need(a, 4);
  StateLock lock;
  State st = loadState();
  // Registering a DIR again replaces its entry; SERVICE_GROUP defaults to the empty string, and
  // the last field is set to the single word all=cluster.
  st.registrations[a[1]] = {a[2], a[3], a.size() > 4 ? a[4] : "", {"all=cluster"}};
  saveState(st);
  return 0;
}

int cmdFault(const std::vector<std::string>& a) {
  need(a, 2);
  // The fault is parsed and its tool checked before the lock is taken, so a bad fault changes
  // nothing; a new fault goes after the older ones, and takeFault lets the earliest match win.
  Fault f = parseFault(std::vector<std::string>(a.begin() + 1, a.end()));
  if (!findTool(f.tool)) throw ToolError{"unknown tool " + f.tool, 2};
  StateLock lock;
  State st = loadState();
  st.faults.push_back(f);
  saveState(st);
  return 0;
}

int cmdRelease(const std::vector<std::string>& a) {
  need(a, 2);
  // Removing a hang file is the release, as hangUntilReleased polls for it; the state is not read,
  // so no lock is taken.
  for (const auto& [path, pid] : hangingRuns(a[1] == "all" ? "" : a[1])) unlink(path.c_str());
  return 0;
}

int cmdWaitHang(const std::vector<std::string>& a) {
  need(a, 2);
  // An unparsable COUNT falls back to 1 and TIMEOUT_MS to 10000, so "wait-hang qzdg 2" waits up to
  // 10 seconds for two live hanging qzdg runs, checking every 2 ms.
  size_t count = a.size() > 2 ? static_cast<size_t>(parseCount(a[2]).value_or(1)) : 1;
  int64_t timeoutMs = a.size() > 3 ? parseCount(a[3]).value_or(10000) : 10000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (hangingRuns(a[1]).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw ToolError{"no " + std::to_string(count) + " hanging run(s) of " + a[1] + " in time"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

int cmdJournal(const std::vector<std::string>& a) {
  std::string text;
  {
    // The lock covers only the read, so tool runs waiting to append aren't held up while the text
    // is formatted and printed.
    StateLock lock;
    text = readAll(kJournalFile);
  }
  // With --words each run becomes one line of program and arguments in displayWord form; without
  // it the journal file is printed as it is.
  if (a.size() > 1 && a[1] == "--words") {
    std::string words;
    for (const auto& inv : parseJournal(text)) {
      words += displayWord(inv.program);
      for (const auto& arg : inv.args) words += " " + displayWord(arg);
      words += "\n";
    }
    out(words);
  } else {
    out(text);
  }
  return 0;
}

}  // namespace

int ctlMain(const std::vector<std::string>& args) {
  // No arguments prints the usage and fails with status 2; help or --help prints it and succeeds.
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    out(kUsage);
    return args.empty() ? 2 : 0;
  }
  const std::string& cmd = args[0];
  // install and exec run before the marker check: install writes the marker, and exec doesn't
  // touch the stack.
  if (cmd == "install") return cmdInstall();
  if (cmd == "exec") return cmdExec(args);
  struct stat sb;
  if (stat(kMarkerFile, &sb) != 0) throw ToolError{"the simulated stack is not installed here"};
  if (cmd == "reset") return cmdReset();
  if (cmd == "teardown") return cmdTeardown();
  if (cmd == "dg-add") return cmdDgAdd(args);
  if (cmd == "vol-add") return cmdVolAdd(args);
  if (cmd == "cache-area") return cmdCacheArea(args);
  if (cmd == "register") return cmdRegister(args);
  if (cmd == "fault") return cmdFault(args);
  if (cmd == "clear-faults") {
    StateLock lock;
    State st = loadState();
    st.faults.clear();
    saveState(st);
    return 0;
  }
  if (cmd == "release") return cmdRelease(args);
  if (cmd == "wait-hang") return cmdWaitHang(args);
  if (cmd == "journal") return cmdJournal(args);
  if (cmd == "clear-journal") {
    StateLock lock;
    clearFile(kJournalFile);
    return 0;
  }
  // The state is printed while the lock is held, so the JSON is one consistent snapshot.
  if (cmd == "state") {
    StateLock lock;
    out(loadState().toJson());
    return 0;
  }
  throw ToolError{"unknown command " + cmd + "\n" + kUsage, 2};
}

}  // namespace qzsim
