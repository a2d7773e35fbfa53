// System tests of the service binary itself, inside the harness: its socket
// (prepared, replaced, or passed by the service manager), its group lookup,
// how it ends on failures and signals, accept failures, HTTP on real
// connections, and every route answered end to end over the socket against
// the simulated storage stack.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/service_support.h"
#include "tests/system/sim_fixture.h"

namespace servicetest {
namespace {

using ::testing::HasSubstr;
using Records = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Starts the service binary as a child of the test process and checks what it makes on disk, what
// it logs, how it exits and what it answers on its socket. ServiceBinaryTest builds on
// simtest::ServiceSimTest, which holds the binary path and the `sim` storage simulator, and it
// empties the private /run/docker around every test. Each test sets its scene first: group file
// contents through GroupFile, a systemd directory through SystemdRun, volumes and hangs through
// `sim`. Only then does it start a Service and wait for it to serve or to exit. Log records are
// compared after recordsWithoutTime, so the expected records are built by debugRecord and
// errorRecord.
constexpr char kActSock[] = "/run/docker/act.sock";
constexpr char kSockA[] = "/run/docker/a.sock";
constexpr char kSockB[] = "/run/docker/b.sock";
constexpr char kElsewhere[] = "/run/docker/elsewhere";
constexpr char kGroupFile[] = "/etc/group";
constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
// The whole byte stream the service sends before it closes an over-long request, with no headers,
// so readUntilClose must equal it exactly.
constexpr char kTooLarge[] = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
// Likewise the exact bytes sent before closing a request that cannot be parsed.
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
// 1048576 + 4096 = 1052672 bytes, the largest request head that is still served; the size tests
// use it, one byte more, and twice it.
constexpr size_t kHeadLimit = 1048576 + 4096;

// The protocol answer with every field empty or null, ending in a line feed; Create, Unmount,
// Remove and an empty List all send exactly this.
const std::string kEmptyAnswer =
    "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n";
// The List answer once disk group dockerdg holds vol1, whose mount point is
// /dockerfs/<volume>_<group>.
const std::string kVol1List =
    "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":[{\"Name\":\"vol1\",\"Mountpoint\":\"/dockerfs/vol1_dockerdg\"}],"
    "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n";

// Four zero-padded octal digits so modes and masks compare as text: 022 gives "0022", 0 gives
// "0000", 0660 gives "0660".
std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// Builds a record in the form the compared records take: the level, the quoted message, then one
// trailing space.
std::string debugRecord(const std::string& msg) { return "level=debug msg=\"" + msg + "\" "; }
std::string errorRecord(const std::string& msg) { return "level=error msg=\"" + msg + "\" "; }
// The only record of a normal start with the harness's group file, where root has gid 0.
const std::string kRootGroupRecord = debugRecord("root group found. gid: 0");

// Splits at each line feed; a final line feed adds no empty line, so "a\n\nb\n" gives {"a", "",
// "b"} and empty text gives no lines.
Lines linesOf(const std::string& text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The one line that `err` must be, without its line feed.
std::string oneLine(const std::string& err) {
  // An empty text, one without a final line feed or one with several lines gives a marker instead,
  // so the HasSubstr checks that follow fail and print what was actually written.
  if (err.empty() || err.back() != '\n' || std::count(err.begin(), err.end(), '\n') != 1) {
    return "<not one line: " + ::testing::PrintToString(err) + ">";
  }
  return err.substr(0, err.size() - 1);
}

// Uses lstat, so a link that leads to a socket does not count, and a missing path gives false.
bool isSocket(const std::string& path) {
  auto st = lstatOf(path);
  return st && S_ISSOCK(st->st_mode);
}

// Replaces the harness's private /etc/group for the length of a test; with
// no content the file is taken away.
class GroupFile {
 public:
  // The current contents are read before anything is changed; with std::nullopt the file is
  // unlinked, so the service finds no group database at all.
  explicit GroupFile(const std::optional<std::string>& content) : saved_(simtest::readFile(kGroupFile)) {
    if (content) {
      simtest::writeFile(kGroupFile, *content, 0644);
    } else {
      ::unlink(kGroupFile);
    }
  }
  GroupFile(const GroupFile&) = delete;
  GroupFile& operator=(const GroupFile&) = delete;
  // The saved contents are written back even when the test removed the file; an error is reported
  // as a test failure because a throwing destructor would end the whole run.
  ~GroupFile() {
    try {
      simtest::writeFile(kGroupFile, saved_, 0644);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot restore " << kGroupFile << ": " << e.what();
    }
  }

 private:
  std::string saved_;
};

// A fresh tmpfs on /run/systemd, in the harness's own mount namespace, for
// the length of a test: whether "/run/systemd/system" is a directory is then
// the test's choice, whatever the machine has there.
class SystemdRun {
 public:
  // kNoDirectory leaves the fresh tmpfs empty, kDirectory makes /run/systemd/system, and
  // kLinkToADirectory makes it a symbolic link to a real directory beside it.
  enum Kind { kNoDirectory, kDirectory, kLinkToADirectory };

  // The mkdir result is ignored because /run/systemd may already exist; when the mount fails,
  // error_ says so and nothing else is done, which is why every test checks error() before it
  // starts the service.
  explicit SystemdRun(Kind kind) {
    ::mkdir("/run/systemd", 0755);
    if (::mount("systemd-test", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      error_ = std::string("mount tmpfs on /run/systemd: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    // On any failure only error_ is set; mounted_ stays true so the tmpfs is still taken away.
    if (kind == kDirectory && ::mkdir("/run/systemd/system", 0755) != 0) {
      error_ = std::string("mkdir: ") + std::strerror(errno);
    }
    // The link target "real" is relative and so resolves inside the same tmpfs; the symlink is
    // tried only after the mkdir succeeds.
    if (kind == kLinkToADirectory &&
        (::mkdir("/run/systemd/real", 0755) != 0 || ::symlink("real", "/run/systemd/system") != 0)) {
      error_ = std::string("link: ") + std::strerror(errno);
    }
  }
  SystemdRun(const SystemdRun&) = delete;
  SystemdRun& operator=(const SystemdRun&) = delete;
  ~SystemdRun() {
    // MNT_DETACH unmounts even while something below is still open, so a test that ends early
    // cannot leave the tmpfs in place.
    if (mounted_) ::umount2("/run/systemd", MNT_DETACH);
  }
  // Empty when the tmpfs and the chosen Kind were set up.
  const std::string& error() const { return error_; }

 private:
  bool mounted_ = false;
  std::string error_;
};

// Every test starts without the socket directory and without the other
// sockets and files that these tests make under the private /run/docker.
class ServiceBinaryTest : public simtest::ServiceSimTest {
 protected:
  // A skipped base setup leaves no simulator to use, so the directories are cleared only when the
  // test will run.
  void SetUp() override {
    ServiceSimTest::SetUp();
    if (IsSkipped()) return;
    clearRunDocker();
  }
  // Cleans up only when binary_ holds a path.
  void TearDown() override {
    if (!binary_.empty()) clearRunDocker();
  }

  // The error_code form neither throws nor fails on a missing path; remove_all also takes away
  // directories and any links, not what the links lead to.
  static void clearRunDocker() {
    std::error_code ec;
    for (const char* path : {kSocketDir, kActSock, kSockA, kSockB, kElsewhere}) {
      std::filesystem::remove_all(path, ec);
    }
  }

  const std::string& binary() const { return binary_; }

 private:
};

// --- Start-up: the socket and its group ----------------------------------------

class ServiceMaskTest : public ServiceBinaryTest, public ::testing::WithParamInterface<mode_t> {};

// From the usual mask to none at all; each case is named after its mask, e.g. "Mask0027".
INSTANTIATE_TEST_SUITE_P(Masks, ServiceMaskTest, ::testing::Values(022, 027, 077, 0),
                         [](const auto& info) { return "Mask" + octal(info.param); });

// The socket is 0660 whatever the mask, while its directory takes 0755 less the mask (027 gives
// 0750, 077 gives 0700, 0 gives 0755); the Umask field in /proc shows the service's mask is the
// one it was started with.
TEST_P(ServiceMaskTest, SocketBelongsToRootWithMode0660AndTheMaskIsRestored) {
  const mode_t mask = GetParam();
  Service svc(binary(), {.umask = mask});
  ASSERT_TRUE(svc.waitServing());

  auto sock = lstatOf(kSocketPath);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(S_ISSOCK(sock->st_mode));
  EXPECT_EQ(sock->st_uid, 0u);
  EXPECT_EQ(sock->st_gid, 0u);
  EXPECT_EQ(octal(sock->st_mode & 07777), "0660");
  auto dir = lstatOf(kSocketDir);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  EXPECT_EQ(octal(dir->st_mode & 07777), octal(0755 & ~mask));
  EXPECT_EQ(procStatusField(svc.pid(), "Umask"), octal(mask));
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{kRootGroupRecord});
  EXPECT_EQ(svc.err(), "");
}

// What a previous run or an operator left at the socket path before the service starts.
enum class LeftAtPath { kStaleSocket, kPlainFile, kLinkToAFile };

const char* leftName(LeftAtPath left) {
  switch (left) {
    case LeftAtPath::kStaleSocket: return "StaleSocket";
    case LeftAtPath::kPlainFile: return "PlainFile";
    case LeftAtPath::kLinkToAFile: return "LinkToAFile";
  }
  return "Unknown";
}
// Lets gtest print the parameter by name instead of as a number.
void PrintTo(LeftAtPath left, std::ostream* os) { *os << leftName(left); }

class ServiceLeftoverTest : public ServiceBinaryTest, public ::testing::WithParamInterface<LeftAtPath> {};

INSTANTIATE_TEST_SUITE_P(Leftovers, ServiceLeftoverTest,
                         ::testing::Values(LeftAtPath::kStaleSocket, LeftAtPath::kPlainFile,
                                           LeftAtPath::kLinkToAFile),
                         [](const auto& info) { return std::string(leftName(info.param)); });

// Whatever kind of file is at the path gives way to a fresh socket with mode 0660.
TEST_P(ServiceLeftoverTest, WhatIsAtTheSocketPathIsReplacedAndServed) {
  ASSERT_EQ(::mkdir(kSocketDir, 0755), 0);
  switch (GetParam()) {
    case LeftAtPath::kStaleSocket: {
      // As a killed run leaves it: a socket file that no one listens on.
      int fd = listenAt(kSocketPath);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_TRUE(isSocket(kSocketPath));
      break;
    }
    case LeftAtPath::kPlainFile:
      simtest::writeFile(kSocketPath, "not a socket\n", 0600);
      break;
    case LeftAtPath::kLinkToAFile:
      // The link leads outside the socket directory, so the check below shows that removing the
      // link left its target untouched.
      simtest::writeFile(kElsewhere, "keep\n", 0600);
      ASSERT_EQ(::symlink(kElsewhere, kSocketPath), 0);
      break;
  }

  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  auto sock = lstatOf(kSocketPath);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(S_ISSOCK(sock->st_mode));
  EXPECT_EQ(octal(sock->st_mode & 07777), "0660");
  // The link itself made way, not what it leads to.
  if (GetParam() == LeftAtPath::kLinkToAFile) {
    EXPECT_EQ(simtest::readFile(kElsewhere), "keep\n");
  }
}

// A directory is not removed: start-up fails with exit status 1, stderr holds one line naming the
// path, the log holds the same text as an error record, and the directory keeps its mode and
// contents.
TEST_F(ServiceBinaryTest, DirectoryAtTheSocketPathEndsStartUpAndStaysAsItWas) {
  ASSERT_EQ(::mkdir(kSocketDir, 0755), 0);
  ASSERT_EQ(::mkdir(kSocketPath, 0700), 0);
  const std::string inside = std::string(kSocketPath) + "/keep";
  simtest::writeFile(inside, "keep\n", 0600);

  Service svc(binary());
  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.exitStatus == 1) << end;
  const std::string line = oneLine(svc.err());
  EXPECT_THAT(line, HasSubstr(kSocketPath));
  EXPECT_THAT(line, HasSubstr("is a directory"));
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{errorRecord(line)});

  auto dir = lstatOf(kSocketPath);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  EXPECT_EQ(octal(dir->st_mode & 07777), "0700");
  EXPECT_EQ(simtest::readFile(inside), "keep\n");
}

// A regular file where the socket directory should go makes its creation fail with "not a
// directory", and the file is left as it was.
TEST_F(ServiceBinaryTest, SocketDirectoryThatCannotBeMadeEndsStartUp) {
  simtest::writeFile(kSocketDir, "in the way\n", 0600);

  Service svc(binary());
  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.exitStatus == 1) << end;
  const std::string line = oneLine(svc.err());
  EXPECT_THAT(line, HasSubstr(kSocketDir));
  EXPECT_THAT(line, HasSubstr("not a directory"));
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{errorRecord(line)});
  EXPECT_EQ(simtest::readFile(kSocketDir), "in the way\n");
}

// A named group file content; the name is used both for the test name and for printing.
struct GroupCase {
  const char* name;
  std::string content;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class ServiceNoRootGroupTest : public ServiceBinaryTest, public ::testing::WithParamInterface<GroupCase> {};

// Each content lacks a line the service accepts as the root group, so every case must end the
// start-up.
INSTANTIATE_TEST_SUITE_P(
    Files, ServiceNoRootGroupTest,
    ::testing::Values(GroupCase{"Empty", ""},
                      GroupCase{"OtherGroupsOnly", "daemon:x:1:\nbin:x:2:\n"},
                      // Neither a member list nor the name's case counts.
                      GroupCase{"RootOnlyAsAMember", "adm:x:4:root\n"},
                      GroupCase{"NameInCapitals", "ROOT:x:0:\n"},
                      // Nothing is trimmed.
                      GroupCase{"BlankBeforeTheName", " root:x:0:\n"},
                      // An over-long line ends the reading.
                      GroupCase{"RootAfterAnOverLongLine", std::string(70000, 'g') + ":x:9:\nroot:x:0:\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The group lookup fails before any socket is made, so nothing remains at the socket path.
TEST_P(ServiceNoRootGroupTest, EndsStartUpWithoutASocket) {
  GroupFile group(GetParam().content);

  Service svc(binary());
  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.exitStatus == 1) << end;
  EXPECT_EQ(svc.err(), "Group root not found\n");
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{errorRecord("Group root not found")});
  EXPECT_FALSE(lstatOf(kSocketPath));
}

// The error line carries the file's path and the lower-case system message for a missing file.
TEST_F(ServiceBinaryTest, GroupDatabaseThatCannotBeReadEndsStartUpWithoutASocket) {
  GroupFile group(std::nullopt);

  Service svc(binary());
  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.exitStatus == 1) << end;
  const std::string line = oneLine(svc.err());
  EXPECT_THAT(line, HasSubstr(kGroupFile));
  EXPECT_THAT(line, HasSubstr("no such file or directory"));
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{errorRecord(line)});
  EXPECT_FALSE(lstatOf(kSocketPath));
}

// A group file and the gid the socket must then have.
struct GidCase {
  const char* name;
  std::string content;
  gid_t gid;
};
void PrintTo(const GidCase& c, std::ostream* os) { *os << c.name; }

class ServiceGroupLineTest : public ServiceBinaryTest, public ::testing::WithParamInterface<GidCase> {};

// The last case's root line has only three fields, so no member field is needed for the id to be
// read.
INSTANTIATE_TEST_SUITE_P(
    Files, ServiceGroupLineTest,
    ::testing::Values(
        GidCase{"FirstOfTwoRootLinesWins", "daemon:x:1:\nbin:x:2:\nroot:x:0:\nsys:x:3:\nroot:x:7:\n", 0},
        GidCase{"FirstOfTwoRootLinesWinsWhateverItsId", "daemon:x:1:\nbin:x:2:\nroot:x:7:\nsys:x:3:\nroot:x:0:\n", 7},
        GidCase{"MembersAreNotNames", "adm:x:4:root\n\nroot:x:7:\n", 7},
        // The carriage return goes with the line feed, so the id reads as a number.
        GidCase{"CarriageReturnsAreDropped", "daemon:x:1:\r\nroot:x:7\r\n", 7}),
    [](const auto& info) { return std::string(info.param.name); });

// The socket is owned by uid 0 and takes the gid from the first root line, and the debug record
// states the same gid.
TEST_P(ServiceGroupLineTest, GivesTheSocketItsGroup) {
  GroupFile group(GetParam().content);

  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  auto sock = lstatOf(kSocketPath);
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->st_uid, 0u);
  EXPECT_EQ(sock->st_gid, GetParam().gid);
  EXPECT_EQ(octal(sock->st_mode & 07777), "0660");
  EXPECT_EQ(recordsWithoutTime(svc.log()),
            Records{debugRecord("root group found. gid: " + std::to_string(GetParam().gid))});
}

// --- Socket activation ---------------------------------------------------------

// Whether descriptor `fd` of process `pid` is marked close-on-exec.
bool closeOnExec(pid_t pid, int fd) {
  // The "flags:" line of /proc/<pid>/fdinfo/<fd> holds the descriptor's flags in octal, so it is
  // parsed in base 8 and tested for O_CLOEXEC; a missing file or line gives false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags:", 0) == 0) return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

// The activator listens first and starts the service at the first
// connection, which the service then answers.
TEST_F(ServiceBinaryTest, SocketPassedBySystemdIsServedAndTheSocketPathLeftAlone) {
  // A real /run/systemd/system directory is needed here; without it the passed socket is not
  // taken, as the ListenCase table shows.
  SystemdRun systemd(SystemdRun::kDirectory);
  ASSERT_EQ(systemd.error(), "");
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");

  Service svc(binary(), {.launcher = {kSocketActivate, "-l", kActSock}});
  // The activator makes its own socket before the service runs, so its state can be captured
  // before any connection starts the service.
  ASSERT_TRUE(eventually([] { return isSocket(kActSock); })) << svc.err();
  const struct stat before = *lstatOf(kActSock);
  // Connecting for the first time is what makes the activator start the service.
  ASSERT_TRUE(svc.waitServing(kActSock));

  // Nothing was looked up, logged, made, removed or changed for the socket.
  EXPECT_EQ(svc.log(), "");
  EXPECT_FALSE(lstatOf(kSocketPath));
  auto dir = lstatOf(kSocketDir);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(S_ISDIR(dir->st_mode));
  EXPECT_EQ(octal(dir->st_mode & 07777), "0755");
  auto after = lstatOf(kActSock);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->st_ino, before.st_ino);
  EXPECT_EQ(octal(after->st_mode), octal(before.st_mode));
  EXPECT_EQ(after->st_uid, before.st_uid);
  EXPECT_EQ(after->st_gid, before.st_gid);

  // The passed descriptor is served, and no command inherits it.
  EXPECT_TRUE(closeOnExec(svc.pid(), 3));
  sim.clearJournal();
  Answer list = ask(kActSock, "POST", "/VolumeDriver.List", "{}");
  EXPECT_EQ(list.status(), 200) << list;
  EXPECT_EQ(list.body, kVol1List);
  auto runs = sim.journal();
  EXPECT_FALSE(runs.empty());
  for (const auto& run : runs) EXPECT_EQ(run.fds, (std::vector<int>{0, 1, 2})) << run.program;
}

// A leftover regular file at the service's own path is neither removed nor changed when the socket
// is passed in.
TEST_F(ServiceBinaryTest, FileAtTheSocketPathIsLeftAloneWhenSystemdPassesTheSocket) {
  SystemdRun systemd(SystemdRun::kDirectory);
  ASSERT_EQ(systemd.error(), "");
  ASSERT_EQ(::mkdir(kSocketDir, 0755), 0);
  simtest::writeFile(kSocketPath, "not a socket\n", 0600);

  Service svc(binary(), {.launcher = {kSocketActivate, "-l", kActSock}});
  ASSERT_TRUE(svc.waitServing(kActSock));
  auto file = lstatOf(kSocketPath);
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->st_mode));
  EXPECT_EQ(octal(file->st_mode & 07777), "0600");
  EXPECT_EQ(simtest::readFile(kSocketPath), "not a socket\n");
}

