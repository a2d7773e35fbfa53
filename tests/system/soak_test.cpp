// A soak of the service binary on its real socket: 64 clients at once, some
// on one keep-alive connection each and some reconnecting now and then, send
// a fixed number of volume calls of all eight kinds, while the simulated
// stack fails, kills or slows down a share of the tool runs.
//
// Every client owns one volume and works it alone, and the faults that hit a
// client's runs are matched to its own volume, directory or device and fire
// on a fixed share of them, so each client can tell the exact answer of each
// of its requests from a model of its volume. The disk group's record listing
// is pinned to the two shared, read-only volumes, so that list, path and get
// answers don't depend on what the other clients are doing at that moment.
//
// After the load: every answer was the expected one; the service holds no
// more descriptors or threads than before, has no child processes left; its
// log is one well-formed record per line, with exactly the records that the
// requests must have written; and the stack ran exactly the expected tools.
//
// Also here: the simulated stack's slow answers and shares of runs, which
// the soak relies on.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/service_support.h"
#include "tests/system/sim_fixture.h"

namespace soaktest {
namespace {

using servicetest::Answer;
using servicetest::Client;
using servicetest::descriptorCount;
using servicetest::eventually;
using servicetest::httpRequest;
using servicetest::kProtocolType;
using servicetest::kSocketPath;
using servicetest::Service;
using servicetest::settled;
using servicetest::threadCount;
using simtest::Fault;
using std::chrono::milliseconds;

// One tool run: the program's path, then its arguments.
using ToolRun = std::vector<std::string>;

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 20;
// Long enough to mean "no answer" even under ThreadSanitizer.
constexpr milliseconds kAnswerWait{60000};

constexpr char kQzprint[] = "/usr/sbin/qzprint";
constexpr char kQzassist[] = "/usr/sbin/qzassist";
constexpr char kQzdg[] = "/usr/sbin/qzdg";
constexpr char kQzedit[] = "/usr/sbin/qzedit";
constexpr char kMkfs[] = "/usr/sbin/mkfs.qzfs";
constexpr char kMountHelper[] = "/usr/sbin/mount.qzfs";
constexpr char kMntAdm[] = "/opt/MOLQ/bin/kytmntadm";
constexpr char kKytmount[] = "/opt/MOLQ/bin/kytmount";
constexpr char kKytumount[] = "/opt/MOLQ/bin/kytumount";
constexpr char kDefaultsFile[] = "/etc/qz/docker/qzkorvalent-default.conf";

const std::string kDg = "dockerdg";
const std::vector<std::string> kShared = {"s1", "s2"};

std::string dirOf(const std::string& vol) { return "/dockerfs/" + vol + "_" + kDg; }
std::string devOf(const std::string& vol) { return "/dev/qz/dsk/" + kDg + "/" + vol; }

// A text as the answers write it in JSON. The soak's texts hold printable
// ASCII, line feeds and double quotes only.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&') {
      out += c;
    } else {
      ADD_FAILURE() << "no JSON form here for " << ::testing::PrintToString(s);
    }
  }
  return out + "\"";
}

std::string answerBody(const std::string& mountpoint, const std::string& err, const std::string& volumes = "null",
                       const std::string& volume = "null", const std::string& scope = "") {
  return "{\"Mountpoint\":" + jsonText(mountpoint) + ",\"Err\":" + jsonText(err) + ",\"Volumes\":" + volumes +
         ",\"Volume\":" + volume + ",\"Capabilities\":{\"Scope\":" + jsonText(scope) + "}}\n";
}

std::string volumeJson(const std::string& name) {
  return "{\"Name\":" + jsonText(name) + ",\"Mountpoint\":" + jsonText(dirOf(name)) + "}";
}

// --- The clients' volumes and what the stack does to them ---------------------

// What the stack does to the runs of one client's volume; client c is of
// kind c % kKinds.
enum class Kind {
  kPlain,
  kSlowMount,       // every second local mount is slow
  kMakeFails,       // every second make fails with a message
  kMkfsFails,       // every second mkfs fails with output on both streams
  kClusterKilled,   // a cluster mount; every second cluster mount is killed
  kRemoveFails,     // every second removal fails with a message
  kRemoveKilled,    // every third removal is terminated by a signal
  kSlowQueries,     // slow existence queries and cluster-mount lookups
};
constexpr int kKinds = 8;

