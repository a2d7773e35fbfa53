// UnmountVolume against the simulated stack: the local unmount (umount run
// directly), the cluster unmount, and the guard on the mount directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "tests/system/volume_ops_fixture.h"

namespace voltest {
namespace {

using korvalent::Error;
using simtest::Fault;

// The mount directory of volume vol1 in disk group dockerdg when no defaults file is in place,
// i.e. the default mount point followed by "<volume>_<disk group>"; the shell-character test below
// builds the same shape from its own prefix.
const char kDir[] = "/dockerfs/vol1_dockerdg";

class UnmountVolumeTest : public VolumeOpsTest {
 protected:
  // The base fixture has already added disk group dockerdg, so only the volume is added here; a
  // skipped harness returns first and leaves the simulated stack untouched.
  void SetUp() override {
    VolumeOpsTest::SetUp();
    if (IsSkipped()) return;
    sim.addVolume("dockerdg", "vol1");
  }

  // Mounts and then clears the journal and the capture, so each test sees only the runs and
  // records of the unmount that follows.
  void mount(const std::string& name = "vol1") {
    korvalent::PathResult r = korvalent::MountVolume(name);
    ASSERT_FALSE(r.err) << r.err.text();
    clearAll();
  }

  // "MountVolume:" is kept because a failed cluster unmount logs under that prefix, as
  // ClusterUnmountFailsAtInfoLevel expects.
  std::vector<Record> ownRecords() { return recordsOf({"UnmountVolume:", "MountVolume:", "Share UMount:"}); }
};

TEST_F(UnmountVolumeTest, LocalUnmount) {
  mount();
  Error err = korvalent::UnmountVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(simtest::isMountPoint(kDir));
  // The directory stays for the next mount.
  EXPECT_TRUE(isDirectory(kDir));
  // umount is the system's own: only the registry query reaches the stack.
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", kDir}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "UnmountVolume: Unmount volume request for vol1"},
                              {Level::kInfo, "UnmountVolume: Successfully executed umount for volume vol1"},
                          }));
  // The registry query's "not shared" error is logged even when the unmount succeeds; it is the
  // answer that sends the unmount down the local path.
  EXPECT_TRUE(hasRecord(Level::kError, "sharedMount: mount point /dockerfs/vol1_dockerdg is not shared"));

  // A later mount uses the directory without making it again.
  clearAll();
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  // No makeDir records means the directory left behind by the unmount was reused as it was.
  EXPECT_TRUE(recordsOf({"makeDir:"}).empty());
  EXPECT_TRUE(simtest::isMountPoint(kDir));
}

TEST_F(UnmountVolumeTest, LocalUnmountNeedsNoShell) {
  mount();
  // Without a search path no shell can be found: the registry query fails
  // (so the mount counts as local) and umount still runs.
  const char* path = getenv("PATH");
  const std::string saved = path ? path : "";
  // An empty PATH stops the shell itself from being found, unlike NoShell's empty directory.
  setenv("PATH", "", 1);
  Error err = korvalent::UnmountVolume("vol1");
  // PATH is restored before any assertion, so a failing ASSERT can't leave it empty for the tests
  // that follow.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(simtest::isMountPoint(kDir));
  // Even the registry query is missing from the journal, because its shell never started.
  EXPECT_TRUE(runs().empty());
}

TEST_F(UnmountVolumeTest, DirectoryWithShellCharactersIsOneArgument) {
  const std::string prefix = "/dockerfs/a b'c;$(id)`id` &|\\x";
  // The mount point prefix comes from the defaults file, so the directory holds blanks, quotes,
  // "$", ";", "`", "&", "|" and a backslash.
  setDefaults("mountpoint=" + prefix + "\n");
  const std::string dir = prefix + "/vol1_dockerdg";
  mount();
  ASSERT_TRUE(simtest::isMountPoint(dir));
  Error err = korvalent::UnmountVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(simtest::isMountPoint(dir));
  EXPECT_TRUE(isDirectory(dir));
  // The whole directory reaches the registry query as one argument, so nothing in it was split or
  // run by the shell.
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", dir}}));
}

