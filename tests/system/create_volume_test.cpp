// CreateVolume against the simulated stack: the fresh road with every
// option, the snapshot road, and what each failure leaves behind.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "tests/system/volume_ops_fixture.h"

namespace voltest {
namespace {

using korvalent::ConfigValues;
using korvalent::Error;
using simtest::Fault;

// The mount directory is "<volume>_<group>" under /dockerfs and the device node is
// /dev/qz/dsk/<group>/<volume>, here for vol1 in dockerdg.
const char kDir[] = "/dockerfs/vol1_dockerdg";
const char kDev[] = "/dev/qz/dsk/dockerdg/vol1";
// Compared whole against the error CreateVolume returns when iocache is on but no cache area
// exists, so any wording change must match exactly.
const char kCacheAdvice[] =
    "Cache area with noauto type needs to be created before enabling IO caching on a volume. You can "
    "create cache area using:\n# jwcache create [-t qzfs] [size] daname[..] --noauto\nRefer to jwcache "
    "create --help for more details.";

// Mirrors CreateVolume's parameters so a test sets only the ones it needs with designated
// initializers; empty strings and maxiops 0 are the values left unset.
struct Opts {
  std::string size, layout, iocache;
  int64_t maxiops = 0;
  std::string sourcevol, cacheobjsize, cluster, service_group, extended_attr, extended_fs_attr;
};

class CreateVolumeTest : public VolumeOpsTest {
 protected:
  // As the driver does: one reading of the defaults file for the request.
  Error create(const std::string& name, const Opts& o = {}) {
    // The defaults file is read again on each create call, so setDefaults or unlink between two
    // calls affects the next one.
    ConfigValues config = korvalent::readDefaultFile();
    return korvalent::CreateVolume(config, name, o.size, o.layout, o.iocache, o.maxiops, o.sourcevol, o.cacheobjsize,
                                   o.cluster, o.service_group, o.extended_attr, o.extended_fs_attr);
  }

