// MountVolume against the simulated stack: local and cluster mounts, what is
// found at the mount directory, I/O caching, "lost+found", and a whole
// device-backed volume life.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "tests/sim/sim_system.h"
#include "tests/system/volume_ops_fixture.h"

namespace voltest {
namespace {

using korvalent::Error;
using korvalent::PathResult;
using simtest::Fault;

// The mount directory these tests expect: the "/dockerfs" prefix, then "/", then the volume name,
// "_" and the disk group, so vol1 in dockerdg gives this path.
const char kDir[] = "/dockerfs/vol1_dockerdg";
// The block device that a local mount hands to mount.qzfs, laid out as
// /dev/qz/dsk/<group>/<volume>.
const char kDev[] = "/dev/qz/dsk/dockerdg/vol1";
// A fresh file system in the simulated stack holds an empty lost+found, which MountVolume removes
// after a successful mount.
const char kLostFound[] = "/dockerfs/vol1_dockerdg/lost+found";

class MountVolumeTest : public VolumeOpsTest {
 protected:
  // Each test starts with vol1 in dockerdg. clearAll comes after addVolume so that the setup's own
  // runs and records don't count toward the expected lists.
  void SetUp() override {
    VolumeOpsTest::SetUp();
    // When the base fixture has skipped the test, sim is left untouched.
    if (IsSkipped()) return;
    sim.addVolume("dockerdg", "vol1");
    clearAll();
  }

  // Keeps only MountVolume's own records; "Share Mount:" covers the logged kytmount command of a
  // cluster mount.
  std::vector<Record> ownRecords() { return recordsOf({"MountVolume:", "Share Mount:"}); }

  // The volume's storage, as the simulated stack keeps it.
  std::string store(const std::string& name = "vol1") {
    // Dereferences findVol's result unchecked, so the named volume must already exist. Files
    // written under this path show up inside the mounted volume.
    auto st = sim.state();
    return qzsim::volumeStorePath(st, *st.findVol("dockerdg", name));
  }
};

// A plain local mount runs three programs in this order. kytmntadm display looks for a cluster
// registration (none here), mount.qzfs mounts read-write, and qzassist listtag reads the volume's
// tags for the IO caching decision.
TEST_F(MountVolumeTest, LocalMountOfTheBlockDevice) {
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, kDir);
  EXPECT_TRUE(simtest::isMountPoint(kDir));
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", kDir},
                                        {"mount.qzfs", kDev, kDir, "-o", "rw"},
                                        {"qzassist", "-g", "dockerdg", "listtag", "vol1"}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "MountVolume: Mount volume request for vol1"},
                              {Level::kInfo, "MountVolume: Successfully mounted volume on /dockerfs/vol1_dockerdg"},
                          }));
  // The registry's negative answer is logged at error level even though the mount succeeds.
  EXPECT_TRUE(hasRecord(Level::kError, "sharedMount: mount point /dockerfs/vol1_dockerdg is not shared"));
  EXPECT_TRUE(hasRecord(Level::kInfo, "makeDir: Successfully created directory /dockerfs/vol1_dockerdg"));
  // The empty lost+found of the fresh file system is gone.
  EXPECT_FALSE(simtest::pathExists(kLostFound));
  EXPECT_TRUE(hasRecord(Level::kInfo, "removeDir: Successfully removed directory /dockerfs/vol1_dockerdg/lost+found"));
  // vol1 has no iocache tag, so jwcache is never run.
  EXPECT_FALSE(sim.ioCachingEnabled(kDir));
}

TEST_F(MountVolumeTest, MountDirectoryMadeWithMode0700) {
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  // Unmounting first lets lstat see the directory itself rather than the root of the mounted file
  // system.
  ASSERT_EQ(simtest::shell("umount /dockerfs/vol1_dockerdg").exitStatus, 0);
  struct stat sb;
  ASSERT_EQ(lstat(kDir, &sb), 0);
  // umask(umask(0)) reads the current mask and puts it back. With a mask of 022 the expected mode
  // is 0700 & ~022 = 0700.
  EXPECT_EQ(sb.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
}

// A mount point that is already mounted is returned as it stands. Not even the registration check
// runs, and only the request record is written.
TEST_F(MountVolumeTest, SecondMountRunsNothing) {
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  clearAll();
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, kDir);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(ownRecords(), (std::vector<Record>{{Level::kDebug, "MountVolume: Mount volume request for vol1"}}));
}

