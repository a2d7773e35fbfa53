// ListOfVolumes and PathVolume against the simulated stack: which volumes are
// listed, the exact lookup, the clean-up of a stale mount directory, and
// standard-error text kept out of the list.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "tests/system/volume_ops_fixture.h"

namespace voltest {
namespace {

using korvalent::ListResult;
using korvalent::PathResult;
using korvalent::VolumeList;
using simtest::Fault;

// Tests drive korvalent::ListOfVolumes and PathVolume against a simulated qzprint and check three
// things: the list or path returned, the exact argument words of each run (runs()), and the log
// records captured under a prefix (recordsOf). ListVolumesTest adds nothing to VolumeOpsTest,
// while PathVolumeTest seeds one listed volume and one volume without a device. sim.fault makes
// matching qzprint runs write to stdout or stderr or exit non-zero. clearAll is called after setup
// and before the call under test. Mount directories are /dockerfs/<volume>_<diskgroup> unless the
// defaults file sets a group or mountpoint.
class ListVolumesTest : public VolumeOpsTest {};

// With no setup the default disk group dockerdg is empty. Both listings still run, and the empty
// mountpoint map logs as map[].
TEST_F(ListVolumesTest, EmptyDiskGroup) {
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.list.empty());
  EXPECT_EQ(recordsOf({"ListOfVolumes:"}), (std::vector<Record>{
                                               {Level::kDebug, "ListOfVolumes: cmd = /usr/sbin/qzprint -g 'dockerdg'"},
                                               {Level::kInfo, "ListOfVolumes: List of volumes = []"},
                                               {Level::kInfo, "ListOfVolumes: List of volumes/mountpoints = map[]"},
                                           }));
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzprint", "-g", "dockerdg"}, {"qzprint", "-g", "dockerdg", "-m"}}));
}

// nodev has no block device and is left out, but nofs, which has no file system, is still listed.
// The order is by bytes, so "Vol1" sorts before "nofs" and "vol1".
TEST_F(ListVolumesTest, VolumesWithABlockDevice) {
  sim.addVolume("dockerdg", "vol1");
  sim.addVolume("dockerdg", "nodev", {.device = false});
  sim.addVolume("dockerdg", "Vol1");
  sim.addVolume("dockerdg", "nofs", {.fileSystem = false});
  clearAll();
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.list, (VolumeList{{"Vol1", "/dockerfs/Vol1_dockerdg"},
                                {"nofs", "/dockerfs/nofs_dockerdg"},
                                {"vol1", "/dockerfs/vol1_dockerdg"}}));
  // One listing of the records, then one per volume record.
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzprint", "-g", "dockerdg"},
                                        {"qzprint", "-g", "dockerdg", "-m"},
                                        {"qzprint", "-g", "dockerdg", "-m", "-v", "Vol1"},
                                        {"qzprint", "-g", "dockerdg", "-m", "-v", "nodev"},
                                        {"qzprint", "-g", "dockerdg", "-m", "-v", "nofs"},
                                        {"qzprint", "-g", "dockerdg", "-m", "-v", "vol1"}}));
  EXPECT_EQ(recordsOf({"ListOfVolumes: List"}),
            (std::vector<Record>{
                {Level::kInfo, "ListOfVolumes: List of volumes = [Vol1 nofs vol1]"},
                {Level::kInfo,
                 "ListOfVolumes: List of volumes/mountpoints = map[Vol1:/dockerfs/Vol1_dockerdg "
                 "nofs:/dockerfs/nofs_dockerdg vol1:/dockerfs/vol1_dockerdg]"},
            }));
}

// The defaults file changes both the group passed to qzprint and the directory prefix, so volume v
// in dg2 maps to /mnt/x/v_dg2.
TEST_F(ListVolumesTest, DefaultsFileChoosesGroupAndPrefix) {
  sim.addDiskGroup("dg2");
  sim.addVolume("dg2", "v");
  setDefaults("diskgroup=dg2\nmountpoint=/mnt/x\n");
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.list, (VolumeList{{"v", "/mnt/x/v_dg2"}}));
}

TEST_F(ListVolumesTest, HostileDiskGroupName) {
  // Quotes, a backquote and a backslash: the disk group stands inside
  // backquotes in the list's shell line.
  const std::string dg = "d g'`id`\\$(id)\\\\";
  sim.addDiskGroup(dg);
  sim.addVolume(dg, "v1");
  setDefaults("diskgroup=" + dg + "\n");
  clearAll();
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_FALSE(r.err) << r.err.text();
  // The mount path appends the disk group byte for byte, and the runs show it passed as a single
  // argument word.
  EXPECT_EQ(r.list, (VolumeList{{"v1", "/dockerfs/v1_" + dg}}));
  EXPECT_EQ(runs(), (std::vector<Words>{
                        {"qzprint", "-g", dg}, {"qzprint", "-g", dg, "-m"}, {"qzprint", "-g", dg, "-m", "-v", "v1"}}));
  // Nothing on standard error: the cmd record and the two lists only.
  EXPECT_EQ(recordsOf({"ListOfVolumes:"}).size(), 3u);
}