// None of the four states leaves a mount point at kDir, and each must fail with the same text, run
// no tool and change nothing at the path.
TEST_F(UnmountVolumeTest, GuardFailures) {
  enum Found { kUnmountedAlready, kNothing, kUnmountedDirectory, kPlainFile };
  const std::string text = "Error occurred while accessing the mountpoint /dockerfs/vol1_dockerdg";
  for (Found found : {kUnmountedAlready, kNothing, kUnmountedDirectory, kPlainFile}) {
    SCOPED_TRACE(found);
    // The reset also drops the disk group and the volume, so both are added again for each case.
    sim.reset();
    sim.addDiskGroup("dockerdg");
    sim.addVolume("dockerdg", "vol1");
    switch (found) {
      case kUnmountedAlready:
        mount();
        // A real mount and unmount leave an unmounted directory, which is a different starting
        // point from kUnmountedDirectory's fresh mkdir.
        ASSERT_FALSE(korvalent::UnmountVolume("vol1"));
        break;
      case kNothing:
        break;
      case kUnmountedDirectory:
        ASSERT_EQ(mkdir(kDir, 0700), 0);
        break;
      case kPlainFile:
        simtest::writeFile(kDir, "file\n");
        break;
    }
    struct stat before {};
    // Mode and inode are kept so the checks after the call can tell whether anything at the path
    // was replaced.
    const bool existed = lstat(kDir, &before) == 0;
    clearAll();
    Error err = korvalent::UnmountVolume("vol1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), text);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(ownRecords(), (std::vector<Record>{
                                {Level::kDebug, "UnmountVolume: Unmount volume request for vol1"},
                                {Level::kError, "UnmountVolume: " + text},
                            }));
    // Whatever was at the path stays as it was; nothing is made.
    struct stat after {};
    ASSERT_EQ(lstat(kDir, &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(simtest::isMountPoint(kDir));
    }
    if (found == kPlainFile) {
      EXPECT_EQ(simtest::readFile(kDir), "file\n");
    }
  }
}

TEST_F(UnmountVolumeTest, LocalUnmountFailsWhileBusy) {
  mount();
  // Holding a file open on the mounted volume makes umount fail as busy; the descriptor is closed
  // only after the call.
  int fd = open((std::string(kDir) + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Error err = korvalent::UnmountVolume("vol1");
  close(fd);
  ASSERT_TRUE(err);
  const std::string prefix = "Error occurred while unmounting volume vol1\nInternal error: umount: ";
  EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
  EXPECT_NE(err.text().find("busy"), std::string::npos) << err.text();
  // The trailing newline of umount's error output is trimmed from the returned text.
  EXPECT_NE(err.text().back(), '\n');
  // Only the log adds umount's exit status 32; the returned error leaves it out.
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "UnmountVolume: " + err.text() + ", exit status 32"}));
  EXPECT_TRUE(simtest::isMountPoint(kDir));
}

TEST_F(UnmountVolumeTest, ClusterUnmount) {
  // The registration makes the registry query report the directory as shared, so the cluster tool
  // runs after the query.
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  mount();
  Error err = korvalent::UnmountVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(simtest::isMountPoint(kDir));
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", kDir}, {"kytumount", kDir}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "UnmountVolume: Unmount volume request for vol1"},
                              {Level::kDebug, "Share UMount: cmd = /opt/MOLQ/bin/kytumount '/dockerfs/vol1_dockerdg'"},
                              {Level::kInfo, "UnmountVolume: Successfully executed umount for volume vol1"},
                          }));
}

TEST_F(UnmountVolumeTest, ClusterUnmountFailsAtInfoLevel) {
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  mount();
  sim.fault(Fault("kytumount").stderrText("cluster busy\n").exitWith(2));
  Error err = korvalent::UnmountVolume("vol1");
  ASSERT_TRUE(err);
  // The returned error carries only the exit status; the tool's error output "cluster busy" is not
  // part of it.
  EXPECT_EQ(err.text(), "exit status 2");
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "UnmountVolume: Unmount volume request for vol1"},
                              {Level::kDebug, "Share UMount: cmd = /opt/MOLQ/bin/kytumount '/dockerfs/vol1_dockerdg'"},
                              {Level::kInfo, "MountVolume: Could not share unmount vol1"},
                          }));
  EXPECT_TRUE(simtest::isMountPoint(kDir));
  EXPECT_TRUE(isDirectory(kDir));
}

}  // namespace
}  // namespace voltest