const std::string kNoSpace = "qzassist: ERROR: no free space in disk group dockerdg";

// The faults that hit the runs of one client's volume.
std::vector<Fault> faultsOf(Kind kind, const std::string& vol) {
  const std::string dir = dirOf(vol), dev = devOf(vol);
  switch (kind) {
    case Kind::kPlain:
      return {};
    case Kind::kSlowMount:
      return {Fault("mount.qzfs").when({dev}).delay(150).every(2)};
    case Kind::kMakeFails:
      return {Fault("qzassist").when({"make", vol}).stderrText(kNoSpace + "\n").exitWith(5).every(2)};
    case Kind::kMkfsFails:
      return {Fault("mkfs.qzfs")
                  .when({dev})
                  .stdoutText("mkfs.qzfs: writing superblocks\n")
                  .stderrText("mkfs.qzfs: I/O error on " + dev + "\n\n")
                  .exitWith(1)
                  .every(2)};
    case Kind::kClusterKilled:
      return {Fault("kytmount").when({dir}).killedBy(SIGKILL).every(2)};
    case Kind::kRemoveFails:
      return {Fault("qzedit")
                  .when({"rm", vol})
                  .stdoutText("qzedit: removing " + vol + "\n")
                  .stderrText("qzedit: ERROR: " + vol + " is in use\n")
                  .exitWith(1)
                  .every(2)};
    case Kind::kRemoveKilled:
      // Not a crash signal: whether that writes a core, which the shell's
      // message would tell, is the host's affair.
      return {Fault("qzedit").when({"rm", vol}).killedBy(SIGTERM).every(3)};
    case Kind::kSlowQueries:
      return {Fault("qzprint").when({"-v", vol}).delay(100),
              Fault("kytmntadm").when({"display", dir}).delay(100).every(2)};
  }
  return {};
}

enum class Op { kCreate, kMount, kUnmount, kRemove, kPathOwn, kGetOwn, kPathShared, kGetShared, kList, kCapabilities };
constexpr int kOps = 10;
// How often each is drawn, in the order of Op.
constexpr int kWeights[kOps] = {4, 4, 3, 3, 1, 1, 1, 1, 1, 1};

// A log record as the log writes its level and message: "info" and then
// the message, bare when it is made of letters, digits, "-" and "." only,
// else quoted. The soak's messages hold printable ASCII and line feeds.
std::string record(const std::string& level, const std::string& msg) {
  if (!msg.empty() && msg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.") ==
                          std::string::npos) {
    return level + " " + msg;
  }
  std::string quoted = "\"";
  for (char c : msg) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += c;
    } else {
      ADD_FAILURE() << "no log form here for " << ::testing::PrintToString(msg);
    }
  }
  return level + " " + quoted + "\"";
}
std::string debug(const std::string& msg) { return record("debug", msg); }
std::string info(const std::string& msg) { return record("info", msg); }
std::string error(const std::string& msg) { return record("error", msg); }

// What one request must get, and what it must make the stack run and the
// service log.
struct Expected {
  std::string route;
  std::string body;  // the request body
  int status = 200;
  std::vector<std::string> answers;  // any of these bodies
  std::vector<ToolRun> runs;
  // The records of the operations, of their configuration reading and of
  // their queries of the stack (not those of the file-system helpers).
  std::vector<std::string> records;
};

// One client's volume, as the client knows it from its own requests.
class VolumeModel {
 public:
  VolumeModel(Kind kind, std::string vol)
      : kind_(kind), vol_(std::move(vol)), dir_(dirOf(vol_)), dev_(devOf(vol_)) {}

  bool allowed(Op op) const {
    // Mounting a volume without a file system gives a text of the system's
    // mount program, which the soak doesn't pin; removing a mounted volume
    // would leave its file system mounted.
    if (op == Op::kMount) return exists_ && hasFs_;
    if (op == Op::kRemove) return !mounted_;
    return true;
  }