// The first listing exits 4 with output on both streams.
TEST_F(ListVolumesTest, ListingFails) {
  sim.fault(
      Fault("qzprint").stdoutText("partial\n").stderrText("qzprint: ERROR: config daemon not running\n").exitWith(4));
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_TRUE(r.err);
  // The error text is the fixed header, then "Internal error: " with stdout, then stderr, each
  // with its trailing newline removed.
  const std::string text =
      "Error getting list of volumes\nInternal error: partial\nqzprint: ERROR: config daemon not running";
  EXPECT_EQ(r.err.text(), text);
  EXPECT_TRUE(r.list.empty());
  // After the failed listing no second run follows.
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzprint", "-g", "dockerdg"}}));
  EXPECT_EQ(recordsOf({"ListOfVolumes:"}),
            (std::vector<Record>{{Level::kDebug, "ListOfVolumes: cmd = /usr/sbin/qzprint -g 'dockerdg'"},
                                 {Level::kError, "ListOfVolumes: " + text + ", exit status 4"}}));
}

TEST_F(ListVolumesTest, StandardErrorIsKeptOutOfTheList) {
  sim.addVolume("dockerdg", "vol1");
  sim.addVolume("dockerdg", "vol2");
  // A warning on standard error beside a normal answer, and a failing
  // listing of one volume that says why.
  sim.fault(Fault("qzprint").when({"-v", "vol1"}).stderrText("qzprint: WARNING: disk sdq slow\n"));
  sim.fault(Fault("qzprint").when({"-v", "vol2"}).stderrText("qzprint: ERROR: vol2 busy\n").exitWith(1));
  clearAll();
  ListResult r = korvalent::ListOfVolumes();
  ASSERT_FALSE(r.err) << r.err.text();
  // vol2's failing per-volume run drops vol2 from the list without failing the whole call, and
  // vol1's warning does not change its entry.
  EXPECT_EQ(r.list, (VolumeList{{"vol1", "/dockerfs/vol1_dockerdg"}}));
  // Both stderr texts are joined into one error record, in run order with their newlines kept, and
  // none of it reaches the list.
  EXPECT_EQ(recordsOf({"ListOfVolumes:"}),
            (std::vector<Record>{
                {Level::kDebug, "ListOfVolumes: cmd = /usr/sbin/qzprint -g 'dockerdg'"},
                {Level::kError, "ListOfVolumes: qzprint: WARNING: disk sdq slow\nqzprint: ERROR: vol2 busy\n"},
                {Level::kInfo, "ListOfVolumes: List of volumes = [vol1]"},
                {Level::kInfo, "ListOfVolumes: List of volumes/mountpoints = map[vol1:/dockerfs/vol1_dockerdg]"},
            }));

  // A path request for a word of that text finds nothing.
  PathResult p = korvalent::PathVolume("WARNING:");
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.text(), "Volume WARNING: doesn't exist");
}

// --- PathVolume ------------------------------------------------------------------

class PathVolumeTest : public VolumeOpsTest {
 protected:
  void SetUp() override {
    VolumeOpsTest::SetUp();
    // If the base fixture skipped the test, the simulation is not touched.
    if (IsSkipped()) return;
    sim.addVolume("dockerdg", "vol1");
    sim.addVolume("dockerdg", "nodev", {.device = false});
    clearAll();
  }
};

TEST_F(PathVolumeTest, ListedVolumeGivesItsDirectoryAsItIs) {
  PathResult r = korvalent::PathVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  // Neither the directory nor a mount on it is needed.
  EXPECT_EQ(r.path, "/dockerfs/vol1_dockerdg");
  EXPECT_FALSE(simtest::pathExists("/dockerfs/vol1_dockerdg"));
  EXPECT_EQ(recordsOf({"PathVolume:"}),
            (std::vector<Record>{{Level::kDebug, "PathVolume: Volume path/get request for vol1"}}));
  // On success no stat or directory removal is logged.
  EXPECT_TRUE(recordsOf({"fileStat:", "removeDir:"}).empty());
}

TEST_F(PathVolumeTest, OnlyAnExactNameMatches) {
  // Each case differs from the listed "vol1" by case, surrounding whitespace, a prefix or a
  // trailing newline. nodev exists but is unlisted, and nosuch does not exist.
  for (const std::string name : {"VOL1", "Vol1", " vol1", "vol1 ", "vol", "vol1\n", "nodev", "nosuch"}) {
    SCOPED_TRACE(name);
    PathResult r = korvalent::PathVolume(name);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "Volume " + name + " doesn't exist");
    // A failed lookup leaves the path empty.
    EXPECT_EQ(r.path, "");
  }
}