// With two passed sockets the service refuses to start rather than choosing one.
TEST_F(ServiceBinaryTest, TwoSocketsPassedBySystemdEndStartUp) {
  SystemdRun systemd(SystemdRun::kDirectory);
  ASSERT_EQ(systemd.error(), "");

  Service svc(binary(), {.launcher = {kSocketActivate, "-l", kSockA, "-l", kSockB}});
  ASSERT_TRUE(eventually([] { return isSocket(kSockA) && isSocket(kSockB); })) << svc.err();
  // This connection is only there to make the activator start the service.
  Client poke = Client::connectTo(kSockA);
  ASSERT_TRUE(poke.connected());

  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.exitStatus == 1) << end;
  // The activator writes lines of its own before it starts the service.
  Lines err = linesOf(svc.err());
  ASSERT_FALSE(err.empty());
  // The last line must be the service's own and appear exactly once among the activator's lines.
  EXPECT_EQ(err.back(), "expected only one socket from systemd, got 2");
  EXPECT_EQ(std::count(err.begin(), err.end(), err.back()), 1);
  EXPECT_EQ(recordsWithoutTime(svc.log()), Records{errorRecord("expected only one socket from systemd, got 2")});
  EXPECT_FALSE(lstatOf(kSocketPath));
  auto dir = lstatOf(kSocketDir);
  EXPECT_TRUE(dir && S_ISDIR(dir->st_mode));
}