  // The expectation of `op`, and the volume's state after it.
  Expected apply(Op op, const std::string& shared) {
    Expected e;
    const std::string named = "{\"Name\":" + jsonText(vol_) + "}";
    switch (op) {
      case Op::kCreate:
        e.route = "/VolumeDriver.Create";
        e.body = kind_ == Kind::kClusterKilled ? "{\"Name\":" + jsonText(vol_) + ",\"Opts\":{\"cluster\":\"yes\"}}"
                                               : named;
        create(e);
        break;
      case Op::kMount:
        e.route = "/VolumeDriver.Mount";
        e.body = "{\"Name\":" + jsonText(vol_) + ",\"ID\":\"ctr-" + vol_ + "\"}";
        mount(e);
        break;
      case Op::kUnmount:
        e.route = "/VolumeDriver.Unmount";
        e.body = "{\"Name\":" + jsonText(vol_) + ",\"ID\":\"ctr-" + vol_ + "\"}";
        unmount(e);
        break;
      case Op::kRemove:
        e.route = "/VolumeDriver.Remove";
        e.body = named;
        remove(e);
        break;
      case Op::kPathOwn:
      case Op::kGetOwn:
        // The record listing shows only the shared volumes: a client's own
        // volume is never found.
        e.route = op == Op::kPathOwn ? "/VolumeDriver.Path" : "/VolumeDriver.Get";
        e.body = named;
        pathOrGet(e, vol_);
        fail(e, "Volume " + vol_ + " doesn't exist");
        break;
      case Op::kPathShared:
        e.route = "/VolumeDriver.Path";
        e.body = "{\"Name\":" + jsonText(shared) + "}";
        pathOrGet(e, shared);
        e.answers = {answerBody(dirOf(shared), "")};
        break;
      case Op::kGetShared:
        e.route = "/VolumeDriver.Get";
        e.body = "{\"Name\":" + jsonText(shared) + "}";
        pathOrGet(e, shared);
        e.answers = {answerBody("", "", "null", volumeJson(shared))};
        break;
      case Op::kList:
        e.route = "/VolumeDriver.List";
        e.body = "{}";
        e.records.push_back(kNoDefaults);
        listing(e);
        // The entries come in no particular order.
        e.answers = {answerBody("", "", "[" + volumeJson(kShared[0]) + "," + volumeJson(kShared[1]) + "]"),
                     answerBody("", "", "[" + volumeJson(kShared[1]) + "," + volumeJson(kShared[0]) + "]")};
        break;
      case Op::kCapabilities:
        e.route = "/VolumeDriver.Capabilities";
        e.body = "{}";
        e.records.push_back(kNoDefaults);
        e.runs.push_back({kQzdg, "list", kDg});
        e.records.push_back(info("GetVolumeScope: Scope of the volume is local"));
        e.answers = {answerBody("", "", "null", "null", "local")};
        break;
    }
    return e;
  }

  // A name with "/" is refused before anything runs or is logged.
  Expected refused(const std::string& route) const {
    Expected e;
    e.route = route;
    const std::string name = vol_ + "/x";
    e.body = "{\"Name\":" + jsonText(name) + "}";
    fail(e, "Invalid volume name \"" + name + "\": a volume name must not contain \"/\"");
    return e;
  }

  const std::string& name() const { return vol_; }
  bool exists() const { return exists_; }
  bool mounted() const { return mounted_; }
  bool registered() const { return registered_; }

 private:
  static inline const std::string kNoDefaults = error(
      "readDefaultFile: Error occurred while reading config file /etc/qz/docker/qzkorvalent-default.conf");

  static void fail(Expected& e, const std::string& err) {
    e.status = 500;
    e.answers = {answerBody("", err)};
  }
  static void succeed(Expected& e, const std::string& mountpoint = "") {
    e.status = 200;
    e.answers = {answerBody(mountpoint, "")};
  }

  // The cluster-mount query of the volume's directory, with its records.
  bool sharedMount(Expected& e) const {
    e.records.push_back(debug("sharedMount: cmd = /opt/MOLQ/bin/kytmntadm display '" + dir_ + "'"));
    e.runs.push_back({kMntAdm, "display", dir_});
    if (!registered_) e.records.push_back(error("sharedMount: mount point " + dir_ + " is not shared"));
    return registered_;
  }