  // Keeps only records starting "CreateVolume:", so helper records such as makeDir's do not break
  // the exact comparisons.
  std::vector<Record> ownRecords() { return recordsOf({"CreateVolume:"}); }
};

// The default run lists the group, makes the volume at 200m with no extra words, then runs mkfs;
// 200m is 200*2048 sectors of 512 bytes. The directory mode is 0700 masked by the process umask,
// and no cluster registration is made.
TEST_F(CreateVolumeTest, FreshVolumeWithTheDefaults) {
  Error err = create("vol1");
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(runs(), (std::vector<Words>{{"qzdg", "list", "dockerdg"},
                                        {"qzassist", "-g", "dockerdg", "make", "vol1", "200m"},
                                        {"mkfs.qzfs", kDev}}));
  EXPECT_EQ(ownRecords(),
            (std::vector<Record>{
                {Level::kDebug, "CreateVolume: Create volume request for vol1"},
                {Level::kDebug, "CreateVolume: cmd = /usr/sbin/qzassist -g 'dockerdg' make 'vol1' '200m'"},
                {Level::kInfo, "CreateVolume: Successfully created volume vol1"},
                {Level::kInfo, "CreateVolume: Successfully executed mkfs on /dev/qz/dsk/dockerdg/vol1"},
            }));
  EXPECT_TRUE(hasRecord(Level::kInfo, "makeDir: Successfully created directory /dockerfs/vol1_dockerdg"));

  auto vol = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->hasFs);
  EXPECT_EQ(vol->sectors, 200 * 2048);
  EXPECT_EQ(vol->layout, "");
  EXPECT_TRUE(vol->tags.empty());
  EXPECT_TRUE(vol->volgrp.empty());
  struct stat sb;
  ASSERT_EQ(lstat(kDir, &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  // umask(umask(0)) reads the current mask and puts it back; with mask 0177 the expected mode is
  // 0700 & ~0177 = 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
  EXPECT_TRUE(sim.state().registrations.empty());
}

// An explicit size wins over the defaults file, whose size applies only when none is given.
TEST_F(CreateVolumeTest, SizeOptionAndDefaultSize) {
  setDefaults("size=300m\n");
  ASSERT_FALSE(create("vol1", {.size = "1g"}));
  ASSERT_FALSE(create("vol2"));
  EXPECT_EQ(runs("qzassist"), (std::vector<Words>{{"qzassist", "-g", "dockerdg", "make", "vol1", "1g"},
                                                  {"qzassist", "-g", "dockerdg", "make", "vol2", "300m"}}));
}

// One scenario: defaults file text, requested layout, words expected after the size in the make
// command, and the layout stored on the volume.
struct LayoutCase {
  const char* defaults;  // defaults file, or nullptr for none
  std::string layout;
  Words makeTail;  // make words after the size
  std::string stored;
};

// Only exact lowercase "auto", an empty layout with no default, or an empty default add no layout
// word, and "auto" also overrides a default; any other value passes as a single word with case and
// shell characters intact. Each case uses a new name and a cleared journal so runs() sees only its
// own make.
TEST_F(CreateVolumeTest, LayoutWord) {
  const LayoutCase cases[] = {
      {nullptr, "auto", {}, ""},
      {nullptr, "AUTO", {"layout=AUTO"}, "AUTO"},
      {nullptr, "", {}, ""},
      {nullptr, "stripe,ncol=2", {"layout=stripe,ncol=2"}, "stripe,ncol=2"},
      {nullptr, "mir ror'$(x)", {"layout=mir ror'$(x)"}, "mir ror'$(x)"},
      {"layout=stripe\n", "", {"layout=stripe"}, "stripe"},
      {"layout=stripe\n", "auto", {}, ""},
      {"layout=\n", "", {}, ""},
  };
  int n = 0;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::string("layout \"") + c.layout + "\" defaults " + (c.defaults ? c.defaults : "none"));
    // Drops the previous case's defaults file before writing this one; a missing file just makes
    // unlink fail.
    unlink(korvalent::kDefaultsFile);
    if (c.defaults) setDefaults(c.defaults);
    sim.clearJournal();
    std::string name = "vol" + std::to_string(++n);
    Error err = create(name, {.layout = c.layout});
    ASSERT_FALSE(err) << err.text();
    Words make{"qzassist", "-g", "dockerdg", "make", name, "200m"};
    make.insert(make.end(), c.makeTail.begin(), c.makeTail.end());
    EXPECT_EQ(runs("qzassist"), std::vector<Words>{make});
    EXPECT_EQ(sim.volume("dockerdg", name)->layout, c.stored);
  }
}

// With a cache area, iocache=on first lists caches, then adds "tag=iocache=on" after the size, and
// the volume stores it as its only tag.
TEST_F(CreateVolumeTest, IoCachingWithACacheArea) {
  sim.setCacheArea(true);
  Error err = create("vol1", {.iocache = "on"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzdg", "list", "dockerdg"},
                                        {"jwcache", "list"},
                                        {"qzassist", "-g", "dockerdg", "make", "vol1", "200m", "tag=iocache=on"},
                                        {"mkfs.qzfs", kDev}}));
  EXPECT_EQ(sim.volume("dockerdg", "vol1")->tags, (std::vector<std::string>{"iocache=on"}));
}