// pid is the LISTEN_PID value and fds the LISTEN_FDS value; std::nullopt leaves that variable
// unset, and `activated` says whether descriptor 3 must be served.
struct ListenCase {
  const char* name;
  SystemdRun::Kind systemd;
  std::optional<std::string> pid;  // "self": the service's own id
  std::optional<std::string> fds;
  bool activated;
};
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ServiceListenVariablesTest : public ServiceBinaryTest, public ::testing::WithParamInterface<ListenCase> {};

// Only the first two cases name this process, count exactly one descriptor and have a real systemd
// directory; every other case must make the service open its own socket.
INSTANTIATE_TEST_SUITE_P(
    Variables, ServiceListenVariablesTest,
    ::testing::Values(ListenCase{"ForThisProcess", SystemdRun::kDirectory, "self", "1", true},
                      ListenCase{"WithSigns", SystemdRun::kDirectory, "+self", "+1", true},
                      ListenCase{"ForAnotherProcess", SystemdRun::kDirectory, "1", "1", false},
                      ListenCase{"WithoutPid", SystemdRun::kDirectory, std::nullopt, "1", false},
                      ListenCase{"NoDescriptors", SystemdRun::kDirectory, "self", "0", false},
                      ListenCase{"NegativeCount", SystemdRun::kDirectory, "self", "-1", false},
                      ListenCase{"CountNotANumber", SystemdRun::kDirectory, "self", "one", false},
                      ListenCase{"EmptyCount", SystemdRun::kDirectory, "self", "", false},
                      ListenCase{"WithoutCount", SystemdRun::kDirectory, "self", std::nullopt, false},
                      ListenCase{"NoSystemdDirectory", SystemdRun::kNoDirectory, "self", "1", false},
                      ListenCase{"SystemdDirectoryALink", SystemdRun::kLinkToADirectory, "self", "1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Descriptor 3 is always a listening socket here, so a service that took it
// when it shouldn't would serve there and make no socket of its own.
TEST_P(ServiceListenVariablesTest, DecideWhetherDescriptor3IsServed) {
  const ListenCase& c = GetParam();
  SystemdRun systemd(c.systemd);
  ASSERT_EQ(systemd.error(), "");
  // This listening socket is handed to the service as its descriptor 3 in every case, whether or
  // not it should be used.
  int passed = listenAt(kActSock);
  ASSERT_GE(passed, 0);
  ServiceOptions options{.listenPid = c.pid, .fd3 = passed};
  if (c.fds) options.env.emplace_back("LISTEN_FDS", *c.fds);

  Service svc(binary(), options);
  ::close(passed);
  // An activated service does no group lookup and logs nothing; otherwise it starts as usual with
  // its own 0660 socket and the root group record.
  if (c.activated) {
    ASSERT_TRUE(svc.waitServing(kActSock));
    EXPECT_FALSE(lstatOf(kSocketPath));
    EXPECT_EQ(svc.log(), "");
  } else {
    ASSERT_TRUE(svc.waitServing(kSocketPath));
    auto sock = lstatOf(kSocketPath);
    ASSERT_TRUE(sock);
    EXPECT_EQ(octal(sock->st_mode & 07777), "0660");
    EXPECT_EQ(recordsWithoutTime(svc.log()), Records{kRootGroupRecord});
  }
}

// --- Signals ---------------------------------------------------------------------

std::string signalName(int sig) {
  // sigabbrev_np gives the name without "SIG", e.g. "TERM", and null for an unknown number, which
  // is then printed as the number.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? abbrev : std::to_string(sig);
}

class ServiceEndingSignalTest : public ServiceBinaryTest, public ::testing::WithParamInterface<int> {};

// HUP, INT and TERM each end the service.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceEndingSignalTest, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto& info) { return signalName(info.param); });

// The service exits with status 2 and is not killed by the signal; it leaves its socket file
// behind, and the next start replaces it with a new inode.
TEST_P(ServiceEndingSignalTest, EndsAtOnceWithStatus2AndTheNextStartReplacesTheSocket) {
  ino_t leftIno = 0;
  {
    Service svc(binary());
    ASSERT_TRUE(svc.waitServing());
    svc.signal(GetParam());
    Ended end = svc.waitExit();
    EXPECT_TRUE(end.ended && end.signal == 0 && end.exitStatus == 2) << end;
    EXPECT_EQ(svc.err(), "");
    EXPECT_EQ(recordsWithoutTime(svc.log()), Records{kRootGroupRecord});
    auto left = lstatOf(kSocketPath);
    ASSERT_TRUE(left);
    EXPECT_TRUE(S_ISSOCK(left->st_mode));
    leftIno = left->st_ino;
  }
  Service next(binary());
  ASSERT_TRUE(next.waitServing());
  auto sock = lstatOf(kSocketPath);
  ASSERT_TRUE(sock);
  EXPECT_NE(sock->st_ino, leftIno);
  EXPECT_EQ(octal(sock->st_mode & 07777), "0660");
}

class ServiceReportSignalTest : public ServiceBinaryTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, ServiceReportSignalTest, ::testing::Values(SIGQUIT, SIGABRT),
                         [](const auto& info) { return signalName(info.param); });

// QUIT and ABRT also end with status 2, but first write a thread report to stderr that ends in a
// line feed; the socket file stays.
TEST_P(ServiceReportSignalTest, WritesAThreadReportThenEndsWithStatus2) {
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  svc.signal(GetParam());
  Ended end = svc.waitExit();
  EXPECT_TRUE(end.ended && end.signal == 0 && end.exitStatus == 2) << end;
  const std::string report = svc.err();
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\n') << report;
  EXPECT_TRUE(isSocket(kSocketPath));
}

// --- Accepting ---------------------------------------------------------------------

// The pauses of the accept-error lines in `err`; a line of another form is
// returned whole, in angle brackets.
Lines acceptPauses(const std::string& err) {
  // Matches a line with date, time, the accept error for too many open files and the pause,
  // capturing the pause, e.g. "5ms"; the pauses end at "1s".
  static const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: .*too many open files; retrying in (\d+ms|1s))");
  Lines out;
  for (const std::string& l : linesOf(err)) {
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? m[1].str() : "<" + l + ">");
  }
  return out;
}

