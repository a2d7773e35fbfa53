// Tests of the simulated storage stack itself, inside the harness: the
// service's own command lines, typed into sh, get the answers that the
// service relies on; faults hit exactly the runs they name; the journal
// records every run; device-backed volumes keep their data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <future>
#include <thread>

#include "tests/sim/sim_system.h"
#include "tests/system/sim_fixture.h"

namespace simtest {
namespace {

using Args = std::vector<std::string>;

// The volume-name pipeline of the list operation, for the disk group
// dockerdg, quoted as the service quotes it.
const char kListPipeline[] =
    "for i in `/usr/sbin/qzprint -g 'dockerdg' -m | grep ^vol | awk '{print $2}'`; "
    "do o=`/usr/sbin/qzprint -g 'dockerdg' -m -v $i | grep node_bdev`; printf '%s %s\\n' \"$i\" \"$o\"; done"
    " | grep -e \"node_bdev=[0-9].*/[0-9].*\" | awk '{print $1}'";

// Builds the size query for one volume: awk prints the fifth field of the listing's second line,
// and grep lets the line through only if it holds a digit. The pipeline's status is grep's, so any
// listing without a digit there exits 1. For example, a second line "v  vol1 fsgen ENABLED 409600"
// gives "409600".
std::string sizeLine(const std::string& vol) {
  return "/usr/sbin/qzprint -g 'dockerdg' -v '" + vol +
         "' | awk 'NR == 2 {print $5}' | grep -e \"[0-9].*\"";
}

class SimStackTest : public SimTest {};

// Runs each test once with a directory-backed disk group and once with a loop-device-backed one;
// loop() is passed as the group's .loop option.
class SimStackBackingTest : public SimTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool loop() const { return GetParam(); }
};

// The suffix names each instance by its backing, e.g.
// Backing/SimStackBackingTest.ListPipelineListsVolumesWithADevice/Loop.
INSTANTIATE_TEST_SUITE_P(Backing, SimStackBackingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loop" : "Directory"; });

// The pipeline keeps only records whose node_bdev holds two numbers around a "/". vol3 has no
// device, so it is dropped. vol2 has no file system but is still listed, since only the device
// counts.
TEST_P(SimStackBackingTest, ListPipelineListsVolumesWithADevice) {
  sim.addDiskGroup("dockerdg", {.loop = loop()});
  sim.addVolume("dockerdg", "vol1");
  sim.addVolume("dockerdg", "vol2", {.size = "64m", .fileSystem = false});
  sim.addVolume("dockerdg", "vol3", {.device = false});

  // This plain listing is also a qzprint run, so it is journal entry 0 below.
  EXPECT_TRUE(shell("/usr/sbin/qzprint -g 'dockerdg'").ok());
  RunResult list = shell(kListPipeline, true);
  EXPECT_EQ(list.out, "vol1\nvol2\n");

  // The loop runs the record listing once, then once per volume record.
  auto runs = sim.journal("/usr/sbin/qzprint");
  // The count is 5: the plain listing at the top, the "-m" record listing, then one "-m -v" run
  // for each of vol1, vol2 and vol3. The "-v" runs are in name order, so runs[3] is vol2.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[1].args, (Args{"-g", "dockerdg", "-m"}));
  EXPECT_EQ(runs[2].args, (Args{"-g", "dockerdg", "-m", "-v", "vol1"}));
  EXPECT_EQ(runs[4].args, (Args{"-g", "dockerdg", "-m", "-v", "vol3"}));
}

// dockerdg is never added, and fardg exists only on the disks without being imported, so qzprint
// treats both as missing.
TEST_F(SimStackTest, ListingOfAMissingDiskGroupFails) {
  sim.addDiskGroup("otherdg");
  sim.addDiskGroup("fardg", {.onDisksOnly = true});
  for (const char* dg : {"dockerdg", "fardg"}) {
    RunResult r = shell(std::string("/usr/sbin/qzprint -g '") + dg + "'");
    EXPECT_EQ(r.exitStatus, 1) << dg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("qzprint: ERROR: Disk group ") + dg + " not found\n");
  }
  // The listing's complaint is all that the list pipeline collects.
  EXPECT_EQ(shell(kListPipeline, true).out, "qzprint: ERROR: Disk group dockerdg not found\n");
}

// With no volume records the for loop gets no words, so nothing reaches the final grep and awk.
TEST_F(SimStackTest, EmptyDiskGroupListsNothing) {
  sim.addDiskGroup("dockerdg");
  RunResult list = shell(kListPipeline, true);
  EXPECT_EQ(list.out, "");
}

// Only an imported shared group passes both greps. fardg is marked shared but sits only on the
// disks, so "qzdg list" fails for it, as it does for the unknown nodg.
TEST_F(SimStackTest, SharedDiskGroupIsSeenAsShared) {
  sim.addDiskGroup("shareddg", {.shared = true});
  sim.addDiskGroup("privatedg");
  sim.addDiskGroup("fardg", {.shared = true, .onDisksOnly = true});
  struct Case {
    const char* dg;
    int status;
  } cases[] = {{"shareddg", 0}, {"privatedg", 1}, {"fardg", 1}, {"nodg", 1}};
  for (const auto& c : cases) {
    RunResult r = shell(std::string("/usr/sbin/qzdg list '") + c.dg + "' | grep flags | grep shared");
    EXPECT_EQ(r.exitStatus, c.status) << c.dg;
  }
  // Both words are on the flags line; "shared" also stands on another line.
  RunResult listing = shell("/usr/sbin/qzdg list 'shareddg'");
  // The search takes in the leading newline and the padding, so it pins the whole flags line; a
  // bare search for "shared" would also match the other line that holds it.
  EXPECT_NE(listing.out.find("\nflags:     shared cds\n"), std::string::npos) << listing.out;
  EXPECT_EQ(shell("/usr/sbin/qzdg list 'privatedg' | grep flags").out, "flags:     cds\n");
}

// listed, when set, replaces the length that the listing shows, while size stays the real length.
// Sizes convert to 512-byte sectors: 200m is 200*1024*1024/512 = 409600, 1g gives 2097152, and a
// bare number is taken as sectors already.
TEST_F(SimStackTest, VolumeLengthIsReadBack) {
  sim.addDiskGroup("dockerdg");
  struct Case {
    std::string vol, size;
    std::optional<std::string> listed;
    int status;
    std::string out;
  } cases[] = {
      {"v200m", "200m", std::nullopt, 0, "409600\n"},
      {"v1g", "1g", std::nullopt, 0, "2097152\n"},
      {"vsectors", "2048", std::nullopt, 0, "2048\n"},
      {"v512", "1m", "512", 0, "512\n"},
      {"vplus", "1m", "+512", 0, "+512\n"},
      {"vminus", "1m", "-512", 0, "-512\n"},
      {"vunit", "1m", "2g", 0, "2g\n"},
      {"vdash", "1m", "-", 1, ""},
      {"vbig", "1m", "12345678901234567890", 0, "12345678901234567890\n"},
  };
  // Every case adds its own volume to the same group, so the names must differ. The pipeline
  // checks only for a digit: "+512", "-512", "2g" and a value beyond the signed 64-bit range pass
  // through unchanged, and only "-" fails.
  for (const auto& c : cases) {
    sim.addVolume("dockerdg", c.vol, {.size = c.size, .listedLength = c.listed});
    // With the second argument true, the tool's standard error also lands in out, as the
    // missing-volume case shows.
    RunResult r = shell(sizeLine(c.vol), true);
    EXPECT_EQ(r.exitStatus, c.status) << c.vol;
    EXPECT_EQ(r.out, c.out) << c.vol;
  }
  // qzprint's error goes to standard error and so bypasses awk and grep, while grep sees no input
  // and exits 1.
  RunResult missing = shell(sizeLine("nosuchvol"), true);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out, "qzprint: ERROR: Record nosuchvol not found in disk group dockerdg\n");
}