// A directory that already exists is neither recreated nor chmodded (no makeDir record). After the
// unmount its 0750 mode and the file hidden beneath the mount are still there.
TEST_F(MountVolumeTest, ExistingDirectoryIsUsedAsItIs) {
  ASSERT_EQ(mkdir(kDir, 0750), 0);
  simtest::writeFile(std::string(kDir) + "/underneath", "x");
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(simtest::isMountPoint(kDir));
  EXPECT_TRUE(recordsOf({"makeDir:"}).empty());
  ASSERT_EQ(simtest::shell("umount /dockerfs/vol1_dockerdg").exitStatus, 0);
  struct stat sb;
  ASSERT_EQ(lstat(kDir, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  EXPECT_TRUE(simtest::pathExists(std::string(kDir) + "/underneath"));
}

// A non-directory at the mount path fails before any program runs, and the file keeps its content.
TEST_F(MountVolumeTest, PlainFileInTheWay) {
  simtest::writeFile(kDir, "not a directory\n");
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Error occurred while mounting volume vol1 at /dockerfs/vol1_dockerdg");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "MountVolume: Mount volume request for vol1"},
                              {Level::kError, "MountVolume: Some file exists with same path :/dockerfs/vol1_dockerdg"},
                          }));
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(simtest::readFile(kDir), "not a directory\n");
  EXPECT_TRUE(recordsOf({"makeDir:"}).empty());
}

// mount.qzfs fails on the missing device with exit status 32. The returned text is the mounting
// message plus "Internal error: " and the program's output, and the log record adds the exit
// status.
TEST_F(MountVolumeTest, MissingVolume) {
  PathResult r = korvalent::MountVolume("nosuch");
  ASSERT_TRUE(r.err);
  const std::string prefix =
      "Error occurred while mounting volume nosuch at /dockerfs/nosuch_dockerdg\nInternal error: ";
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  ASSERT_EQ(r.err.text().rfind(prefix, 0), 0u) << r.err.text();
  EXPECT_NE(r.err.text().find("/dev/qz/dsk/dockerdg/nosuch does not exist"), std::string::npos) << r.err.text();
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "MountVolume: " + r.err.text() + ", exit status 32"}));
  // The directory made for it stays; nothing else runs.
  EXPECT_TRUE(isDirectory("/dockerfs/nosuch_dockerdg"));
  // The failure stops the sequence before the tag lookup, so caching is never considered.
  EXPECT_TRUE(runs("qzassist").empty());
  EXPECT_TRUE(runs("jwcache").empty());
}

TEST_F(MountVolumeTest, MountProgramOutputIsTrimmed) {
  // The expected text below shows what happens to this output: the blank stdout adds nothing, and
  // stderr loses its trailing newlines.
  sim.fault(Fault("mount.qzfs").stdoutText(" \n").stderrText("device busy\n\n").exitWith(32));
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "Error occurred while mounting volume vol1 at /dockerfs/vol1_dockerdg\nInternal error: device busy");
  EXPECT_FALSE(simtest::isMountPoint(kDir));
}

// A registration makes the display step find a cluster mount, so kytmount mounts instead of
// mount.qzfs. The logged command single-quotes the path, and no "not shared" record appears.
TEST_F(MountVolumeTest, ClusterMount) {
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, kDir);
  EXPECT_TRUE(simtest::isMountPoint(kDir));
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", kDir},
                                        {"kytmount", kDir},
                                        {"qzassist", "-g", "dockerdg", "listtag", "vol1"}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "MountVolume: Mount volume request for vol1"},
                              {Level::kDebug, "Share Mount: cmd = /opt/MOLQ/bin/kytmount '/dockerfs/vol1_dockerdg'"},
                              {Level::kInfo, "MountVolume: Successfully mounted volume on /dockerfs/vol1_dockerdg"},
                          }));
  EXPECT_TRUE(recordsOf({"sharedMount: mount point"}).empty());
}