// Without a cache area the request stops after the cache listing: nothing is made, no directory or
// registration follows despite cluster=yes, and only the request record is logged.
TEST_F(CreateVolumeTest, IoCachingWithoutACacheAreaMakesNothing) {
  Error err = create("vol1", {.iocache = "on", .cluster = "yes"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kCacheAdvice);
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzdg", "list", "dockerdg"}, {"jwcache", "list"}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{{Level::kDebug, "CreateVolume: Create volume request for vol1"}}));
  EXPECT_FALSE(sim.volume("dockerdg", "vol1"));
  EXPECT_FALSE(simtest::pathExists(kDir));
}

// Values that differ from "on" by case, wording or a trailing space are ignored: no cache listing
// and no tag.
TEST_F(CreateVolumeTest, IoCachingOnlyForExactlyOn) {
  for (const std::string value : {"ON", "On", "yes", "on "}) {
    SCOPED_TRACE(value);
    sim.reset();
    sim.addDiskGroup("dockerdg");
    ASSERT_FALSE(create("vol1", {.iocache = value}));
    EXPECT_TRUE(runs("jwcache").empty());
    EXPECT_EQ(runs("qzassist"), (std::vector<Words>{{"qzassist", "-g", "dockerdg", "make", "vol1", "200m"}}));
  }
}

// Fixes the word order as layout, iocache tag, then extended attributes, which are split on any
// whitespace with outer blanks dropped and also stored as the volume's attrs.
TEST_F(CreateVolumeTest, AllMakeWordsInOrder) {
  sim.setCacheArea(true);
  ASSERT_FALSE(create("vol1", {.layout = "AUTO", .iocache = "on", .extended_attr = " nmirror=2\t\nlogtype=dco  "}));
  EXPECT_EQ(runs("qzassist"), (std::vector<Words>{{"qzassist", "-g", "dockerdg", "make", "vol1", "200m", "layout=AUTO",
                                                   "tag=iocache=on", "nmirror=2", "logtype=dco"}}));
  EXPECT_EQ(sim.volume("dockerdg", "vol1")->attrs, (std::vector<std::string>{"nmirror=2", "logtype=dco"}));
}

// A nonzero maxiops, negative included, makes a group "<volume>_grp" holding the volume and then
// sets the limit; 0 makes no group. Only the 0 case checks the result, since the -1 limit is
// refused.
TEST_F(CreateVolumeTest, MaxIops) {
  struct Case {
    int64_t maxiops;
    std::vector<Words> volgrp;
  };
  const Case cases[] = {
      {0, {}},
      {500,
       {{"qzvolgrp", "-g", "dockerdg", "make", "vol1_grp", "vol1"},
        {"qzvolgrp", "-g", "dockerdg", "set", "vol1_grp", "maxiops=500"}}},
      {-1,
       {{"qzvolgrp", "-g", "dockerdg", "make", "vol1_grp", "vol1"},
        {"qzvolgrp", "-g", "dockerdg", "set", "vol1_grp", "maxiops=-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxiops);
    sim.reset();
    sim.addDiskGroup("dockerdg");
    Error err = create("vol1", {.maxiops = c.maxiops});
    EXPECT_EQ(runs("qzvolgrp"), c.volgrp);
    if (c.maxiops == 0) {
      EXPECT_FALSE(err);
      EXPECT_TRUE(sim.volume("dockerdg", "vol1")->volgrp.empty());
    }
  }
}

// Five runs in order (list, make, group make, group set, mkfs), so the limit is in place before
// the file system is built.
TEST_F(CreateVolumeTest, MaxIopsSetBeforeTheFileSystem) {
  ASSERT_FALSE(create("vol1", {.maxiops = 500}));
  std::vector<Words> all = runs();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1][0], "qzassist");
  EXPECT_EQ(all[2][3], "make");
  EXPECT_EQ(all[3][3], "set");
  EXPECT_EQ(all[4][0], "mkfs.qzfs");
  auto st = sim.state();
  EXPECT_EQ(st.dgs["dockerdg"].volgrps["vol1_grp"].maxiops, 500);
  EXPECT_EQ(st.dgs["dockerdg"].vols["vol1"].volgrp, "vol1_grp");
}

// A refused limit aborts before mkfs and the directory, yet the volume and its group membership
// remain; the text is the step message, then "Internal error: " and the tool's stderr.
TEST_F(CreateVolumeTest, NegativeLimitRefusedLeavesTheVolumeInItsGroup) {
  Error err = create("vol1", {.maxiops = -1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Error occurred while setting maxiops on volume vol1\nInternal error: qzvolgrp: ERROR: Invalid "
            "value for maxiops: -1");
  EXPECT_TRUE(runs("mkfs.qzfs").empty());
  auto vol = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(vol);
  EXPECT_FALSE(vol->hasFs);
  EXPECT_EQ(vol->volgrp, "vol1_grp");
  EXPECT_FALSE(simtest::pathExists(kDir));
  // setMaxIops's error passes unchanged, without a record of CreateVolume's own.
  EXPECT_EQ(ownRecords().size(), 3u);
}

// mkfs gets -o whenever the attribute text is non-empty, even whitespace only, followed by each
// whitespace-separated word as its own argument before the device; quotes and $() pass through
// literally.
TEST_F(CreateVolumeTest, FileSystemOptions) {
  struct Case {
    std::string attr;
    Words mkfs;
  };
  const Case cases[] = {
      {"", {"mkfs.qzfs", kDev}},
      // The test is on the text, not on its words.
      {"   ", {"mkfs.qzfs", "-o", kDev}},
      {"\t", {"mkfs.qzfs", "-o", kDev}},
      {"largefiles  bsize=8192\n", {"mkfs.qzfs", "-o", "largefiles", "bsize=8192", kDev}},
      {"a'b $(c)", {"mkfs.qzfs", "-o", "a'b", "$(c)", kDev}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.attr + "\"");
    sim.reset();
    sim.addDiskGroup("dockerdg");
    ASSERT_FALSE(create("vol1", {.extended_fs_attr = c.attr}));
    EXPECT_EQ(runs("mkfs.qzfs"), std::vector<Words>{c.mkfs});
  }
}

// Only exact "yes" registers the mount, keyed by the directory; the service group word is left out
// when empty. Every case still logs the same four records as the default run.
TEST_F(CreateVolumeTest, ClusterRegistration) {
  struct Case {
    std::string cluster, serviceGroup;
    std::vector<Words> kytmntadm;
  };
  const Case cases[] = {
      {"yes", "sg1", {{"kytmntadm", "add", "dockerdg", "vol1", kDir, "sg1", "all=cluster"}}},
      {"yes", "", {{"kytmntadm", "add", "dockerdg", "vol1", kDir, "all=cluster"}}},
      {"YES", "sg1", {}},
      {"no", "sg1", {}},
      {"", "sg1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster + "/" + c.serviceGroup);
    sim.reset();
    sim.addDiskGroup("dockerdg");
    capture.clear();
    Error err = create("vol1", {.cluster = c.cluster, .service_group = c.serviceGroup});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(runs("kytmntadm"), c.kytmntadm);
    auto regs = sim.state().registrations;
    EXPECT_EQ(regs.size(), c.kytmntadm.size());
    if (!c.kytmntadm.empty()) {
      EXPECT_EQ(regs[kDir].serviceGroup, c.serviceGroup);
      EXPECT_EQ(regs[kDir].vol, "vol1");
      // The directory is made before the registration names it.
      EXPECT_EQ(runs().back()[0], "kytmntadm");
    }
    // A registration adds no record of its own.
    EXPECT_EQ(ownRecords().size(), 4u);
  }
}

// The error text is the step message, then "Internal error: " with stdout and stderr each trimmed
// and joined by a newline ("\n  partial\n" becomes "partial"); the logged record adds ": exit
// status 3". Nothing done before is undone.
TEST_F(CreateVolumeTest, ClusterRegistrationFails) {
  sim.fault(Fault("kytmntadm").when({"add"}).stdoutText("\n  partial\n").stderrText("cluster down \n").exitWith(3));
  Error err = create("vol1", {.cluster = "yes"});
  ASSERT_TRUE(err);
  const std::string text =
      "Error occurred while creating HMZ resource for volume vol1\nInternal error: partial\ncluster down";
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "CreateVolume: " + text + ": exit status 3"}));
  // The volume, its file system and its empty directory stay.
  auto vol = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->hasFs);
  EXPECT_TRUE(isDirectory(kDir));
}