// Every client is kept open for as long as the vector lives; one that could not connect is kept
// too, and the caller checks connected().
std::vector<Client> holdConnections(int count) {
  std::vector<Client> held;
  for (int i = 0; i < count; ++i) held.push_back(Client::connectTo(kSocketPath));
  return held;
}

// Sixteen descriptors run out while thirty-two clients wait in the listen queue, so accept fails
// again and again; the pauses run 5, 10, 20, 40, 80 ms, and after one successful accept they start
// from 5ms again.
TEST_F(ServiceBinaryTest, AcceptOutOfDescriptorsIsRetriedWithDoublingPausesFrom5msAfterEachSuccess) {
  // So few descriptors that the held connections use them all up.
  Service svc(binary(), {.maxFiles = 16});
  ASSERT_TRUE(svc.waitServing());
  // The descriptor count is taken once it has stopped changing, as the baseline the service must
  // return to.
  const size_t idle = settled([&] { return descriptorCount(svc.pid()); });

  std::vector<Client> held = holdConnections(32);
  ASSERT_TRUE(std::all_of(held.begin(), held.end(), [](const Client& c) { return c.connected(); }));
  ASSERT_TRUE(svc.waitErr([](const std::string& e) { return linesOf(e).size() >= 5; })) << svc.err();
  Lines first = acceptPauses(svc.err());
  // waitErr has already seen at least five lines, so resize only drops the later ones.
  first.resize(5);
  EXPECT_EQ(first, (Lines{"5ms", "10ms", "20ms", "40ms", "80ms"})) << svc.err();

  held.clear();
  // Once the held clients close, descriptors free up and this request is accepted and served,
  // which resets the pauses.
  Answer served = ask(kSocketPath, "GET", "/Plugin.Activate");
  EXPECT_EQ(served.body, kActivationBody) << served;
  // Every closed connection is given up, so no descriptor comes free while
  // the next ones are held.
  ASSERT_TRUE(eventually([&] { return descriptorCount(svc.pid()) <= idle; }));

  const size_t seen = svc.err().size();
  held = holdConnections(32);
  // Only stderr written after `seen` is examined, so the first series cannot satisfy the wait.
  ASSERT_TRUE(svc.waitErr([seen](const std::string& e) { return linesOf(e.substr(seen)).size() >= 2; }))
      << svc.err();
  Lines again = acceptPauses(svc.err().substr(seen));
  again.resize(2);
  EXPECT_EQ(again, (Lines{"5ms", "10ms"})) << svc.err();

  held.clear();
  // Running out of descriptors never ends the service.
  EXPECT_TRUE(svc.running());
}