// When kytmount fails, the error carries only its exit status, not "node fenced". mount.qzfs is
// not tried in its place, and the tag lookup is skipped. The directory stays, unmounted.
TEST_F(MountVolumeTest, ClusterMountFails) {
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  sim.fault(Fault("kytmount").stderrText("node fenced\n").exitWith(3));
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "exit status 3");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "MountVolume: Could not share mount vol1"}));
  EXPECT_TRUE(runs("mount.qzfs").empty());
  EXPECT_TRUE(runs("qzassist").empty());
  EXPECT_FALSE(simtest::isMountPoint(kDir));
  EXPECT_TRUE(isDirectory(kDir));
}

TEST_F(MountVolumeTest, ClusterMountKilled) {
  sim.registerClusterMount(kDir, "dockerdg", "vol1");
  // Signal 15 gives the expected status 128 + 15 = 143.
  sim.fault(Fault("kytmount").stderrText("terminating\n").killedBy(15));
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_TRUE(r.err);
  // The shell reports its command's death as status 128 + the signal; that
  // status comes back alone, without the output.
  EXPECT_EQ(r.err.text(), "exit status 143");
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "MountVolume: Could not share mount vol1"}));
}

// The iocache=on tag with a cache area present adds jwcache enable after the tag lookup, plus a
// third success record. lost+found is still removed.
TEST_F(MountVolumeTest, IoCachingEnabledForATaggedVolume) {
  sim.addVolume("dockerdg", "cached", {.tags = {"iocache=on"}});
  sim.setCacheArea(true);
  clearAll();
  const std::string dir = "/dockerfs/cached_dockerdg";
  PathResult r = korvalent::MountVolume("cached");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(runs(), (std::vector<Words>{{"kytmntadm", "display", dir},
                                        {"mount.qzfs", "/dev/qz/dsk/dockerdg/cached", dir, "-o", "rw"},
                                        {"qzassist", "-g", "dockerdg", "listtag", "cached"},
                                        {"jwcache", "enable", dir}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{
                              {Level::kDebug, "MountVolume: Mount volume request for cached"},
                              {Level::kInfo, "MountVolume: Successfully mounted volume on /dockerfs/cached_dockerdg"},
                              {Level::kInfo, "MountVolume: Enabled IO caching on volume cached"},
                          }));
  EXPECT_TRUE(sim.ioCachingEnabled(dir));
  EXPECT_FALSE(simtest::pathExists(dir + "/lost+found"));
}

// Without a cache area, jwcache exits with status 1. MountVolume then returns an error and an
// empty path even though the volume stays mounted.
TEST_F(MountVolumeTest, IoCachingFailsAfterTheMount) {
  sim.addVolume("dockerdg", "cached", {.tags = {"iocache=on"}});
  clearAll();
  const std::string dir = "/dockerfs/cached_dockerdg";
  PathResult r = korvalent::MountVolume("cached");
  ASSERT_TRUE(r.err);
  const std::string text =
      "Error occurred while enabling IO caching on volume cached\nInternal error: jwcache: ERROR: No cache area "
      "found";
  EXPECT_EQ(r.err.text(), text);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "MountVolume: " + text + ", exit status 1"}));
  // Mounted, and lost+found not touched.
  EXPECT_TRUE(simtest::isMountPoint(dir));
  // lost+found removal comes after the caching step, so a caching failure leaves it in place.
  EXPECT_TRUE(isDirectory(dir + "/lost+found"));
  EXPECT_TRUE(recordsOf({"removeDir:"}).empty());

  // The next request finds the mount point and succeeds without caching.
  clearAll();
  // The retry takes the already-mounted path, which runs no tag lookup. Caching therefore stays
  // off even though a cache area now exists.
  sim.setCacheArea(true);
  r = korvalent::MountVolume("cached");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, dir);
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(sim.ioCachingEnabled(dir));
}

TEST_F(MountVolumeTest, LostFoundWithEntriesStays) {
  // Writing into the volume's storage makes the entry appear inside lost+found once mounted.
  simtest::writeFile(store() + "/lost+found/#1234", "recovered");
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(simtest::readFile(std::string(kLostFound) + "/#1234"), "recovered");
  // A non-empty lost+found fails to be removed. That failure is only logged, and the mount still
  // succeeds.
  EXPECT_TRUE(hasRecord(Level::kError,
                        "removeDir: Error removing directory /dockerfs/vol1_dockerdg/lost+found: remove "
                        "/dockerfs/vol1_dockerdg/lost+found: directory not empty"));
}