// Each .once() fault replaces only the next matching "-v vol1" run; later runs get the simulated
// listing again.
TEST_F(SimStackTest, ListingOverridesForTheSizeEdgeCases) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // A one-line listing has no second line.
  sim.fault(Fault("qzprint").when({"-v", "vol1"}).stdoutText("v  vol1 fsgen ENABLED 409600\n").exitWith(0).once());
  EXPECT_EQ(shell(sizeLine("vol1"), true).exitStatus, 1);
  // A second line of four fields.
  sim.fault(Fault("qzprint").when({"-v", "vol1"}).stdoutText("TY NAME\nv vol1 fsgen ENABLED\n").exitWith(0).once());
  // The fifth field is empty, so awk prints a bare newline; grep finds no digit in it and prints
  // nothing.
  RunResult four = shell(sizeLine("vol1"), true);
  EXPECT_EQ(four.exitStatus, 1);
  EXPECT_EQ(four.out, "");
  // Text on standard error beside a normal listing joins the output.
  sim.fault(Fault("qzprint").when({"-v", "vol1"}).stderrText("qzprint: WARNING: slow\n").once());
  // The warning reaches out through the merged standard error, ahead of the number that passed
  // through awk and grep.
  RunResult warned = shell(sizeLine("vol1"), true);
  EXPECT_EQ(warned.exitStatus, 0);
  EXPECT_EQ(warned.out, "qzprint: WARNING: slow\n409600\n");
  // Without faults the listing is normal again.
  EXPECT_EQ(shell(sizeLine("vol1"), true).out, "409600\n");
}