// --- HTTP on a connection ------------------------------------------------------------

// An activation request whose head (request line, header lines and the blank
// line) is exactly `size` bytes.
std::string activationHeadOfSize(size_t size) {
  // The fixed parts take 75 bytes: 31 for the request line, 14 for Host, 21 for the length and
  // blank line, and 9 for "X-Pad: " and its line end; so `size` must be at least 75, and
  // kHeadLimit gives 1052597 padding bytes.
  std::string head = "GET /Plugin.Activate HTTP/1.1\r\nHost: plugin\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  head += "X-Pad: " + std::string(size - head.size() - end.size() - 9, 'a') + "\r\n";
  return head + end;
}

class ServiceHeadSizeTest : public ServiceBinaryTest, public ::testing::WithParamInterface<size_t> {};

// Names the cases Head1052672, Head1052673 and Head2105344.
INSTANTIATE_TEST_SUITE_P(Sizes, ServiceHeadSizeTest, ::testing::Values(kHeadLimit, kHeadLimit + 1, 2 * kHeadLimit),
                         [](const auto& info) { return "Head" + std::to_string(info.param); });

// A head up to the limit is answered; a longer one gets 413 and the connection closes; either way
// the service goes on serving new connections.
TEST_P(ServiceHeadSizeTest, HeadUpToTheLimitIsServedAndALongerOneGets413AndClose) {
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  const std::string head = activationHeadOfSize(GetParam());
  ASSERT_EQ(head.size(), GetParam());

  Client c = Client::connectTo(kSocketPath);
  ASSERT_TRUE(c.connected());
  // The service stops reading part-way through a head that is too long.
  std::thread writer([&c, &head] { c.send(head); });
  if (GetParam() <= kHeadLimit) {
    Answer a = c.readAnswer();
    EXPECT_EQ(a.status(), 200) << a;
    EXPECT_EQ(a.body, kActivationBody);
  } else {
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(&closed), kTooLarge);
    EXPECT_TRUE(closed);
  }
  // Shutting the connection down lets a blocked send fail, so the writer thread can be joined.
  c.shutdown();
  writer.join();
  EXPECT_EQ(ask(kSocketPath, "GET", "/Plugin.Activate").body, kActivationBody);
}

