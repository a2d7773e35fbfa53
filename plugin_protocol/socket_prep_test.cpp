/*
 * Tests makeDirAll and prepareSocket inside a fresh temporary directory, checking the resulting
 * file types, modes, owners and groups, the debug and warning records logged, and that the
 * caller's file creation mask is back in place afterwards. Each failing case also checks that no
 * socket file is left behind. Cases that give the socket to uid 0 skip themselves unless run as
 * root. The fixture writes a small group file that every prepareSocket case reads in place of the
 * system one.
 */
#include <grp.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture.h"
#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using namespace plugin_protocol::testing;

// Sets a file creation mask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat looks at a symlink itself rather than its target; when the path is missing, the zeroed
// stat makes every mode, type and owner check fail instead of reading garbage.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(MakeDirAll, MakesParentsWithModeLessTheMask) {
  TempDir dir;
  // Mode 0755 less mask 027 gives 0750, and that must hold for the parents made on the way down,
  // not only for the last directory.
  UmaskGuard mask(027);
  ASSERT_FALSE(makeDirAll(dir / "a/b/c", 0755));
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st = statOf(dir / p);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
}

TEST(MakeDirAll, ExistingDirectoryIsFineAndKeepsItsMode) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_FALSE(makeDirAll(dir / "d", 0755));
  // A trailing slash names the same directory, so the stat at the start finds it and nothing is
  // created or changed.
  EXPECT_FALSE(makeDirAll(dir / "d/", 0755));
  EXPECT_EQ(statOf(dir / "d").st_mode & 07777, 0700u);
}

TEST(MakeDirAll, FileInTheWayFails) {
  TempDir dir;
  writeFile(dir / "f", "x");
  // The error names "f" rather than the full path: the recursion into the parent stats "f", finds
  // a regular file and fails with ENOTDIR before any mkdir runs.
  base::Error err = makeDirAll(dir / "f/plugins", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + (dir / "f") + ": not a directory");

  err = makeDirAll(dir / "f", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + (dir / "f") + ": not a directory");
}

class PrepareSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three records: docker maps to 4242 and root to 0, so the expected gid shows which record was
    // used.
    writeFile(groupFile(), "daemon:x:1:\nroot:x:0:\ndocker:x:4242:\n");
  }
  std::string groupFile() const { return dir_ / "group"; }
  std::string socketPath() const { return dir_ / "tarnwel.sock"; }

  TempDir dir_;
};

TEST_F(PrepareSocket, MakesASocketOwnedByRootWithTheGroupAndMode0660) {
  SKIP_UNLESS_ROOT();
  UmaskGuard mask(027);
  tlog::Capture capture;

  Listener got = prepareSocket(socketPath(), "docker", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  ASSERT_GE(got.fd, 0);

  struct stat st = statOf(socketPath());
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);
  // prepareSocket sets the mask to 0777 while it binds; the guard's 027 must be back once it
  // returns.
  EXPECT_EQ(currentUmask(), 027u);
  EXPECT_EQ(capture.records(),
            (std::vector<tlog::CapturedRecord>{{tlog::Level::kDebug, "docker group found. gid: 4242"}}));

  // It listens, and no command would inherit it.
  int client = connectUnix(socketPath());
  EXPECT_GE(client, 0);
  ::close(client);
  // The socket is made with SOCK_CLOEXEC, so a command started by exec never holds the listening
  // descriptor.
  EXPECT_EQ(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(got.fd);
}

TEST_F(PrepareSocket, RootGroupRecordNamesRootAndZero) {
  SKIP_UNLESS_ROOT();
  tlog::Capture capture;
  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(statOf(socketPath()).st_gid, 0u);
  EXPECT_EQ(capture.records(),
            (std::vector<tlog::CapturedRecord>{{tlog::Level::kDebug, "root group found. gid: 0"}}));
  ::close(got.fd);
}

TEST_F(PrepareSocket, UnlistedNumericGroupIsUsedWithAWarning) {
  SKIP_UNLESS_ROOT();
  tlog::Capture capture;
  // "5150" names no record in the group file; the expected log shows the number is used as the
  // gid, with a warning logged before the debug record.
  Listener got = prepareSocket(socketPath(), "5150", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(statOf(socketPath()).st_gid, 5150u);
  EXPECT_EQ(capture.records(), (std::vector<tlog::CapturedRecord>{
                                   {tlog::Level::kWarning, "Could not find GID 5150"},
                                   {tlog::Level::kDebug, "5150 group found. gid: 5150"},
                               }));
  ::close(got.fd);
}

TEST_F(PrepareSocket, ReplacesAStaleSocket) {
  SKIP_UNLESS_ROOT();
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file and close leaves it behind, so prepareSocket has to unlink it
  // before its own bind can succeed.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // the file stays, as after a killed run

  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  int client = connectUnix(socketPath());
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(got.fd);
}

TEST_F(PrepareSocket, ReplacesAPlainFileAndASymlinkButNotItsTarget) {
  SKIP_UNLESS_ROOT();
  writeFile(socketPath(), "old");
  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_TRUE(S_ISSOCK(statOf(socketPath()).st_mode));
  ::close(got.fd);

  writeFile(dir_ / "target", "keep");
  ::unlink(socketPath().c_str());
  // unlink removes the symlink itself, so the socket takes its place while the regular file it
  // pointed to stays.
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), socketPath().c_str()), 0);
  got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_TRUE(S_ISSOCK(statOf(socketPath()).st_mode));
  EXPECT_TRUE(S_ISREG(statOf(dir_ / "target").st_mode));
  ::close(got.fd);
}