  void create(Expected& e) {
    e.records.push_back(kNoDefaults);
    e.records.push_back(debug("volumeExist: cmd = /usr/sbin/qzprint -g '" + kDg + "' -v '" + vol_ + "'"));
    e.runs.push_back({kQzprint, "-g", kDg, "-v", vol_});
    if (exists_) return succeed(e);
    e.records.push_back(info("volumeExist: Volume " + vol_ + " doesn't exist"));
    e.records.push_back(debug("CreateVolume: Create volume request for " + vol_));
    e.runs.push_back({kQzdg, "list", kDg});
    e.records.push_back(debug("CreateVolume: cmd = /usr/sbin/qzassist -g '" + kDg + "' make '" + vol_ + "' '200m'"));
    e.runs.push_back({kQzassist, "-g", kDg, "make", vol_, "200m"});
    if (kind_ == Kind::kMakeFails && ++makes_ % 2 == 0) {
      const std::string err = "Error occurred while creating a volume " + vol_ + "\nInternal error: " + kNoSpace;
      e.records.push_back(error("CreateVolume: " + err + ", exit status 5"));
      return fail(e, err);
    }
    e.records.push_back(info("CreateVolume: Successfully created volume " + vol_));
    exists_ = true;
    hasFs_ = false;
    e.runs.push_back({kMkfs, dev_});
    if (kind_ == Kind::kMkfsFails && ++mkfses_ % 2 == 0) {
      // The volume stays, without a file system.
      const std::string err = "Error occurred while building qzfs file system on volume " + vol_ +
                              "\nInternal error: mkfs.qzfs: writing superblocks\nmkfs.qzfs: I/O error on " + dev_;
      e.records.push_back(error("CreateVolume: " + err + ": exit status 1"));
      return fail(e, err);
    }
    e.records.push_back(info("CreateVolume: Successfully executed mkfs on " + dev_));
    hasFs_ = true;
    if (kind_ == Kind::kClusterKilled) {
      if (registered_) ADD_FAILURE() << vol_ << ": the soak's script registers a directory twice";
      e.runs.push_back({kMntAdm, "add", kDg, vol_, dir_, "all=cluster"});
      registered_ = true;
    }
    succeed(e);
  }

  void mount(Expected& e) {
    e.records.push_back(debug("MountVolume: Mount volume request for " + vol_));
    e.records.push_back(kNoDefaults);
    if (mounted_) return succeed(e, dir_);
    if (sharedMount(e)) {
      e.records.push_back(debug("Share Mount: cmd = /opt/MOLQ/bin/kytmount '" + dir_ + "'"));
      e.runs.push_back({kKytmount, dir_});
      // The shell reports its command's death as 128 + the signal.
      if (kind_ == Kind::kClusterKilled && ++clusterMounts_ % 2 == 0) {
        e.records.push_back(error("MountVolume: Could not share mount " + vol_));
        return fail(e, "exit status 137");
      }
    } else {
      e.runs.push_back({kMountHelper, dev_, dir_, "-o", "rw"});
    }
    mounted_ = true;
    e.records.push_back(info("MountVolume: Successfully mounted volume on " + dir_));
    e.runs.push_back({kQzassist, "-g", kDg, "listtag", vol_});
    e.records.push_back(info("isVolTagSet: Tag iocache=on is not set on volume " + vol_));
    succeed(e, dir_);
  }

  void unmount(Expected& e) {
    e.records.push_back(debug("UnmountVolume: Unmount volume request for " + vol_));
    e.records.push_back(kNoDefaults);
    if (!mounted_) {
      const std::string err = "Error occurred while accessing the mountpoint " + dir_;
      e.records.push_back(error("UnmountVolume: " + err));
      return fail(e, err);
    }
    if (sharedMount(e)) {
      e.records.push_back(debug("Share UMount: cmd = /opt/MOLQ/bin/kytumount '" + dir_ + "'"));
      e.runs.push_back({kKytumount, dir_});
    }
    mounted_ = false;
    e.records.push_back(info("UnmountVolume: Successfully executed umount for volume " + vol_));
    succeed(e);
  }