// Existence is read from qzprint's exit status alone. A volume outside a known group, or in an
// unknown group, exits 1.
TEST_F(SimStackTest, VolumeExistenceAndTags) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "tagged", {.tags = {"iocache=on"}});
  sim.addVolume("dockerdg", "plain");
  EXPECT_TRUE(shell("/usr/sbin/qzprint -g 'dockerdg' -v 'plain'").ok());
  EXPECT_EQ(shell("/usr/sbin/qzprint -g 'dockerdg' -v 'missing'").exitStatus, 1);
  EXPECT_EQ(shell("/usr/sbin/qzprint -g 'nodg' -v 'plain'").exitStatus, 1);

  struct Case {
    const char* vol;
    int status;
  } cases[] = {{"tagged", 0}, {"plain", 1}, {"missing", 1}};
  for (const auto& c : cases) {
    // grep fails both for an untagged volume and when listtag itself fails on a missing one, so
    // neither case can be told apart from the status alone.
    RunResult r = shell(std::string("/usr/sbin/qzassist -g 'dockerdg' listtag '") + c.vol +
                        "' | grep 'iocache=on'");
    EXPECT_EQ(r.exitStatus, c.status) << c.vol;
  }
  RunResult missing = shell("/usr/sbin/qzassist -g 'dockerdg' listtag 'missing'");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "qzassist: ERROR: Record missing not found in disk group dockerdg\n");
}

TEST_F(SimStackTest, DiskGroupImportPathForAGroupOnlyOnTheDisks) {
  sim.addDiskGroup("dockerdg");
  sim.addDiskGroup("fardg", {.onDisksOnly = true});
  // The three steps of the disk-group check, for each kind of group.
  auto steps = [](const std::string& dg) {
    return std::vector<int>{
        shell("/usr/sbin/qzdg list '" + dg + "'").exitStatus,
        shell("/usr/sbin/qzdisk list | grep '(" + dg + ")'").exitStatus,
    };
  };
  EXPECT_EQ(steps("dockerdg"), (std::vector<int>{0, 1}));
  EXPECT_EQ(steps("fardg"), (std::vector<int>{1, 0}));
  EXPECT_EQ(steps("nodg"), (std::vector<int>{1, 1}));

  EXPECT_EQ(shell("/usr/sbin/qzdg -s import 'nodg'").exitStatus, 1);
  // The "-s" import turns fardg into an imported shared group (checked below), after which it
  // reads like dockerdg.
  EXPECT_TRUE(shell("/usr/sbin/qzdg -s import 'fardg'").ok());
  EXPECT_EQ(steps("fardg"), (std::vector<int>{0, 1}));
  EXPECT_TRUE(shell("/usr/sbin/qzdg list 'fardg' | grep flags | grep shared").ok());
  // A second import of an already imported group is refused with this exact message.
  RunResult again = shell("/usr/sbin/qzdg -s import 'fardg'");
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err,
            "qzdg: ERROR: Disk group fardg: import failed: Disk group exists and is imported\n");
  EXPECT_TRUE(sim.state().dgs.at("fardg").shared);
}

TEST_F(SimStackTest, MakeVolumeRecordsItsWords) {
  sim.addDiskGroup("dockerdg");
  // "layout=..." sets the layout, a "tag=" word becomes a tag, and any other word is kept whole
  // and in order as an attribute; the shell's quoting keeps "two words" as one word.
  RunResult made = shell(
      "/usr/sbin/qzassist -g 'dockerdg' make 'vol1' '200m' 'layout=mirror' tag=iocache=on 'x=1' "
      "'two words'");
  ASSERT_TRUE(made.ok()) << made.err;
  auto v = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(v);
  // 200m is 409600 sectors of 512 bytes. A volume made this way has no file system and is not
  // prepared for snapshots.
  EXPECT_EQ(v->sectors, 409600);
  EXPECT_EQ(v->layout, "mirror");
  EXPECT_EQ(v->tags, (Args{"iocache=on"}));
  EXPECT_EQ(v->attrs, (Args{"x=1", "two words"}));
  EXPECT_FALSE(v->hasFs);
  EXPECT_FALSE(v->prepared);
  struct stat sb;
  // The device node must be a real block device, not a plain file.
  ASSERT_EQ(stat("/dev/qz/dsk/dockerdg/vol1", &sb), 0);
  EXPECT_TRUE(S_ISBLK(sb.st_mode));

  struct Case {
    std::string line, err;
  } failures[] = {
      {"/usr/sbin/qzassist -g 'dockerdg' make 'vol1' '64m'",
       "qzassist: ERROR: Record vol1 already exists in disk group dockerdg\n"},
      {"/usr/sbin/qzassist -g 'nodg' make 'vol2' '64m'",
       "qzassist: ERROR: Disk group nodg not found\n"},
      {"/usr/sbin/qzassist -g 'dockerdg' make 'vol2' '64q'", "qzassist: ERROR: Invalid length 64q\n"},
      {"/usr/sbin/qzassist -g 'dockerdg' make 'a/b' '64m'",
       "qzassist: ERROR: Invalid volume name a/b\n"},
  };
  // None of these failures adds a record, so vol1 stays the group's only volume.
  for (const auto& f : failures) {
    RunResult r = shell(f.line);
    EXPECT_EQ(r.exitStatus, 1) << f.line;
    EXPECT_EQ(r.err, f.err);
  }
  EXPECT_EQ(sim.state().dgs.at("dockerdg").vols.size(), 1u);
}