// An empty directory at an unlisted volume's mount path is removed during the failed lookup, and
// the lookup still reports an error.
TEST_F(PathVolumeTest, StaleEmptyDirectoryIsRemoved) {
  const std::string dir = "/dockerfs/nodev_dockerdg";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  PathResult r = korvalent::PathVolume("nodev");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Volume nodev doesn't exist");
  EXPECT_FALSE(simtest::pathExists(dir));
  EXPECT_TRUE(hasRecord(Level::kInfo, "removeDir: Successfully removed directory /dockerfs/nodev_dockerdg"));
}

TEST_F(PathVolumeTest, WhatIsNotAnEmptyDirectoryStays) {
  // There are four combinations. The name is either unknown ("gone") or listed but hidden by a
  // failing listing ("vol1"), and what sits at the mount path is either a plain file or a
  // directory holding a file.
  for (bool listingFails : {false, true}) {
    for (bool plainFile : {false, true}) {
      SCOPED_TRACE(std::string(listingFails ? "listing fails, " : "not listed, ") +
                   (plainFile ? "plain file" : "directory with entries"));
      // Faults are cleared so that the previous iteration's failing listing does not carry over.
      sim.clearFaults();
      // With the listing failing, even a volume that exists is not found.
      if (listingFails) sim.fault(Fault("qzprint").exitWith(1));
      const std::string name = listingFails ? "vol1" : "gone";
      const std::string dir = "/dockerfs/" + name + "_dockerdg";
      const std::string kept = plainFile ? dir : dir + "/left";
      if (!plainFile) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      }
      simtest::writeFile(kept, "x");
      // Records are cleared so the removeDir count covers only this call.
      capture.clear();
      PathResult r = korvalent::PathVolume(name);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.text(), "Volume " + name + " doesn't exist");
      EXPECT_EQ(simtest::readFile(kept), "x");
      // A plain file is not even tried; the directory's removal fails.
      EXPECT_EQ(recordsOf({"removeDir:"}).size(), plainFile ? 0u : 1u);
      // The leftover path is removed so the next iteration can create it again.
      ASSERT_EQ(simtest::shell("rm -r '" + dir + "'").exitStatus, 0);
    }
  }
}

TEST_F(PathVolumeTest, MountPointOfAnUnlistedVolumeStays) {
  // Mounted, but the listing of the disk group fails: the path request
  // goes on with an empty list and must not take the mount point away.
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  const std::string dir = "/dockerfs/vol1_dockerdg";
  // The fault matches runs that carry "-g dockerdg" and is set after the mount, so MountVolume was
  // unaffected.
  sim.fault(Fault("qzprint").when({"-g", "dockerdg"}).stderrText("qzprint: ERROR: daemon down\n").exitWith(1));
  clearAll();
  PathResult r = korvalent::PathVolume("vol1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Volume vol1 doesn't exist");
  // The failed lookup leaves the mounted directory in place.
  EXPECT_TRUE(simtest::isMountPoint(dir));
  EXPECT_TRUE(hasRecord(Level::kError,
                        "ListOfVolumes: Error getting list of volumes\nInternal error: qzprint: ERROR: daemon down, "
                        "exit status 1"));
  // The listing failed, so the volume-name pipeline never ran.
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzprint", "-g", "dockerdg"}}));
}

// Every qzprint run fails, so even existing vol1 is not found, and its empty directory is removed
// as stale.
TEST_F(PathVolumeTest, ListingFailsAndAnEmptyStaleDirectoryGoes) {
  const std::string dir = "/dockerfs/vol1_dockerdg";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  sim.fault(Fault("qzprint").exitWith(1));
  PathResult r = korvalent::PathVolume("vol1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Volume vol1 doesn't exist");
  EXPECT_FALSE(simtest::pathExists(dir));
}

TEST_F(PathVolumeTest, EachReadsItsOwnDefaults) {
  // PathVolume and the ListOfVolumes that it calls each read the file.
  PathResult r = korvalent::PathVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  // With no defaults file set, each of the two reads leaves a readDefaultFile record.
  EXPECT_EQ(recordsOf({"readDefaultFile:"}).size(), 2u);

  setDefaults("mountpoint=/mnt/p\n");
  capture.clear();
  r = korvalent::PathVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  // The mountpoint from the file is used, while the group stays dockerdg.
  EXPECT_EQ(r.path, "/mnt/p/vol1_dockerdg");
  // Once a defaults file is present, no readDefaultFile records appear.
  EXPECT_TRUE(recordsOf({"readDefaultFile:"}).empty());
}

}  // namespace
}  // namespace voltest
