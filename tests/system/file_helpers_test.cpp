// The local file-system helpers where they meet mounts: mount points in
// use, read-only file systems and the mount-point tool itself. Mounts are
// made under /dockerfs, a private tmpfs of the harness.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/system/storage_test_support.h"

namespace storagetest {
namespace {

using korvalent::Error;

// A mount that is taken away again when the test step ends.
class Mounted {
 public:
  // Mounts on construction and throws with the errno text, so a failed mount stops the test step
  // with its reason.
  Mounted(const std::string& source, const std::string& target, const char* type, unsigned long flags)
      : target_(target) {
    if (::mount(source.c_str(), target.c_str(), type, flags, nullptr) != 0) {
      throw std::runtime_error("mount " + target + ": " + strerror(errno));
    }
  }
  // MNT_DETACH takes the mount off lazily, so the unmount does not fail on a busy mount; its
  // result is ignored.
  ~Mounted() { ::umount2(target_.c_str(), MNT_DETACH); }
  // Copies are deleted so that a mount is unmounted by exactly one object.
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string target_;
};

// Moves "/usr/bin/mountpoint" aside while it lives.
class MountpointAbsent {
 public:
  MountpointAbsent() {
    // Throws if the tool can't be moved aside, so a test never runs with the tool still in place
    // by mistake.
    if (::rename(kTool, kAside) != 0) throw std::runtime_error(std::string("rename: ") + strerror(errno));
  }
  // Renames the tool back; the result is ignored.
  ~MountpointAbsent() { ::rename(kAside, kTool); }
  MountpointAbsent(const MountpointAbsent&) = delete;
  MountpointAbsent& operator=(const MountpointAbsent&) = delete;