TEST_F(SimStackTest, RemoveVolume) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // Removal drops both the record and the device node; a second removal finds no record.
  EXPECT_TRUE(shell("/usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol1'").ok());
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_FALSE(pathExists("/dev/qz/dsk/dockerdg/vol1"));
  RunResult again = shell("/usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol1'");
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "qzedit: ERROR: Record vol1 not found in disk group dockerdg\n");
}

TEST_F(SimStackTest, CacheAreaListing) {
  // The cases run in order on the same simulator, and each setUp overrides the one before; wc -l
  // counts the listing's lines.
  struct Case {
    std::function<void()> setUp;
    std::string lines;
  } cases[] = {
      {[&] { sim.setCacheArea(false); }, "0"},
      {[&] { sim.setCacheArea(true); }, "2"},
      {[&] { sim.setCacheAreaLines(1); }, "1"},
      {[&] { sim.setCacheAreaLines(5); }, "5"},
  };
  for (const auto& c : cases) {
    c.setUp();
    EXPECT_EQ(shell("/usr/sbin/jwcache list | wc -l").out, c.lines + "\n");
  }
}

TEST_F(SimStackTest, SnapshotNeedsAPreparedSource) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // instantOff = false adds a volume that counts as already prepared, so its record lacks
  // "instant=off".
  sim.addVolume("dockerdg", "ready", {.instantOff = false});
  const std::string probe = "/usr/sbin/qzprint -g 'dockerdg' -v 'vol1' -m | grep instant=off";
  EXPECT_TRUE(shell(probe).ok());
  EXPECT_EQ(shell("/usr/sbin/qzprint -g 'dockerdg' -v 'ready' -m | grep instant=off").exitStatus, 1);

  // A snapshot of an unprepared source fails and leaves no volume behind.
  RunResult unprepared =
      shell("/usr/sbin/qzsnap -g 'dockerdg' make 'source=vol1/newvol=snap1/cachesize=30'");
  EXPECT_EQ(unprepared.exitStatus, 1);
  EXPECT_FALSE(sim.volume("dockerdg", "snap1"));

  // Preparing the source removes "instant=off" from its record, after which make succeeds.
  EXPECT_TRUE(shell("/usr/sbin/qzsnap -g 'dockerdg' prepare 'vol1'").ok());
  EXPECT_EQ(shell(probe).exitStatus, 1);
  RunResult made =
      shell("/usr/sbin/qzsnap -g 'dockerdg' make 'source=vol1/newvol=snap1/cachesize=30'");
  ASSERT_TRUE(made.ok()) << made.err;
  auto snap = sim.volume("dockerdg", "snap1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshotOf, "vol1");
  // The cache size is kept as text, exactly as given.
  EXPECT_EQ(snap->cachesize, "30");
  // The snapshot has a device, so the list pipeline shows it beside the others, in name order.
  EXPECT_EQ(shell(kListPipeline).out, "ready\nsnap1\nvol1\n");

  for (const char* bad : {"source=vol1/newvol=snap1/cachesize=30",   // exists
                          "source=nosuch/newvol=snap2/cachesize=30",  // no source
                          "source=vol1/newvol=snap2/cachesize=lots",  // no size
                          "source=vol1/cachesize=30"}) {
    EXPECT_EQ(shell(std::string("/usr/sbin/qzsnap -g 'dockerdg' make '") + bad + "'").exitStatus, 1)
        << bad;
  }
  EXPECT_EQ(shell("/usr/sbin/qzsnap -g 'dockerdg' prepare 'nosuch'").exitStatus, 1);
}