  void remove(Expected& e) {
    e.records.push_back(debug("RemoveVolume: Remove volume request for " + vol_));
    e.records.push_back(kNoDefaults);
    e.records.push_back(debug("RemoveVolume: cmd = /usr/sbin/qzedit -g '" + kDg + "' -rf rm '" + vol_ + "'"));
    e.runs.push_back({kQzedit, "-g", kDg, "-rf", "rm", vol_});
    const std::string failed = "Error occurred while removing volume " + vol_ + "\nInternal error: ";
    std::string err, status;
    ++removes_;
    if (kind_ == Kind::kRemoveFails && removes_ % 2 == 0) {
      err = failed + "qzedit: removing " + vol_ + "\nqzedit: ERROR: " + vol_ + " is in use";
      status = "exit status 1";
    } else if (kind_ == Kind::kRemoveKilled && removes_ % 3 == 0) {
      // The shell's message on its command's death is the output.
      err = failed + "Terminated";
      status = "exit status 143";
    } else if (!exists_) {
      err = failed + "qzedit: ERROR: Record " + vol_ + " not found in disk group " + kDg;
      status = "exit status 1";
    }
    if (!err.empty()) {
      e.records.push_back(error("RemoveVolume: " + err + ", " + status));
      return fail(e, err);
    }
    exists_ = hasFs_ = false;
    e.records.push_back(info("RemoveVolume: Successfully removed volume " + vol_));
    if (sharedMount(e)) {
      e.records.push_back(debug("Remove Mount: cmd = /opt/MOLQ/bin/kytmntadm delete '" + dir_ + "'"));
      e.runs.push_back({kMntAdm, "delete", dir_});
      registered_ = false;
    }
    succeed(e);
  }

  static void listing(Expected& e) {
    e.records.push_back(debug("ListOfVolumes: cmd = /usr/sbin/qzprint -g '" + kDg + "'"));
    e.runs.push_back({kQzprint, "-g", kDg});
    e.runs.push_back({kQzprint, "-g", kDg, "-m"});
    std::string names;
    for (const auto& s : kShared) {
      e.runs.push_back({kQzprint, "-g", kDg, "-m", "-v", s});
      names += (names.empty() ? "" : " ") + s;
    }
    // The pinned listing gives the names in its own order.
    e.records.push_back(info("ListOfVolumes: List of volumes = [" + names + "]"));
  }

  static void pathOrGet(Expected& e, const std::string& name) {
    e.records.push_back(debug("PathVolume: Volume path/get request for " + name));
    // The path operation and its listing each read the defaults file.
    e.records.push_back(kNoDefaults);
    e.records.push_back(kNoDefaults);
    listing(e);
  }

  Kind kind_;
  std::string vol_, dir_, dev_;
  bool exists_ = false, hasFs_ = false, mounted_ = false, registered_ = false;
  int makes_ = 0, mkfses_ = 0, clusterMounts_ = 0, removes_ = 0;
};

// One client's fixed script: requests drawn from a generator seeded with the
// client's number, each allowed by the volume's state at that point.
std::vector<Expected> scriptOf(int c, VolumeModel& model) {
  std::mt19937 rng(static_cast<uint32_t>(1000 + c));
  const char* refusedRoutes[] = {"/VolumeDriver.Create", "/VolumeDriver.Remove", "/VolumeDriver.Path",
                                 "/VolumeDriver.Mount",  "/VolumeDriver.Unmount", "/VolumeDriver.Get"};
  int total = 0;
  for (int w : kWeights) total += w;
  std::vector<Expected> script;
  bool first = true;
  for (int i = 0; i < kRequestsPerClient; ++i) {
    if (i == c % kRequestsPerClient) {
      script.push_back(model.refused(refusedRoutes[c % 6]));
      continue;
    }
    // The first volume call makes the volume, so that its life starts early.
    Op op = Op::kCreate;
    if (!std::exchange(first, false)) {
      do {
        int pick = static_cast<int>(rng() % static_cast<uint32_t>(total));
        int k = 0;
        while (pick >= kWeights[k]) pick -= kWeights[k++];
        op = static_cast<Op>(k);
      } while (!model.allowed(op));
    }
    script.push_back(model.apply(op, kShared[rng() % kShared.size()]));
  }
  return script;
}

// --- Running the clients --------------------------------------------------------

struct ClientOutcome {
  std::vector<std::string> problems;
  int answered = 0;
};

std::string describe(const Expected& e) { return e.route + " " + e.body; }