class ServiceBadRequestTest : public ServiceBinaryTest, public ::testing::WithParamInterface<const char*> {};

// A line that is not a request, an unsupported version, a header line without a colon, and a
// length that is not a number.
INSTANTIATE_TEST_SUITE_P(Requests, ServiceBadRequestTest,
                         ::testing::Values("GARBAGE\r\n\r\n", "GET /Plugin.Activate HTTP/2.0\r\n\r\n",
                                           "GET /Plugin.Activate HTTP/1.1\r\nno colon here\r\n\r\n",
                                           "POST /VolumeDriver.List HTTP/1.1\r\nContent-Length: x\r\n\r\n"));

// Each gets the exact 400 bytes and a close, and the service still answers a new connection.
TEST_P(ServiceBadRequestTest, Gets400AndTheConnectionCloses) {
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  Client c = Client::connectTo(kSocketPath);
  ASSERT_TRUE(c.send(GetParam()));
  bool closed = false;
  EXPECT_EQ(c.readUntilClose(&closed), kBadRequest);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ask(kSocketPath, "GET", "/Plugin.Activate").body, kActivationBody);
}

// The answer then goes to a connection that the client has closed.
TEST_F(ServiceBinaryTest, ClientGoneWhileItsRequestRunsDoesNotEndTheService) {
  sim.addDiskGroup("dockerdg");
  // The first qzprint run for dockerdg hangs until it is released, and only that once.
  sim.fault(simtest::Fault("qzprint").when({"-g", "dockerdg"}).hang().once());
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  {
    Client gone = Client::connectTo(kSocketPath);
    ASSERT_TRUE(gone.send(httpRequest("POST", "/VolumeDriver.List", "{}")));
    // Leaving this block closes the connection while the request is still waiting on qzprint.
    sim.waitHanging("qzprint");
  }
  // The thread count is taken while the request still runs, so a drop after release shows its
  // thread ended.
  const size_t threads = threadCount(svc.pid());
  sim.release("qzprint");
  // The request's thread ends once it has found no one to take the answer.
  EXPECT_TRUE(eventually([&] { return threadCount(svc.pid()) < threads; }));

  EXPECT_EQ(ask(kSocketPath, "POST", "/Plugin.Activate").body, kActivationBody);
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(svc.err(), "");
}