TEST_F(MountVolumeTest, LostFoundFileIsRemoved) {
  // The fresh storage holds an empty lost+found directory, which has to go before a plain file can
  // take its name.
  ASSERT_EQ(rmdir((store() + "/lost+found").c_str()), 0);
  simtest::writeFile(store() + "/lost+found", "a file");
  simtest::writeFile(store() + "/data", "kept");
  ASSERT_FALSE(korvalent::MountVolume("vol1").err);
  // A plain-file lost+found is removed too, while other entries in the volume stay.
  EXPECT_FALSE(simtest::pathExists(kLostFound));
  EXPECT_EQ(simtest::readFile(std::string(kDir) + "/data"), "kept");
}

// The defaults file's mountpoint sets the prefix. A prefix with a space, a quote, a semicolon, $()
// and backticks still reaches mount.qzfs as a single, unchanged argument.
TEST_F(MountVolumeTest, PrefixWithShellCharacters) {
  const std::string prefix = "/dockerfs/a b'c;$(id)`id`";
  setDefaults("mountpoint=" + prefix + "\n");
  const std::string dir = prefix + "/vol1_dockerdg";
  PathResult r = korvalent::MountVolume("vol1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, dir);
  EXPECT_TRUE(simtest::isMountPoint(dir));
  EXPECT_EQ(runs("mount.qzfs"), (std::vector<Words>{{"mount.qzfs", kDev, dir, "-o", "rw"}}));
}

// --- A device-backed volume, from create to remove -------------------------------

class VolumeLifeTest : public VolumeOpsTest {};

// Runs a real loop-backed volume from creation to removal in a freshly reset stack, with no
// fixture volume.
TEST_F(VolumeLifeTest, DeviceBackedVolume) {
  sim.reset();
  sim.addDiskGroup("dockerdg", {.loop = true});
  korvalent::ConfigValues config = korvalent::readDefaultFile();
  // A 64m volume, with every other option left empty.
  Error err = korvalent::CreateVolume(config, "data", "64m", "", "", 0, "", "", "", "", "", "");
  ASSERT_FALSE(err) << err.text();
  auto vol = sim.volume("dockerdg", "data");
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->loopBacked);
  ASSERT_GE(vol->loop, 0);
  // Copied now because once RemoveVolume runs, sim.volume finds nothing. The final check still
  // needs the loop number and the backing device and inode.
  const qzsim::Volume attached = *vol;

  const std::string dir = "/dockerfs/data_dockerdg";
  PathResult r = korvalent::MountVolume("data");
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.path, dir);
  // A real ext4 on the loop device, with its lost+found removed.
  EXPECT_FALSE(simtest::pathExists(dir + "/lost+found"));
  simtest::writeFile(dir + "/payload", "kept across mounts\n");

  // After the unmount the payload vanishes from the directory, which shows it was written to the
  // volume and not to the directory beneath.
  ASSERT_FALSE(korvalent::UnmountVolume("data")) << "first unmount";
  EXPECT_FALSE(simtest::isMountPoint(dir));
  EXPECT_FALSE(simtest::pathExists(dir + "/payload"));

  r = korvalent::MountVolume("data");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(simtest::readFile(dir + "/payload"), "kept across mounts\n");
  ASSERT_FALSE(korvalent::UnmountVolume("data")) << "second unmount";

  // Removing the unmounted volume must delete the volume, its directory and its device node,
  // unbind the loop from its backing file, and leave no loop pending.
  ASSERT_FALSE(korvalent::RemoveVolume("data"));
  EXPECT_FALSE(sim.volume("dockerdg", "data"));
  EXPECT_FALSE(simtest::pathExists(dir));
  EXPECT_FALSE(simtest::pathExists("/dev/qz/dsk/dockerdg/data"));
  EXPECT_FALSE(qzsim::loopBoundTo(attached.loop, attached.backingDev, attached.backingIno));
  EXPECT_TRUE(sim.state().pendingLoops.empty());
}

}  // namespace
}  // namespace voltest