TEST_F(SimStackTest, VolumeGroupLimit) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // Making a group puts the named volume in it, and set stores maxiops as a number.
  EXPECT_TRUE(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' make 'vol1_grp' 'vol1'").ok());
  EXPECT_TRUE(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' set 'vol1_grp' 'maxiops=500'").ok());
  auto st = sim.state();
  EXPECT_EQ(st.dgs.at("dockerdg").volgrps.at("vol1_grp").maxiops, 500);
  EXPECT_EQ(st.dgs.at("dockerdg").vols.at("vol1").volgrp, "vol1_grp");

  // A negative maxiops is refused; making an existing group, grouping a missing volume and setting
  // an unknown group also exit 1.
  RunResult negative = shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' set 'vol1_grp' 'maxiops=-5'");
  EXPECT_EQ(negative.exitStatus, 1);
  EXPECT_EQ(negative.err, "qzvolgrp: ERROR: Invalid value for maxiops: -5\n");
  EXPECT_EQ(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' make 'vol1_grp' 'vol1'").exitStatus, 1);
  EXPECT_EQ(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' make 'g2' 'nosuch'").exitStatus, 1);
  EXPECT_EQ(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' set 'nogrp' 'maxiops=1'").exitStatus, 1);
}

TEST_P(SimStackBackingTest, FileSystemKeepsDataAcrossMounts) {
  sim.addDiskGroup("dockerdg", {.loop = loop()});
  ASSERT_TRUE(shell("/usr/sbin/qzassist -g 'dockerdg' make 'vol1' '64m'").ok());
  // mkfs -t qzfs hands over to mkfs.qzfs, which is journaled with the "-t" pair dropped and the
  // options and device kept in order.
  RunResult mkfs = shell("/usr/sbin/mkfs -t 'qzfs' -o 'opt1' 'opt2' '/dev/qz/dsk/dockerdg/vol1'", true);
  ASSERT_TRUE(mkfs.ok()) << mkfs.out;
  const std::string dir = "/dockerfs/vol1_dockerdg";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string mount = "/usr/bin/mount -t 'qzfs' '/dev/qz/dsk/dockerdg/vol1' '" + dir + "'";
  RunResult mounted = shell(mount, true);
  ASSERT_TRUE(mounted.ok()) << mounted.out;
  EXPECT_TRUE(isMountPoint(dir));
  EXPECT_TRUE(pathExists(dir + "/lost+found"));
  writeFile(dir + "/data", "kept\n");
  // After the unmount the file is not visible in the directory: it lives on the volume, and the
  // remount shows it again.
  RunResult umount = run({"/usr/bin/umount", "-t", "qzfs", dir}, "", true);
  ASSERT_TRUE(umount.ok()) << umount.out;
  EXPECT_FALSE(isMountPoint(dir));
  EXPECT_FALSE(pathExists(dir + "/data"));
  ASSERT_TRUE(shell(mount).ok());
  EXPECT_EQ(readFile(dir + "/data"), "kept\n");

  auto mkfsRuns = sim.journal("/usr/sbin/mkfs.qzfs");
  ASSERT_EQ(mkfsRuns.size(), 1u);
  EXPECT_EQ(mkfsRuns[0].args, (Args{"-o", "opt1", "opt2", "/dev/qz/dsk/dockerdg/vol1"}));
  auto mountRuns = sim.journal("/usr/sbin/mount.qzfs");
  // Both mounts ran the helper, which is always journaled with "-o rw" after the device and
  // directory.
  ASSERT_EQ(mountRuns.size(), 2u);
  EXPECT_EQ(mountRuns[1].args, (Args{"/dev/qz/dsk/dockerdg/vol1", dir, "-o", "rw"}));

  // A snapshot holds a copy of the data.
  ASSERT_TRUE(shell("/usr/sbin/qzsnap -g 'dockerdg' prepare 'vol1'").ok());
  // The snapshot is taken while vol1 is mounted and must still show the file that was written.
  RunResult snap = shell("/usr/sbin/qzsnap -g 'dockerdg' make 'source=vol1/newvol=snap1/cachesize=1'");
  ASSERT_TRUE(snap.ok()) << snap.err;
  ASSERT_EQ(mkdir("/dockerfs/snap1_dockerdg", 0700), 0);
  ASSERT_TRUE(shell("/usr/bin/mount -t 'qzfs' '/dev/qz/dsk/dockerdg/snap1' '/dockerfs/snap1_dockerdg'").ok());
  EXPECT_EQ(readFile("/dockerfs/snap1_dockerdg/data"), "kept\n");
}

TEST_F(SimStackTest, LoopDeviceIsReleasedWithItsVolume) {
  sim.addDiskGroup("dockerdg", {.loop = true});
  sim.addVolume("dockerdg", "vol1");
  sim.addVolume("dockerdg", "vol2");
  auto v1 = *sim.volume("dockerdg", "vol1");
  auto v2 = *sim.volume("dockerdg", "vol2");
  // loopBoundTo checks the loop device against the backing file's device and inode numbers, not
  // just the loop's name. Major 7 is the Linux loop-device major.
  ASSERT_TRUE(qzsim::loopBoundTo(v1.loop, v1.backingDev, v1.backingIno));
  ASSERT_TRUE(qzsim::loopBoundTo(v2.loop, v2.backingDev, v2.backingIno));
  EXPECT_EQ(v1.major, 7u);

  ASSERT_TRUE(shell("/usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol1'").ok());
  EXPECT_FALSE(qzsim::loopBoundTo(v1.loop, v1.backingDev, v1.backingIno));

  // A mounted volume can be removed; its device goes with the unmount.
  ASSERT_EQ(mkdir("/dockerfs/v2", 0700), 0);
  ASSERT_TRUE(shell("/usr/bin/mount -t qzfs /dev/qz/dsk/dockerdg/vol2 /dockerfs/v2").ok());
  // Removing a mounted volume succeeds and leaves the mount in place; the loop device stays bound
  // until the unmount.
  ASSERT_TRUE(shell("/usr/sbin/qzedit -g 'dockerdg' -rf rm 'vol2'").ok());
  EXPECT_TRUE(isMountPoint("/dockerfs/v2"));
  ASSERT_TRUE(run({"/usr/bin/umount", "-t", "qzfs", "/dockerfs/v2"}).ok());
  bool bound = true;
  // Release of the loop device may lag the umount, so the check polls every 5 ms, up to 200 times.
  for (int i = 0; i < 200 && bound; ++i) {
    bound = qzsim::loopBoundTo(v2.loop, v2.backingDev, v2.backingIno);
    if (bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(bound);
}

TEST_F(SimStackTest, ResetUnmountsAndReleasesEverything) {
  sim.addDiskGroup("dockerdg", {.loop = true});
  sim.addVolume("dockerdg", "vol1");
  auto v1 = *sim.volume("dockerdg", "vol1");
  ASSERT_EQ(mkdir("/dockerfs/vol1_dockerdg", 0700), 0);
  ASSERT_TRUE(shell("/usr/bin/mount -t qzfs /dev/qz/dsk/dockerdg/vol1 /dockerfs/vol1_dockerdg").ok());
  // The fault would make qzdisk exit 9; reset must drop it as well, since qzdisk list succeeds
  // afterwards.
  sim.fault(Fault("qzdisk").exitWith(9));
  sim.reset();
  EXPECT_FALSE(qzsim::loopBoundTo(v1.loop, v1.backingDev, v1.backingIno));
  EXPECT_FALSE(pathExists("/dockerfs/vol1_dockerdg"));
  EXPECT_FALSE(pathExists("/dev/qz/dsk/dockerdg"));
  EXPECT_TRUE(sim.state().dgs.empty());
  EXPECT_TRUE(shell("/usr/sbin/qzdisk list").ok());
  // Only the qzdisk run after the reset remains, so reset also empties the journal.
  EXPECT_EQ(sim.journal().size(), 1u);
}

TEST_F(SimStackTest, ResetReleasesUnrecordedLoopDevicesOfOurImagesOnly) {
  // The marker file's first line is this run's token; images named token-N.img in the store
  // directory count as the simulator's own.
  std::string token = readFile(qzsim::kMarkerFile);
  token.erase(token.find('\n'));
  // Attaches a loop device to a new image; gives the device's name.
  auto attach = [](const std::string& image) {
    RunResult r = shell("truncate -s 8m '" + image + "' && losetup --find --show '" + image + "'");
    EXPECT_TRUE(r.ok()) << r.err;
    // losetup --show prints the device path; the text between the last "/" and the newline is the
    // name. For "/dev/loop3\n" this is rfind 4, find 10, length 5, giving "loop3".
    return r.out.substr(r.out.rfind('/') + 1, r.out.find('\n') - r.out.rfind('/') - 1);
  };
  auto attached = [](const std::string& loop) {
    // backing_file exists in sysfs only while the loop device is bound.
    return pathExists("/sys/block/" + loop + "/loop/backing_file");
  };
  std::string ours = attach(std::string(qzsim::kStoreDir) + "/" + token + "-999.img");
  std::string theirs = attach(std::string(qzsim::kStoreDir) + "/qzsimother-1.img");
  ASSERT_TRUE(attached(ours));
  ASSERT_TRUE(attached(theirs));
  sim.reset();
  EXPECT_FALSE(attached(ours));
  EXPECT_TRUE(attached(theirs));
  // Reset leaves the other image's device bound, so the test detaches it itself.
  EXPECT_TRUE(run({"losetup", "-d", "/dev/" + theirs}).ok());
}

TEST_F(SimStackTest, ClusterMountRegistration) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  const std::string dir = "/dockerfs/vol1_dockerdg";
  const std::string q = "'" + dir + "'";
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmntadm display " + q).exitStatus, 1);
  // The service group and the node words are stored with the registration; a second add for the
  // same directory fails even without a service group.
  ASSERT_TRUE(shell("/opt/MOLQ/bin/kytmntadm add 'dockerdg' 'vol1' " + q + " 'sg1' all=cluster").ok());
  EXPECT_TRUE(shell("/opt/MOLQ/bin/kytmntadm display " + q).ok());
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmntadm add 'dockerdg' 'vol1' " + q + " all=cluster").exitStatus, 1);
  auto reg = sim.state().registrations.at(dir);
  EXPECT_EQ(reg.serviceGroup, "sg1");
  EXPECT_EQ(reg.nodes, (Args{"all=cluster"}));

  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // kytmount mounts only a registered directory, refuses one that is already mounted, and
  // kytumount refuses one that is not mounted.
  ASSERT_TRUE(shell("/opt/MOLQ/bin/kytmount " + q).ok());
  EXPECT_TRUE(isMountPoint(dir));
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmount " + q).exitStatus, 1);
  ASSERT_TRUE(shell("/opt/MOLQ/bin/kytumount " + q).ok());
  EXPECT_FALSE(isMountPoint(dir));
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytumount " + q).exitStatus, 1);
  // After delete, display, delete and kytmount all fail for the directory.
  ASSERT_TRUE(shell("/opt/MOLQ/bin/kytmntadm delete " + q).ok());
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmntadm display " + q).exitStatus, 1);
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmntadm delete " + q).exitStatus, 1);
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmount " + q).exitStatus, 1);

  // Registered by the fixture, without a service group.
  sim.registerClusterMount("/dockerfs/x", "dockerdg", "vol1");
  EXPECT_TRUE(shell("/opt/MOLQ/bin/kytmntadm display '/dockerfs/x'").ok());
}

TEST_F(SimStackTest, IoCachingNeedsACacheAreaAndAMount) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  const std::string dir = "/dockerfs/vol1_dockerdg";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(shell("/usr/bin/mount -t qzfs /dev/qz/dsk/dockerdg/vol1 " + dir).ok());
  // Enabling fails without a cache area even on a mounted directory.
  EXPECT_EQ(shell("/usr/sbin/jwcache enable '" + dir + "'").exitStatus, 1);
  sim.setCacheArea(true);
  EXPECT_EQ(shell("/usr/sbin/jwcache enable '/dockerfs'").exitStatus, 0);  // a mount too
  // The directory must be a mount point, and one that does not exist fails.
  EXPECT_EQ(shell("/usr/sbin/jwcache enable '/dockerfs/nothing'").exitStatus, 1);
  EXPECT_FALSE(sim.ioCachingEnabled(dir));
  EXPECT_TRUE(shell("/usr/sbin/jwcache enable '" + dir + "'").ok());
  EXPECT_TRUE(sim.ioCachingEnabled(dir));
}

TEST_F(SimStackTest, FaultHitsExactlyTheRunItNames) {
  sim.addDiskGroup("dockerdg");
  sim.addDiskGroup("fardg", {.onDisksOnly = true});
  // The fault matches only runs whose words include "-s" and "import", so the list runs below
  // answer normally.
  sim.fault(Fault("qzdg").when({"-s", "import"}).stdoutText("partial\n").stderrText("no disks\n").exitWith(4));
  const std::vector<std::string> lines = {
      "/usr/sbin/qzdg list 'fardg'",
      "/usr/sbin/qzdisk list | grep '(fardg)'",
      "/usr/sbin/qzdg -s import 'fardg'",
      "/usr/sbin/qzdg list 'dockerdg'",
  };
  std::vector<RunResult> results;
  for (const auto& line : lines) results.push_back(shell(line, true));
  EXPECT_EQ(results[0].exitStatus, 1);
  EXPECT_EQ(results[1].exitStatus, 0);
  EXPECT_EQ(results[2].exitStatus, 4);
  // With merged output, the fault's standard output comes before its standard error.
  EXPECT_EQ(results[2].out, "partial\nno disks\n");
  EXPECT_EQ(results[3].exitStatus, 0);
  EXPECT_FALSE(sim.state().dgs.at("fardg").imported);  // the faulty run did nothing

  auto runs = sim.journal();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].program, "/usr/sbin/qzdg");
  EXPECT_EQ(runs[0].args, (Args{"list", "fardg"}));
  EXPECT_EQ(runs[1].program, "/usr/sbin/qzdisk");
  EXPECT_EQ(runs[1].args, (Args{"list"}));
  EXPECT_EQ(runs[2].args, (Args{"-s", "import", "fardg"}));
  EXPECT_EQ(runs[3].args, (Args{"list", "dockerdg"}));
  // A journal query by a bare name matches the program's base name: the three qzdg runs, but not
  // the qzdisk one.
  EXPECT_EQ(sim.journal("qzdg").size(), 3u);

  sim.clearFaults();
  // Once the faults are cleared, the import that the fault blocked goes through.
  EXPECT_TRUE(shell("/usr/sbin/qzdg -s import 'fardg'").ok());
}

TEST_F(SimStackTest, OneShotFaultFiresOnce) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  // The "make" run does not match "set"; the first set fails and the second runs normally.
  sim.fault(Fault("qzvolgrp").when({"set"}).stderrText("busy\n").exitWith(1).once());
  EXPECT_TRUE(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' make 'vol1_grp' 'vol1'").ok());
  EXPECT_EQ(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' set 'vol1_grp' 'maxiops=5'").err, "busy\n");
  EXPECT_TRUE(shell("/etc/qz/bin/qzvolgrp -g 'dockerdg' set 'vol1_grp' 'maxiops=5'").ok());
}

TEST_F(SimStackTest, FaultKillsBySignal) {
  sim.addDiskGroup("dockerdg");
  struct Case {
    int signal;
    bool core;
  } cases[] = {{SIGKILL, false}, {SIGTERM, false}, {SIGSEGV, true}, {SIGABRT, false}, {34, false}};
  for (const auto& c : cases) {
    // Each once() fault kills only the next qzprint run. run() reports the signal with exit status
    // -1, and output written before the kill is kept.
    sim.fault(Fault("qzprint").stdoutText("before\n").killedBy(c.signal, c.core).once());
    RunResult r = run({"/usr/sbin/qzprint", "-g", "dockerdg"});
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.out, "before\n");
  }
  // Through a shell the status is 128 + the signal.
  sim.fault(Fault("kytmount").killedBy(SIGKILL).once());
  // Through sh the status is 128 + 9 = 137.
  EXPECT_EQ(shell("/opt/MOLQ/bin/kytmount /x").exitStatus, 128 + SIGKILL);
}

TEST_F(SimStackTest, HangingRunWaitsForRelease) {
  sim.addDiskGroup("dockerdg");
  sim.fault(Fault("qzdisk").hang());
  // The shell runs on another thread because the held qzdisk run blocks it until release.
  auto running = std::async(std::launch::async, [] { return shell("/usr/sbin/qzdisk list"); });
  sim.waitHanging("qzdisk");
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Other tools are not held up meanwhile.
  EXPECT_TRUE(shell("/usr/sbin/qzdg list 'dockerdg'").ok());
  sim.release("qzdisk");
  RunResult r = running.get();
  EXPECT_TRUE(r.ok());
  EXPECT_NE(r.out.find("dockerdg01"), std::string::npos);
  // No qzdisk run is held any more, so this call throws instead of returning.
  EXPECT_THROW(sim.waitHanging("qzdisk", 1, 50), std::runtime_error);
}

TEST_F(SimStackTest, JournalKeepsArgumentsAndDescriptors) {
  sim.addDiskGroup("dockerdg");
  // run() passes argv without a shell, so blanks, a newline, shell signs, an empty word and the
  // byte 0xff all reach the tool unchanged.
  const Args odd = {"-g", "dockerdg", "-v", "a b\nc", "'$x;`|&'", "", "\xff"};
  Args argv = {"/usr/sbin/qzprint"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  run(argv);
  // A descriptor that the caller leaks shows in the record.
  shell("/usr/sbin/qzdisk list 7>/dev/null");
  auto runs = sim.journal();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "/usr/sbin/qzprint");
  EXPECT_EQ(runs[0].argv0, "/usr/sbin/qzprint");
  EXPECT_EQ(runs[0].args, odd);
  EXPECT_EQ(runs[0].fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(runs[1].fds, (std::vector<int>{0, 1, 2, 7}));
  // Only signals within kLibcSignals may be ignored, and none may be blocked.
  EXPECT_EQ(runs[1].sigIgnored & ~kLibcSignals, 0u);
  EXPECT_EQ(runs[1].sigBlocked, 0u);
}

TEST_F(SimStackTest, MountHelperRunsAreJournaledUnderTheirOwnPath) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  ASSERT_EQ(mkdir("/dockerfs/a b", 0700), 0);
  sim.fault(Fault("mount.qzfs").stderrText("mount.qzfs: refused\n").exitWith(32));
  // mount hands over to mount.qzfs. The helper's exit status 32 becomes mount's, and the directory
  // with a blank stays one argument.
  RunResult r = shell("/usr/bin/mount -t 'qzfs' '/dev/qz/dsk/dockerdg/vol1' '/dockerfs/a b'", true);
  EXPECT_EQ(r.exitStatus, 32);
  EXPECT_EQ(r.out, "mount.qzfs: refused\n");
  EXPECT_FALSE(isMountPoint("/dockerfs/a b"));
  auto runs = sim.journal();
  // The mount program itself is not journaled; only the helper is, under its own path.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "/usr/sbin/mount.qzfs");
  EXPECT_EQ(runs[0].args, (Args{"/dev/qz/dsk/dockerdg/vol1", "/dockerfs/a b", "-o", "rw"}));
}

TEST_F(SimStackTest, MountOfAVolumeWithoutFileSystemOrDeviceFails) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "nofs", {.fileSystem = false});
  sim.addVolume("dockerdg", "nodev", {.device = false});
  ASSERT_EQ(mkdir("/dockerfs/d", 0700), 0);
  for (const char* vol : {"nofs", "nodev", "missing"}) {
    RunResult r = shell(std::string("/usr/bin/mount -t qzfs /dev/qz/dsk/dockerdg/") + vol +
                        " /dockerfs/d");
    // A volume without a file system, without a device, or missing entirely all make mount exit
    // 32, and no mount is left.
    EXPECT_EQ(r.exitStatus, 32) << vol;
    EXPECT_FALSE(isMountPoint("/dockerfs/d"));
  }
  // mkfs on a volume without a device exits 1.
  EXPECT_EQ(shell("/usr/sbin/mkfs -t qzfs /dev/qz/dsk/dockerdg/nodev").exitStatus, 1);
}

TEST_F(SimStackTest, QzprintIsFast) {
#ifdef TARNWEL_SANITIZED
  GTEST_SKIP() << "a sanitizer build's speed says nothing about the simulated stack's";
#endif
  sim.addDiskGroup("dockerdg");
  // Twenty volumes make the record listing that qzprint reads more than trivial.
  for (int i = 0; i < 20; ++i) sim.addVolume("dockerdg", "vol" + std::to_string(i));
  constexpr int kRuns = 50;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(run({"/usr/sbin/qzprint", "-g", "dockerdg", "-m", "-v", "vol7"}).ok());
  }
  // The total time in milliseconds divided by kRuns gives the mean time per run.
  auto perRun = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start) / kRuns;
  std::printf("qzprint: %.2f ms per run\n", perRun.count());
  // A few milliseconds on an idle machine; the bound leaves room for a busy one.
  EXPECT_LT(perRun.count(), 25.0);
}

}  // namespace
}  // namespace simtest