// Sends the script; clients with an even number keep one connection, the
// others reconnect every one, two or three requests.
ClientOutcome runClient(int c, const std::vector<Expected>& script, std::latch& start) {
  ClientOutcome out;
  const bool keepAlive = c % 2 == 0;
  const int perConnection = 1 + c % 3;
  Client conn;
  int onConnection = 0;
  start.arrive_and_wait();
  for (const Expected& e : script) {
    if (!conn.connected() || (!keepAlive && onConnection == perConnection)) {
      conn = Client::connectTo(kSocketPath);
      onConnection = 0;
    }
    ++onConnection;
    Answer a;
    if (!conn.connected() || !conn.send(httpRequest("POST", e.route, e.body))) {
      a.error = "cannot connect or send";
    } else {
      a = conn.readAnswer(kAnswerWait);
    }
    if (!a.error.empty()) {
      out.problems.push_back(describe(e) + ": " + a.error);
      conn.close();
      continue;
    }
    ++out.answered;
    const bool bodyOk = std::find(e.answers.begin(), e.answers.end(), a.body) != e.answers.end();
    if (a.status() != e.status || a.header("Content-Type") != kProtocolType || !bodyOk) {
      out.problems.push_back(describe(e) + ": expected " + std::to_string(e.status) + " " +
                             ::testing::PrintToString(e.answers.front()) + ", got " + ::testing::PrintToString(a));
    }
  }
  return out;
}

// --- The service process from outside ------------------------------------------

// The processes whose parent is `parent`, as "PID (NAME) STATE" (a zombie
// shows state Z).
std::vector<std::string> childrenOf(pid_t parent) {
  std::vector<std::string> kids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "PID (COMM) STATE PPID ...": the command name may hold blanks and
    // parentheses, so read after the last ")".
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) kids.push_back(stat.substr(0, paren + 1) + " " + state);
  }
  return kids;
}

// The plain record line: time, level and message pairs, each followed by
// one blank. A message of letters, digits, "-" and "." stands bare; any
// other is quoted, with the escapes of the log format.
const std::regex kRecordLine(
    R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:Z|[+-]\d{2}:\d{2})" )re"
    R"re(level=(panic|fatal|error|warning|info|debug) )re"
    R"re(msg=([A-Za-z0-9.\-]*|"(?:[^"\\\x00-\x1f\x7f]|\\["\\abfnrtv]|\\x[0-9a-fA-F]{2}|\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8})*") )re");

std::string runText(const ToolRun& r) {
  std::string s;
  for (const auto& w : r) s += (s.empty() ? "" : " ") + ::testing::PrintToString(w);
  return s;
}

// Where two sequences of runs part, for a failure message.
std::string firstDifference(const std::vector<ToolRun>& ran, const std::vector<ToolRun>& planned) {
  size_t i = 0;
  while (i < ran.size() && i < planned.size() && ran[i] == planned[i]) ++i;
  return std::to_string(ran.size()) + " runs, " + std::to_string(planned.size()) + " expected; run " +
         std::to_string(i) + " was " + (i < ran.size() ? runText(ran[i]) : "none") + ", expected " +
         (i < planned.size() ? runText(planned[i]) : "none");
}

bool names(const ToolRun& r, const std::vector<std::string>& words) {
  for (size_t i = 1; i < r.size(); ++i) {
    if (std::find(words.begin(), words.end(), r[i]) != words.end()) return true;
  }
  return false;
}

class SoakTest : public simtest::ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    if (IsSkipped()) return;
    std::error_code ec;
    std::filesystem::remove_all(servicetest::kSocketDir, ec);
    ::unlink(kDefaultsFile);
  }
  void TearDown() override {
    if (binary_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(servicetest::kSocketDir, ec);
  }
};