// The second make of the same name fails in the simulated qzassist, and the request stops right
// after it. This record joins ", exit status 1" with a comma, where the other failed steps use a
// colon.
TEST_F(CreateVolumeTest, MakeCommandFails) {
  ASSERT_FALSE(create("vol1"));
  clearAll();
  Error err = create("vol1", {.cluster = "yes"});
  ASSERT_TRUE(err);
  const std::string text =
      "Error occurred while creating a volume vol1\nInternal error: qzassist: ERROR: Record vol1 already "
      "exists in disk group dockerdg";
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(ownRecords(),
            (std::vector<Record>{
                {Level::kDebug, "CreateVolume: Create volume request for vol1"},
                {Level::kDebug, "CreateVolume: cmd = /usr/sbin/qzassist -g 'dockerdg' make 'vol1' '200m'"},
                {Level::kError, "CreateVolume: " + text + ", exit status 1"},
            }));
  EXPECT_EQ(runs(),
            (std::vector<Words>{{"qzdg", "list", "dockerdg"}, {"qzassist", "-g", "dockerdg", "make", "vol1", "200m"}}));
}

// A failed mkfs leaves the volume without a file system and skips both the directory and the
// registration.
TEST_F(CreateVolumeTest, FileSystemMakerFails) {
  sim.fault(Fault("mkfs.qzfs").stderrText("mkfs.qzfs: bad superblock\n").exitWith(1));
  Error err = create("vol1", {.cluster = "yes"});
  ASSERT_TRUE(err);
  const std::string text =
      "Error occurred while building qzfs file system on volume vol1\nInternal error: mkfs.qzfs: bad superblock";
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(ownRecords().back(), (Record{Level::kError, "CreateVolume: " + text + ": exit status 1"}));
  auto vol = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(vol);
  EXPECT_FALSE(vol->hasFs);
  EXPECT_FALSE(simtest::pathExists(kDir));
  EXPECT_TRUE(runs("kytmntadm").empty());
}