TEST_F(PrepareSocket, DirectoryAtThePathFailsAndIsLeftAlone) {
  UmaskGuard mask(022);
  ASSERT_EQ(::mkdir(socketPath().c_str(), 0700), 0);
  writeFile(socketPath() + "/inside", "x");
  tlog::Capture capture;

  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_TRUE(got.err);
  // unlink refuses a directory with EISDIR, so the failure comes before any socket, group lookup
  // or log record, and the directory with its contents stays.
  EXPECT_EQ(got.err.text(), "remove " + socketPath() + ": is a directory");
  EXPECT_EQ(got.fd, -1);
  EXPECT_TRUE(S_ISDIR(statOf(socketPath()).st_mode));
  EXPECT_TRUE(exists(socketPath() + "/inside"));
  EXPECT_EQ(currentUmask(), 022u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PrepareSocket, EmptyDirectoryAtThePathIsLeftAloneToo) {
  ASSERT_EQ(::mkdir(socketPath().c_str(), 0700), 0);
  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(S_ISDIR(statOf(socketPath()).st_mode));
}

TEST_F(PrepareSocket, GroupNotFoundRemovesTheSocketAndRestoresTheMask) {
  UmaskGuard mask(022);
  writeFile(groupFile(), "daemon:x:1:\n");
  tlog::Capture capture;

  // The group file has no root record; the lookup fails after bind and listen, so dropSocket must
  // close the descriptor and unlink the new file.
  Listener got = prepareSocket(socketPath(), "root", groupFile());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "Group root not found");
  EXPECT_EQ(got.fd, -1);
  EXPECT_FALSE(exists(socketPath()));
  EXPECT_EQ(currentUmask(), 022u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PrepareSocket, UnreadableGroupFileRemovesTheSocket) {
  UmaskGuard mask(022);
  Listener got = prepareSocket(socketPath(), "root", dir_ / "no-group");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "open " + (dir_ / "no-group") + ": no such file or directory");
  EXPECT_FALSE(exists(socketPath()));
  EXPECT_EQ(currentUmask(), 022u);
}

TEST_F(PrepareSocket, PathTooLongForASocketFailsAndRestoresTheMask) {
  UmaskGuard mask(022);
  // The directory plus 120 characters is longer than sun_path can hold, so the length check fails
  // before any socket or file is made.
  std::string path = dir_.path() + "/" + std::string(120, 's');
  Listener got = prepareSocket(path, "root", groupFile());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.text(), "listen unix " + path + ": bind: invalid argument");
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(currentUmask(), 022u);
}

TEST_F(PrepareSocket, NulInThePathFails) {
  // The NUL is found before unlink runs, so even the part of the path before it is never removed.
  std::string path = socketPath() + std::string("\0x", 2);
  Listener got = prepareSocket(path, "root", groupFile());
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.text(), ::testing::EndsWith(": invalid argument"));
  EXPECT_FALSE(exists(socketPath()));
}

// Without the right to change owners, the socket can't get its group: the
// failure removes the socket file again and restores the mask.
TEST_F(PrepareSocket, OwnerThatCantBeSetRemovesTheSocket) {
  SKIP_UNLESS_ROOT();
  std::string report = runInChild([&] {
    // Only the child drops CAP_CHOWN from its effective set, so the test process keeps the
    // capability; chown to uid 0 then fails with EPERM after the socket file already exists.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget failed");
    data[0].effective &= ~(1u << CAP_CHOWN);
    if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset failed");
    ::umask(022);
    Listener got = prepareSocket(socketPath(), "docker", groupFile());
    return got.err.text() + "|" + std::to_string(got.fd) + "|" + (exists(socketPath()) ? "left" : "gone") + "|" +
           std::to_string(currentUmask());
  });
  // 18 is 022 printed in decimal, the mask set in the child before the call.
  EXPECT_EQ(report, "chown " + socketPath() + ": operation not permitted|-1|gone|18");
}

}  // namespace
}  // namespace plugin_protocol::internal
