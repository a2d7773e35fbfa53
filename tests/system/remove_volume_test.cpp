// RemoveVolume against the simulated stack: the removal, the cluster mount
// registration, the mount directory, and what each failure leaves behind.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "tests/system/volume_ops_fixture.h"

namespace voltest {
namespace {

using korvalent::Error;
using simtest::Fault;

// The mount directory of vol1 in dockerdg under the default "/dockerfs" prefix.
const char kDir[] = "/dockerfs/vol1_dockerdg";

class RemoveVolumeTest : public VolumeOpsTest {
 protected:
  // Same pattern as MountVolumeTest: vol1 exists, and clearAll keeps setup runs and records out of
  // each test's expectations.
  void SetUp() override {
    VolumeOpsTest::SetUp();
    if (IsSkipped()) return;
    sim.addVolume("dockerdg", "vol1");
    clearAll();
  }

  // "Remove Mount:" picks up the logged kytmntadm delete command for a registered cluster mount.
  std::vector<Record> ownRecords() { return recordsOf({"RemoveVolume:", "Remove Mount:"}); }
};

// The volume is removed first, and only then is the registry checked. With no registration nothing
// is deleted, and the empty directory is removed last.
TEST_F(RemoveVolumeTest, RemovesTheVolumeAndItsEmptyDirectory) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  Error err = korvalent::RemoveVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_FALSE(simtest::pathExists(kDir));
  EXPECT_EQ(runs(),
            (std::vector<Words>{{"qzedit", "-g", "dockerdg", "-rf", "rm", "vol1"}, {"kytmntadm", "display", kDir}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "RemoveVolume: Remove volume request for vol1"},
                              {Level::kDebug, "RemoveVolume: cmd = /usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol1'"},
                              {Level::kInfo, "RemoveVolume: Successfully removed volume vol1"},
                          }));
  // Even an ordinary removal writes the registry's negative answer.
  EXPECT_TRUE(hasRecord(Level::kError, "sharedMount: mount point /dockerfs/vol1_dockerdg is not shared"));
  EXPECT_TRUE(hasRecord(Level::kInfo, "removeDir: Successfully removed directory /dockerfs/vol1_dockerdg"));
}

// A failing qzedit ends RemoveVolume at once. No registry check runs, so the directory and the
// registration both stay, and vol1 is untouched. The log record adds ", exit status 1".
TEST_F(RemoveVolumeTest, RemovalFailsAndNothingElseIsTouched) {
  const std::string dir = "/dockerfs/nosuch_dockerdg";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  sim.registerClusterMount(dir, "dockerdg", "nosuch");
  Error err = korvalent::RemoveVolume("nosuch");
  ASSERT_TRUE(err);
  const std::string text =
      "Error occurred while removing volume nosuch\nInternal error: qzedit: ERROR: Record nosuch not found in disk "
      "group dockerdg";
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "RemoveVolume: " + text + ", exit status 1"}));
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzedit", "-g", "dockerdg", "-rf", "rm", "nosuch"}}));
  EXPECT_TRUE(isDirectory(dir));
  EXPECT_EQ(sim.state().registrations.count(dir), 1u);
  EXPECT_TRUE(sim.volume("dockerdg", "vol1"));
}

// RemoveVolume removes a mounted volume without unmounting it. The busy directory's removal fails,
// is only logged, and does not become the returned error.
TEST_F(RemoveVolumeTest, MountedVolumeIsNotUnmounted) {
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  clearAll();
  Error err = korvalent::RemoveVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_TRUE(simtest::isMountPoint(kDir));
  EXPECT_TRUE(hasRecord(Level::kError,
                        "removeDir: Error removing directory /dockerfs/vol1_dockerdg: remove /dockerfs/vol1_dockerdg: "
                        "device or resource busy"));
  EXPECT_TRUE(runs("mount.qzfs").empty());
}