TEST_F(SoakTest, SixtyFourClientsWithFaultsGetExactAnswersAndLeaveNothingBehind) {
  sim.addDiskGroup(kDg);
  for (const auto& s : kShared) sim.addVolume(kDg, s);
  // The record listing shows only the shared volumes. The record listing of
  // one volume ("-g dockerdg -m -v NAME") holds the words of the whole
  // listing too, so a fault ahead of the pinned one lets it answer normally;
  // one in five of those answers is slow.
  std::string records;
  for (const auto& s : kShared) records += "vol " + s + "\n\tuse_type=fsgen\n";
  sim.fault(Fault("qzprint").when({"-m", "-v"}).delay(30).every(5));
  sim.fault(Fault("qzprint").when({"-m", "-v"}));
  sim.fault(Fault("qzprint").when({"-g", kDg, "-m"}).stdoutText(records).exitWith(0));

  std::vector<VolumeModel> models;
  std::vector<std::vector<Expected>> scripts;
  for (int c = 0; c < kClients; ++c) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", c);
    const Kind kind = static_cast<Kind>(c % kKinds);
    for (const Fault& f : faultsOf(kind, name)) sim.fault(f);
    models.emplace_back(kind, name);
  }
  for (int c = 0; c < kClients; ++c) scripts.push_back(scriptOf(c, models[static_cast<size_t>(c)]));

  // Each kind of failure is in some script, so the soak hits every fault.
  std::map<std::string, int> failures;
  for (const auto& script : scripts) {
    for (const auto& e : script) {
      if (e.status != 500) continue;
      const std::string& body = e.answers.front();
      for (const char* what : {"no free space", "I/O error", "exit status 137", "is in use", "Terminated",
                               "not found in disk group", "accessing the mountpoint", "doesn't exist",
                               "must not contain"}) {
        if (body.find(what) != std::string::npos) ++failures[what];
      }
    }
  }
  EXPECT_EQ(failures.size(), 9u) << ::testing::PrintToString(failures);

  Service svc(binary_);
  ASSERT_TRUE(svc.waitServing());
  sim.clearJournal();
  const size_t fdsBefore = settled([&] { return descriptorCount(svc.pid()); });
  const size_t threadsBefore = settled([&] { return threadCount(svc.pid()); });

  std::vector<ClientOutcome> outcomes(kClients);
  {
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        outcomes[static_cast<size_t>(c)] = runClient(c, scripts[static_cast<size_t>(c)], start);
      });
    }
    for (auto& t : clients) t.join();
  }

  // Every request got exactly its answer.
  int answered = 0;
  std::vector<std::string> problems;
  for (const auto& o : outcomes) {
    answered += o.answered;
    problems.insert(problems.end(), o.problems.begin(), o.problems.end());
  }
  EXPECT_EQ(answered, kClients * kRequestsPerClient);
  EXPECT_TRUE(problems.empty()) << problems.size() << " wrong answers, the first: "
                                << ::testing::PrintToString(std::vector<std::string>(
                                       problems.begin(), problems.begin() + std::min<size_t>(problems.size(), 10)));

  // Nothing of the load stays in the service.
  EXPECT_TRUE(svc.running());
  EXPECT_TRUE(eventually([&] { return descriptorCount(svc.pid()) <= fdsBefore; }))
      << descriptorCount(svc.pid()) << " descriptors, " << fdsBefore << " before the load";
  EXPECT_TRUE(eventually([&] { return threadCount(svc.pid()) <= threadsBefore; }))
      << threadCount(svc.pid()) << " threads, " << threadsBefore << " before the load";
  EXPECT_TRUE(eventually([&] { return childrenOf(svc.pid()).empty(); }))
      << ::testing::PrintToString(childrenOf(svc.pid()));
  EXPECT_EQ(svc.err(), "");

  // The stack is as the clients' models say.
  const qzsim::State st = sim.state();
  for (const auto& m : models) {
    EXPECT_EQ(st.findVol(kDg, m.name()) != nullptr, m.exists()) << m.name();
    EXPECT_EQ(simtest::isMountPoint(dirOf(m.name())), m.mounted()) << m.name();
    EXPECT_EQ(st.registrations.count(dirOf(m.name())) > 0, m.registered()) << m.name();
  }

  // The stack ran exactly the expected tools: all of them as a whole, and
  // those of each client's volume in the client's order.
  std::vector<ToolRun> actual;
  for (const auto& inv : sim.journal()) {
    ToolRun r{inv.program};
    r.insert(r.end(), inv.args.begin(), inv.args.end());
    actual.push_back(std::move(r));
  }
  std::vector<ToolRun> expected;
  for (const auto& script : scripts) {
    for (const auto& e : script) expected.insert(expected.end(), e.runs.begin(), e.runs.end());
  }
  for (const auto& m : models) {
    const std::vector<std::string> own = {m.name(), dirOf(m.name()), devOf(m.name())};
    std::vector<ToolRun> ran, planned;
    std::copy_if(actual.begin(), actual.end(), std::back_inserter(ran), [&](const ToolRun& r) { return names(r, own); });
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(planned),
                 [&](const ToolRun& r) { return names(r, own); });
    EXPECT_TRUE(ran == planned) << m.name() << ": " << firstDifference(ran, planned);
  }
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual != expected) {
    std::vector<ToolRun> extra, missing;
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::string report;
    for (size_t i = 0; i < std::min<size_t>(extra.size(), 10); ++i) report += "\n  ran: " + runText(extra[i]);
    for (size_t i = 0; i < std::min<size_t>(missing.size(), 10); ++i) report += "\n  not run: " + runText(missing[i]);
    ADD_FAILURE() << actual.size() << " tool runs, " << expected.size() << " expected; " << extra.size()
                  << " unexpected, " << missing.size() << " missing:" << report;
  }

  // One well-formed record per line, none cut or run together, and exactly
  // the records that every request must write.
  const std::string log = svc.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::map<std::string, int> counted;  // by level and message, as record() writes them
  std::vector<std::string> malformed;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kRecordLine)) {
      if (malformed.size() < 5) malformed.push_back(line);
      continue;
    }
    ++counted[m[1].str() + " " + m[2].str()];
  }
  EXPECT_TRUE(malformed.empty()) << ::testing::PrintToString(malformed);
  std::map<std::string, int> wanted;
  for (const auto& script : scripts) {
    for (const auto& e : script) {
      for (const auto& r : e.records) ++wanted[r];
    }
  }
  for (const auto& [record, n] : wanted) EXPECT_EQ(counted[record], n) << record;
}