 private:
  static constexpr char kTool[] = "/usr/bin/mountpoint";
  static constexpr char kAside[] = "/usr/bin/mountpoint.aside";
};

void makeDirectory(const std::string& path) {
  // Mode 0755. This throws if the directory already exists, so each test must start from a
  // /dockerfs without it.
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path + ": " + strerror(errno));
}

class FileHelpersSystemTest : public StorageTest {};

// --- isMountPoint ----------------------------------------------------------------

TEST_F(FileHelpersSystemTest, IsMountPointOfMountedDirectories) {
  // Run without a shell, an odd name reaches the tool unchanged.
  for (const std::string& dir : std::vector<std::string>{"/dockerfs/mnt", "/dockerfs/" + kOddName}) {
    SCOPED_TRACE(dir);
    makeDirectory(dir);
    Mounted m("qzsim-test", dir, "tmpfs", 0);
    // Cleared after mounting, so only the records of isMountPoint itself are compared.
    capture.clear();

    // A mount point gives an empty Error and no log record at all.
    EXPECT_EQ(korvalent::isMountPoint(dir), Error());

    EXPECT_EQ(capture.records(), Records{});
  }
}

TEST_F(FileHelpersSystemTest, IsMountPointOfOtherPaths) {
  makeDirectory("/dockerfs/plain");
  makeDirectory("/dockerfs/" + kOddName);
  simtest::writeFile("/dockerfs/file", "x");
  const struct Case {
    std::string dir;
    std::string processError;
    std::string output;
  } cases[] = {
      {"/dockerfs/plain", "exit status 32", "/dockerfs/plain is not a mountpoint\n"},
      {"/dockerfs/" + kOddName, "exit status 32", "/dockerfs/" + kOddName + " is not a mountpoint\n"},
      {"/dockerfs/file", "exit status 32", "/dockerfs/file is not a mountpoint\n"},
      {"/dockerfs/missing", "exit status 1", "mountpoint: /dockerfs/missing: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    capture.clear();

    EXPECT_EQ(korvalent::isMountPoint(c.dir), Error::Of(c.dir + " is not a mountpoint"));

    // Two info records: first the process error, then the tool's output, which keeps its line
    // feed.
    EXPECT_EQ(capture.records(), (Records{info("isMountPoint: " + c.dir + " is not a mountpoint, " + c.processError),
                                          info("isMountPoint: Internal error for mountpoint: " + c.output)}));
  }
}

TEST_F(FileHelpersSystemTest, IsMountPointWithoutTheTool) {
  makeDirectory("/dockerfs/mnt");
  Mounted m("qzsim-test", "/dockerfs/mnt", "tmpfs", 0);
  Error got;
  std::string processError;
  {
    MountpointAbsent absent;
    // Runs the missing tool first to learn the error text the system gives for it, instead of
    // writing that text into the test.
    processError = korvalent::runProgram("/usr/bin/mountpoint", {"/dockerfs/mnt"}).err.text();
    capture.clear();
    // The call stays inside the block, so the tool is renamed back before any assertion can fail.
    got = korvalent::isMountPoint("/dockerfs/mnt");
  }

  // A mount point all the same, but nothing could say so.
  EXPECT_EQ(got, Error::Of("/dockerfs/mnt is not a mountpoint"));
  EXPECT_FALSE(processError.empty());
  // With no tool, the output part of the second record is empty.
  EXPECT_EQ(capture.records(), (Records{info("isMountPoint: /dockerfs/mnt is not a mountpoint, " + processError),
                                        info("isMountPoint: Internal error for mountpoint: ")}));
}

// --- removeDir, makeDir and fileStat at mounts -------------------------------------

TEST_F(FileHelpersSystemTest, RemoveDirOfMountedDirectoryLeavesIt) {
  makeDirectory("/dockerfs/mnt");
  Mounted m("qzsim-test", "/dockerfs/mnt", "tmpfs", 0);
  capture.clear();

  // removeDir returns an empty Error even though the removal failed; the failure only shows as an
  // error record, and the mount stays in place.
  EXPECT_EQ(korvalent::removeDir("/dockerfs/mnt"), Error());

  EXPECT_TRUE(simtest::isMountPoint("/dockerfs/mnt"));
  EXPECT_EQ(capture.records(), Records{error("removeDir: Error removing directory /dockerfs/mnt: remove "
                                             "/dockerfs/mnt: device or resource busy")});
}

TEST_F(FileHelpersSystemTest, RemoveDirOfMountedFileReportsTheFileRemoval) {
  // Removing it as a file says "busy"; as a directory, "not a directory".
  // The first is the one that tells.
  simtest::writeFile("/dockerfs/source", "x");
  simtest::writeFile("/dockerfs/target", "y");
  // A bind mount of one file over another: reading target then gives source's content "x".
  Mounted m("/dockerfs/source", "/dockerfs/target", nullptr, MS_BIND);
  capture.clear();

  EXPECT_EQ(korvalent::removeDir("/dockerfs/target"), Error());

  EXPECT_EQ(simtest::readFile("/dockerfs/target"), "x");
  EXPECT_EQ(capture.records(), Records{error("removeDir: Error removing directory /dockerfs/target: remove "
                                             "/dockerfs/target: device or resource busy")});
}

TEST_F(FileHelpersSystemTest, ReadOnlyFileSystem) {
  makeDirectory("/dockerfs/ro");
  Mounted m("qzsim-test", "/dockerfs/ro", "tmpfs", 0);
  makeDirectory("/dockerfs/ro/empty");
  // The tmpfs is remounted read-only only after "empty" has been made inside it.
  ASSERT_EQ(::mount(nullptr, "/dockerfs/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  capture.clear();

  // makeDir makes the missing parent first, and the error names that first failing step,
  // /dockerfs/ro/new, not the full path.
  EXPECT_EQ(korvalent::makeDir("/dockerfs/ro/new/vol1_dockerdg", 0700),
            Error::Of("Error creating directory /dockerfs/ro/new/vol1_dockerdg mkdir /dockerfs/ro/new: read-only "
                      "file system"));
  // As above, removeDir's failure shows only in the log, as "read-only file system".
  EXPECT_EQ(korvalent::removeDir("/dockerfs/ro/empty"), Error());
  // What is there already is there, read-only or not.
  EXPECT_EQ(korvalent::makeDir("/dockerfs/ro/empty", 0700), Error());

  EXPECT_TRUE(simtest::pathExists("/dockerfs/ro/empty"));
  EXPECT_FALSE(simtest::pathExists("/dockerfs/ro/new"));
  EXPECT_EQ(capture.records(),
            (Records{error("makeDir: Error creating directory /dockerfs/ro/new/vol1_dockerdg mkdir /dockerfs/ro/new: "
                           "read-only file system"),
                     error("removeDir: Error removing directory /dockerfs/ro/empty: remove /dockerfs/ro/empty: "
                           "read-only file system"),
                     info("makeDir: Successfully created directory /dockerfs/ro/empty")}));
}

TEST_F(FileHelpersSystemTest, FileStatOfMountPoint) {
  makeDirectory("/dockerfs/mnt");
  Mounted m("qzsim-test", "/dockerfs/mnt", "tmpfs", 0);
  capture.clear();

  // The stat reads the root of the mounted tmpfs, which is a directory.
  korvalent::StatResult r = korvalent::fileStat("/dockerfs/mnt");

  EXPECT_EQ(r.err, Error());
  ASSERT_TRUE(r.info.has_value());
  EXPECT_TRUE(r.info->isDir());
  EXPECT_EQ(capture.records(), Records{info("fileStat: Path exists /dockerfs/mnt")});
}

}  // namespace
}  // namespace storagetest