// Ten clients send a List and close at once, as each Client is destroyed at the end of its turn in
// the loop.
TEST_F(ServiceBinaryTest, ClientsThatCloseRightAfterAskingDoNotEndTheService) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  sim.clearJournal();
  const size_t threads = threadCount(svc.pid());

  constexpr int kClients = 10;
  for (int i = 0; i < kClients; ++i) {
    Client c = Client::connectTo(kSocketPath);
    ASSERT_TRUE(c.send(httpRequest("POST", "/VolumeDriver.List", "{}")));
  }
  // Each list runs the disk-group listing, the record listing and one
  // listing of vol1.
  EXPECT_TRUE(eventually([&] { return sim.journal("qzprint").size() >= 3 * kClients; }));
  // Every request's thread ends once it has found its client gone.
  EXPECT_TRUE(eventually([&] { return threadCount(svc.pid()) <= threads; }));

  Answer a = ask(kSocketPath, "POST", "/VolumeDriver.List", "{}");
  EXPECT_EQ(a.body, kVol1List) << a;
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(svc.err(), "");
}

// The first List waits on the hanging qzprint while a second connection keeps being served.
TEST_F(ServiceBinaryTest, TwoClientsHoldingConnectionsAreServedAtTheSameTime) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  sim.fault(simtest::Fault("qzprint").when({"-g", "dockerdg"}).hang().once());
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());

  Client first = Client::connectTo(kSocketPath);
  ASSERT_TRUE(first.send(httpRequest("POST", "/VolumeDriver.List", "{}")));
  sim.waitHanging("qzprint");

  // While the first client's list waits, the second is served, twice.
  Client second = Client::connectTo(kSocketPath);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(second.send(httpRequest("POST", "/Plugin.Activate", "")));
    Answer a = second.readAnswer();
    EXPECT_EQ(a.body, kActivationBody) << a;
  }
  // A zero timeout checks that no answer has arrived yet, without waiting.
  EXPECT_FALSE(first.readable(milliseconds(0)));

  sim.release("qzprint");
  Answer list = first.readAnswer();
  EXPECT_EQ(list.status(), 200) << list;
  EXPECT_EQ(list.body, kVol1List);

  // Both connections stay open.
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(c->send(httpRequest("GET", "/Plugin.Activate", "")));
    EXPECT_EQ(c->readAnswer().body, kActivationBody);
  }
}

// --- Routes end to end -----------------------------------------------------------------

void expectAnswer(const Answer& a, int status, const std::string& type, const std::string& body) {
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.status(), status) << a;
  EXPECT_EQ(a.header("Content-Type"), type) << a;
  EXPECT_EQ(a.body, body) << a;
}

// Runs Create, Mount, Path, Get, List, Capabilities, Unmount and Remove in order on one kept-alive
// connection, checking the simulated storage after each step that changes it.
TEST_F(ServiceBinaryTest, VolumeRoutesCarryAVolumeThroughItsLifeOnOneConnection) {
  sim.addDiskGroup("dockerdg");
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  Client c = Client::connectTo(kSocketPath);
  // If the request cannot be sent, an Answer carrying "cannot send" is returned so expectAnswer
  // fails instead of waiting to read.
  auto post = [&c](const std::string& target, const std::string& body) {
    if (!c.send(httpRequest("POST", target, body))) return Answer{"cannot send", "", {}, ""};
    return c.readAnswer();
  };
  const std::string vol1 = R"({"Name":"vol1"})";
  const std::string dir = "/dockerfs/vol1_dockerdg";
  const std::string atDir =
      "{\"Mountpoint\":\"" + dir + "\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n";

  expectAnswer(post("/VolumeDriver.Create", vol1), 200, kProtocolType, kEmptyAnswer);
  EXPECT_TRUE(sim.volume("dockerdg", "vol1"));
  // A second Create of the same name succeeds with the same empty answer.
  expectAnswer(post("/VolumeDriver.Create", vol1), 200, kProtocolType, kEmptyAnswer);

  expectAnswer(post("/VolumeDriver.Mount", vol1), 200, kProtocolType, atDir);
  EXPECT_TRUE(simtest::isMountPoint(dir));
  expectAnswer(post("/VolumeDriver.Path", vol1), 200, kProtocolType, atDir);
  expectAnswer(post("/VolumeDriver.Get", vol1), 200, kProtocolType,
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":{\"Name\":\"vol1\",\"Mountpoint\":\"" +
                   dir + "\"},\"Capabilities\":{\"Scope\":\"\"}}\n");
  expectAnswer(post("/VolumeDriver.List", "{}"), 200, kProtocolType, kVol1List);
  expectAnswer(post("/VolumeDriver.Capabilities", "{}"), 200, kProtocolType,
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":"
               "\"local\"}}\n");

  expectAnswer(post("/VolumeDriver.Unmount", vol1), 200, kProtocolType, kEmptyAnswer);
  EXPECT_FALSE(simtest::isMountPoint(dir));
  expectAnswer(post("/VolumeDriver.Remove", vol1), 200, kProtocolType, kEmptyAnswer);
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));

  // Once removed, Path answers 500 with the reason in Err.
  expectAnswer(post("/VolumeDriver.Path", vol1), 500, kProtocolType,
               "{\"Mountpoint\":\"\",\"Err\":\"Volume vol1 doesn't exist\",\"Volumes\":null,\"Volume\":null,"
               "\"Capabilities\":{\"Scope\":\"\"}}\n");
  expectAnswer(post("/VolumeDriver.List", "{}"), 200, kProtocolType, kEmptyAnswer);
}