// A regular file at the directory path makes mkdir fail with a message naming the path twice; the
// file is not replaced, the file system stays and no registration follows.
TEST_F(CreateVolumeTest, MountDirectoryCannotBeMade) {
  simtest::writeFile(kDir, "in the way\n");
  Error err = create("vol1", {.cluster = "yes"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Error creating directory /dockerfs/vol1_dockerdg mkdir /dockerfs/vol1_dockerdg: not a "
            "directory");
  EXPECT_EQ(simtest::readFile(kDir), "in the way\n");
  EXPECT_TRUE(sim.volume("dockerdg", "vol1")->hasFs);
  EXPECT_TRUE(runs("kytmntadm").empty());
}

// When the group list fails the driver lists disks, then returns the creation advice; nothing is
// made and only the request is logged.
TEST_F(CreateVolumeTest, DiskGroupMissing) {
  sim.reset();  // no disk group at all
  clearAll();
  Error err = create("vol1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Please create a diskgroup called dockerdg before running this command. You can create it using # "
            "qzdg -s init dockerdg <disk_1> <disk_2> ... <disk_n>");
  EXPECT_EQ(runs(), (std::vector<Words>{{"qzdg", "list", "dockerdg"}, {"qzdisk", "list"}}));
  EXPECT_EQ(ownRecords(), (std::vector<Record>{{Level::kDebug, "CreateVolume: Create volume request for vol1"}}));
}

// A group found only on disks is imported, as the third command, before the volume is made.
TEST_F(CreateVolumeTest, DiskGroupOnTheDisksIsImported) {
  sim.reset();
  sim.addDiskGroup("dockerdg", {.onDisksOnly = true});
  Error err = create("vol1");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(runs()[2], (Words{"qzdg", "-s", "import", "dockerdg"}));
  EXPECT_TRUE(sim.volume("dockerdg", "vol1"));
}

TEST_F(CreateVolumeTest, ValuesReachTheToolsWhole) {
  // Any expansion by a shell would change what the tools receive.
  const std::string name = "v 1'$(id)`id`;|&>x";
  // A size containing a space must reach the volume manager as one word; the second round removes
  // the defaults file so the 200m default lets the request succeed.
  setDefaults("size=1 00m\n");
  Error err = create(name, {.cluster = "yes", .service_group = "s g"});
  // The volume manager refuses the size, but it received it whole.
  ASSERT_TRUE(err);
  EXPECT_EQ(runs("qzassist"), (std::vector<Words>{{"qzassist", "-g", "dockerdg", "make", name, "1 00m"}}));

  unlink(korvalent::kDefaultsFile);
  sim.clearJournal();
  err = create(name, {.cluster = "yes", .service_group = "s g"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(runs("mkfs.qzfs"), (std::vector<Words>{{"mkfs.qzfs", "/dev/qz/dsk/dockerdg/" + name}}));
  // The directory name keeps every special character of the volume name.
  const std::string dir = "/dockerfs/" + name + "_dockerdg";
  EXPECT_EQ(runs("kytmntadm"), (std::vector<Words>{{"kytmntadm", "add", "dockerdg", name, dir, "s g", "all=cluster"}}));
  EXPECT_TRUE(isDirectory(dir));
}

// --- The snapshot road -------------------------------------------------------

class SnapshotTest : public CreateVolumeTest {
 protected:
  // The source's length is given as text, so tests can make qzprint list odd values.
  void addSource(const std::string& listedLength) { sim.addVolume("dockerdg", "src", {.listedLength = listedLength}); }
};

// Without cacheobjsize the cache size is 30% of the listed length, rounded down: 2048 gives 614, 3
// gives 0, 4 gives 1, and "+100" reads as 100 and gives 30. The largest 64-bit value gives
// 9223372036854775807*3/10 = 2767011611056432742, so the computation must not overflow.
TEST_F(SnapshotTest, DefaultCacheSizeIsThirtyPercent) {
  struct Case {
    std::string listed, cachesize;
  };
  const Case cases[] = {
      {"2048", "614"},
      {"3", "0"},
      {"4", "1"},
      {"+100", "30"},
      {"0", "0"},
      {"9223372036854775807", "2767011611056432742"},
      // Beyond the 64-bit range the listed length reads as the limit.
      {"99999999999999999999", "2767011611056432742"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    sim.reset();
    sim.addDiskGroup("dockerdg");
    addSource(c.listed);
    capture.clear();
    Error err = create("snap1", {.sourcevol = "src"});
    ASSERT_FALSE(err) << err.text();
    // The source is listed three times (existence, size, then a "-m" probe) before prepare and a
    // make whose spec joins its fields with '/'. A successful snapshot adds no record beyond the
    // request.
    EXPECT_EQ(runs(), (std::vector<Words>{
                          {"qzdg", "list", "dockerdg"},
                          {"qzprint", "-g", "dockerdg", "-v", "src"},  // volumeExist
                          {"qzprint", "-g", "dockerdg", "-v", "src"},  // getVolumeSize
                          {"qzprint", "-g", "dockerdg", "-v", "src", "-m"},
                          {"qzsnap", "-g", "dockerdg", "prepare", "src"},
                          {"qzsnap", "-g", "dockerdg", "make", "source=src/newvol=snap1/cachesize=" + c.cachesize},
                      }));
    EXPECT_EQ(sim.volume("dockerdg", "snap1")->snapshotOf, "src");
    EXPECT_EQ(ownRecords(), (std::vector<Record>{{Level::kDebug, "CreateVolume: Create volume request for snap1"}}));
  }
}

// A given cache size goes to qzsnap verbatim, without asking the source's size; qzsnap rejects
// non-numeric text, and "10m" is stored as given.
TEST_F(SnapshotTest, GivenCacheSizePassesUnchanged) {
  addSource("2048");
  Error err = create("snap1", {.sourcevol = "src", .cacheobjsize = "not a number"});
  EXPECT_EQ(runs("qzsnap").back(),
            (Words{"qzsnap", "-g", "dockerdg", "make", "source=src/newvol=snap1/cachesize=not a number"}));
  // Only volumeExist and the probe list the source: its size is not asked.
  EXPECT_EQ(runs("qzprint").size(), 2u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Error occurred while creating the snapshot of volume src\nInternal error: qzsnap: ERROR: Invalid "
            "cachesize not a number");

  sim.clearJournal();
  err = create("snap2", {.sourcevol = "src", .cacheobjsize = "10m"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(sim.volume("dockerdg", "snap2")->cachesize, "10m");
}

// With sourcevol every fresh-volume option is ignored, and the cache size still defaults from the
// listed length (2048 gives 614).
TEST_F(SnapshotTest, OtherOptionsChangeNothing) {
  addSource("2048");
  sim.setCacheArea(true);
  Error err = create("snap1", {.size = "1g",
                               .layout = "stripe",
                               .iocache = "on",
                               .maxiops = 100,
                               .sourcevol = "src",
                               .cluster = "yes",
                               .service_group = "sg",
                               .extended_attr = "a=1",
                               .extended_fs_attr = "b=2"});
  ASSERT_FALSE(err) << err.text();
  for (const char* tool : {"qzassist", "jwcache", "qzvolgrp", "mkfs.qzfs", "kytmntadm"}) {
    EXPECT_TRUE(runs(tool).empty()) << tool;
  }
  EXPECT_FALSE(simtest::pathExists("/dockerfs/snap1_dockerdg"));
  auto snap = sim.volume("dockerdg", "snap1");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->tags.empty());
  EXPECT_EQ(snap->cachesize, "614");
}

// A missing source stops the request after one listing, whatever cacheobjsize is.
TEST_F(SnapshotTest, MissingSource) {
  for (const std::string cacheobjsize : {"", "10m"}) {
    SCOPED_TRACE(cacheobjsize);
    clearAll();
    Error err = create("snap1", {.sourcevol = "nosuch", .cacheobjsize = cacheobjsize});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "Source volume nosuch does not exist!");
    EXPECT_EQ(runs(),
              (std::vector<Words>{{"qzdg", "list", "dockerdg"}, {"qzprint", "-g", "dockerdg", "-v", "nosuch"}}));
    EXPECT_EQ(ownRecords(), (std::vector<Record>{{Level::kDebug, "CreateVolume: Create volume request for snap1"}}));
  }
}

// A listed length of "-" or a negative number aborts before any qzsnap run, logging only the
// request.
TEST_F(SnapshotTest, BadListedLength) {
  for (const std::string listed : {"-", "-5"}) {
    SCOPED_TRACE(listed);
    sim.reset();
    sim.addDiskGroup("dockerdg");
    addSource(listed);
    capture.clear();
    Error err = create("snap1", {.sourcevol = "src"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "Bad volume size returned, aborting!");
    EXPECT_TRUE(runs("qzsnap").empty());
    EXPECT_EQ(ownRecords().size(), 1u);
  }
}

}  // namespace
}  // namespace voltest