// --- The simulated stack's slow answers and shares of runs ----------------------

class SimFaultShareTest : public simtest::SimTest {};

TEST_F(SimFaultShareTest, EveryNthMatchingRunFiresAndTheOthersAnswerNormally) {
  sim.addDiskGroup("dg1");
  sim.addDiskGroup("dg2");
  sim.fault(Fault("qzdg").when({"list", "dg1"}).stderrText("qzdg: busy\n").exitWith(3).every(3));
  std::vector<int> statuses;
  for (const char* dg : {"dg1", "dg2", "dg1", "dg1", "dg2", "dg1", "dg1", "dg1"}) {
    simtest::RunResult r = simtest::run({"/usr/sbin/qzdg", "list", dg}, "", true);
    statuses.push_back(r.exitStatus);
    if (r.exitStatus == 3) {
      EXPECT_EQ(r.out, "qzdg: busy\n");
    } else {
      EXPECT_NE(r.out.find(std::string("Group:     ") + dg), std::string::npos) << r.out;
    }
  }
  // Only dg1's runs count: its third and sixth fail.
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 3, 0, 0, 0, 3}));
}

TEST_F(SimFaultShareTest, SlowRunAnswersNormallyAndOtherRunsGoOnMeanwhile) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "slow");
  sim.addVolume("dockerdg", "quick");
  constexpr int kDelayMs = 3000;
  sim.fault(Fault("qzprint").when({"-v", "slow"}).delay(kDelayMs));
  sim.clearJournal();

  std::atomic<bool> slowDone{false};
  simtest::RunResult slow;
  const auto started = servicetest::Clock::now();
  std::thread slowRun([&] {
    slow = simtest::run({"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "slow"});
    slowDone = true;
  });
  // Once the slow run is under way, another run of the stack answers while
  // it still sleeps.
  EXPECT_TRUE(eventually([&] { return !sim.journal("qzprint").empty(); }));
  simtest::RunResult quick = simtest::run({"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "quick"});
  EXPECT_FALSE(slowDone.load());
  slowRun.join();
  const auto took = std::chrono::duration_cast<milliseconds>(servicetest::Clock::now() - started);

  EXPECT_EQ(quick.exitStatus, 0) << quick.err;
  EXPECT_EQ(slow.exitStatus, 0) << slow.err;
  EXPECT_NE(slow.out.find("v  slow"), std::string::npos) << slow.out;
  EXPECT_GE(took.count(), kDelayMs);
}

}  // namespace
}  // namespace soaktest