// The display step finds the registration, so kytmntadm delete follows and is logged with the path
// single-quoted. The directory is removed after that.
TEST_F(RemoveVolumeTest, ClusterRegistrationIsDeleted) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  sim.registerClusterMount(kDir, "dockerdg", "vol1", "sg1");
  Error err = korvalent::RemoveVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzedit", "-g", "dockerdg", "-rf", "rm", "vol1"},
                                        {"kytmntadm", "display", kDir},
                                        {"kytmntadm", "delete", kDir}}));
  EXPECT_EQ(ownRecords(),
            (std::vector<Record>{
                {Level::kDebug, "RemoveVolume: Remove volume request for vol1"},
                {Level::kDebug, "RemoveVolume: cmd = /usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol1'"},
                {Level::kInfo, "RemoveVolume: Successfully removed volume vol1"},
                {Level::kDebug, "Remove Mount: cmd = /opt/MOLQ/bin/kytmntadm delete '/dockerfs/vol1_dockerdg'"},
            }));
  EXPECT_TRUE(sim.state().registrations.empty());
  EXPECT_FALSE(simtest::pathExists(kDir));
}

TEST_F(RemoveVolumeTest, RegistrationDeletionFails) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  // The fault matches only the delete call, so the display step still succeeds.
  sim.fault(Fault("kytmntadm").when({"delete"}).stderrText("cluster config locked\n").exitWith(4));
  Error err = korvalent::RemoveVolume("vol1");
  ASSERT_TRUE(err);
  // As with kytmount, only the exit status comes back, without the stderr text.
  EXPECT_EQ(err.text(), "exit status 4");
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "RemoveVolume: Could not remove mount vol1"}));
  // The volume is gone; the registration and the directory stay.
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_EQ(sim.state().registrations.count(kDir), 1u);
  EXPECT_TRUE(isDirectory(kDir));
  // A failed registration delete skips the directory removal entirely.
  EXPECT_TRUE(recordsOf({"removeDir:"}).empty());
}

// A missing directory is logged as a removal error, yet RemoveVolume still succeeds.
TEST_F(RemoveVolumeTest, NoMountDirectory) {
  Error err = korvalent::RemoveVolume("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_TRUE(hasRecord(Level::kError,
                        "removeDir: Error removing directory /dockerfs/vol1_dockerdg: remove /dockerfs/vol1_dockerdg: "
                        "no such file or directory"));
}

// A directory with entries is not removed, and RemoveVolume still returns no error.
TEST_F(RemoveVolumeTest, DirectoryWithEntriesStays) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  simtest::writeFile(std::string(kDir) + "/left", "x");
  ASSERT_FALSE(korvalent::RemoveVolume("vol1"));
  EXPECT_EQ(simtest::readFile(std::string(kDir) + "/left"), "x");
}

// The defaults file picks both the disk group and the prefix, so the directory becomes
// "/dockerfs/p q" + "/vol1_" + "d g'x". The group reaches qzedit as one argument, and vol1 in
// dockerdg is left alone.
TEST_F(RemoveVolumeTest, DefaultsChooseTheGroupAndTheDirectory) {
  sim.addDiskGroup("d g'x");
  sim.addVolume("d g'x", "vol1");
  const std::string dir = "/dockerfs/p q/vol1_d g'x";
  // Double quotes in the shell command keep the single quote and the space inside one path.
  ASSERT_EQ(simtest::shell("mkdir -p \"/dockerfs/p q/vol1_d g'x\"").exitStatus, 0);
  setDefaults("diskgroup=d g'x\nmountpoint=/dockerfs/p q\n");
  clearAll();
  ASSERT_FALSE(korvalent::RemoveVolume("vol1"));
  EXPECT_EQ(runs(),
            (std::vector<Words>{{"qzedit", "-g", "d g'x", "-rf", "rm", "vol1"}, {"kytmntadm", "display", dir}}));
  EXPECT_FALSE(sim.volume("d g'x", "vol1"));
  EXPECT_TRUE(sim.volume("dockerdg", "vol1"));
  EXPECT_FALSE(simtest::pathExists(dir));
}

}  // namespace
}  // namespace voltest