// A disk group made with `shared` gives "global" as the scope instead of "local".
TEST_F(ServiceBinaryTest, SharedDiskGroupGivesGlobalCapabilities) {
  sim.addDiskGroup("dockerdg", {.shared = true});
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  expectAnswer(ask(kSocketPath, "POST", "/VolumeDriver.Capabilities", "{}"), 200, kProtocolType,
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":"
               "\"global\"}}\n");
}

// One request and a name for its test; PrintTo shows the method and target.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

std::string routeCaseName(const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; }

class ServiceActivationRouteTest : public ServiceBinaryTest, public ::testing::WithParamInterface<RouteCase> {};

// The activation route ignores the method and any body, even one that is not JSON.
INSTANTIATE_TEST_SUITE_P(Requests, ServiceActivationRouteTest,
                         ::testing::Values(RouteCase{"PostWithoutBody", "POST", "/Plugin.Activate", ""},
                                           RouteCase{"PostWithBody", "POST", "/Plugin.Activate", "{\"x\": 1}"},
                                           RouteCase{"PostWithNonJsonBody", "POST", "/Plugin.Activate", "{"},
                                           RouteCase{"Get", "GET", "/Plugin.Activate", ""}),
                         routeCaseName);

TEST_P(ServiceActivationRouteTest, AnswersTheActivationBody) {
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  const RouteCase& c = GetParam();
  expectAnswer(ask(kSocketPath, c.method, c.target, c.body), 200, kProtocolType, kActivationBody);
}

class ServiceNotFoundTest : public ServiceBinaryTest, public ::testing::WithParamInterface<RouteCase> {};

// Routes match exactly: case, a trailing slash and a longer name all miss, as does the root.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceNotFoundTest,
    ::testing::Values(RouteCase{"LowerCase", "POST", "/VolumeDriver.create", "{\"Name\":\"vol9\"}"},
                      RouteCase{"TrailingSlash", "POST", "/VolumeDriver.Create/", "{\"Name\":\"vol9\"}"},
                      RouteCase{"LongerName", "POST", "/VolumeDriver.Create.x", "{\"Name\":\"vol9\"}"},
                      RouteCase{"Root", "GET", "/", ""}),
    routeCaseName);

// The journal stays empty, so no storage command was run.
TEST_P(ServiceNotFoundTest, Gets404AndRunsNothing) {
  sim.addDiskGroup("dockerdg");
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  sim.clearJournal();
  const RouteCase& c = GetParam();
  expectAnswer(ask(kSocketPath, c.method, c.target, c.body), 404, kPlainType, "404 page not found\n");
  EXPECT_TRUE(sim.journal().empty());
}

struct RedirectCase {
  const char* name;
  const char* target;
  const char* location;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.target; }

class ServiceRedirectTest : public ServiceBinaryTest, public ::testing::WithParamInterface<RedirectCase> {};

// The redirect goes to the cleaned path and keeps the query.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceRedirectTest,
    ::testing::Values(RedirectCase{"DoubleSlash", "//VolumeDriver.Create", "/VolumeDriver.Create"},
                      RedirectCase{"DotDot", "/x/../VolumeDriver.Create", "/VolumeDriver.Create"},
                      RedirectCase{"DotWithQuery", "/./VolumeDriver.Create?force=1", "/VolumeDriver.Create?force=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The redirect is sent without running the route, so nothing runs and vol9 is not created.
TEST_P(ServiceRedirectTest, Gets301ToTheCleanPathAndCreatesNothing) {
  sim.addDiskGroup("dockerdg");
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  sim.clearJournal();
  Answer a = ask(kSocketPath, "POST", GetParam().target, R"({"Name":"vol9"})");
  EXPECT_EQ(a.status(), 301) << a;
  EXPECT_EQ(a.header("Location"), GetParam().location) << a;
  EXPECT_TRUE(sim.journal().empty());
  EXPECT_FALSE(sim.volume("dockerdg", "vol9"));
}

class ServiceUndecodableBodyTest : public ServiceBinaryTest, public ::testing::WithParamInterface<RouteCase> {};

// A missing body, a GET without one, a Name that is a number and a body that is not an object all
// fail to decode.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServiceUndecodableBodyTest,
    ::testing::Values(RouteCase{"EmptyMount", "POST", "/VolumeDriver.Mount", ""},
                      RouteCase{"ListWithoutBody", "GET", "/VolumeDriver.List", ""},
                      RouteCase{"NameNotText", "POST", "/VolumeDriver.Create", "{\"Name\":5}"},
                      RouteCase{"NotAnObject", "POST", "/VolumeDriver.Create", "\"vol9\""}),
    routeCaseName);

// The message is plain text of at least two bytes ending in a line feed, and nothing is run or
// created.
TEST_P(ServiceUndecodableBodyTest, Gets400WithAPlainTextMessageAndRunsNothing) {
  sim.addDiskGroup("dockerdg");
  Service svc(binary());
  ASSERT_TRUE(svc.waitServing());
  sim.clearJournal();
  const RouteCase& c = GetParam();
  Answer a = ask(kSocketPath, c.method, c.target, c.body);
  EXPECT_EQ(a.status(), 400) << a;
  EXPECT_EQ(a.header("Content-Type"), kPlainType) << a;
  ASSERT_GE(a.body.size(), 2u) << a;
  EXPECT_EQ(a.body.back(), '\n');
  EXPECT_TRUE(sim.journal().empty());
  EXPECT_FALSE(sim.volume("dockerdg", "vol9"));
}

}  // namespace
}  // namespace servicetest
