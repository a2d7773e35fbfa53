// The storage queries against the simulated stack: what each tool was run
// with, the answer, and the log records, for the yes and the no of each
// question and for commands that fail, die or can't start.
#include <signal.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/system/storage_test_support.h"

namespace storagetest {
namespace {

using korvalent::ConfigValues;
using simtest::Fault;

// Adds nothing to StorageTest. Each test below uses its sim, capture, runs(), startCase and
// callWithShell, and compares the tool runs and log records a query leaves behind.
class StorageQueriesTest : public StorageTest {};

// Options with only the size set. The "sectors of the real listing" case uses sized("1m") and
// expects the size query to return 2048.
simtest::VolumeOptions sized(std::string size) {
  simtest::VolumeOptions o;
  o.size = std::move(size);
  return o;
}
// Options with only the tag list set, for the test that passes a tag holding blanks and quotes.
simtest::VolumeOptions taggedWith(std::vector<std::string> tags) {
  simtest::VolumeOptions o;
  o.tags = std::move(tags);
  return o;
}
// A shared disk group. With onDisksOnly set, the GetVolumeScope "not imported" case expects the
// scope to be reported as local, not global.
simtest::DiskGroupOptions sharedDg(bool onDisksOnly = false) {
  simtest::DiskGroupOptions o;
  o.shared = true;
  o.onDisksOnly = onDisksOnly;
  return o;
}

// The disk group "dockerdg" with one volume.
std::function<void(simtest::SimStack&)> volume(std::string name) {
  // The name is captured by value, so each returned setup still holds its own name when the case
  // loop runs it later.
  return [name](simtest::SimStack& s) {
    s.addDiskGroup("dockerdg");
    s.addVolume("dockerdg", name);
  };
}

// --- volumeExist -------------------------------------------------------------

TEST_F(StorageQueriesTest, VolumeExist) {
  // The exact command text the debug record must show, with each argument in single quotes; runs()
  // sees the same arguments unquoted.
  const std::string line = "/usr/sbin/qzprint -g 'dockerdg' -v 'vol1'";
  // setup builds the stack for one case. noShell sends the query down callWithShell's no-shell
  // path, where the loop expects no tool run at all. want is the expected answer.
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    bool want;
  } cases[] = {
      {"listed", volume("vol1"), false, true},
      {"not in the disk group", volume("vol2"), false, false},
      {"no such disk group", [](auto&) {}, false, false},
      {"listing killed",
       [](auto& s) {
         volume("vol1")(s);
         s.fault(Fault("qzprint").killedBy(SIGKILL));
       },
       false, false},
      {"no shell", volume("vol1"), true, false},
  };
  // startCase resets before each setup. capture.clear comes after setup, so only the query's own
  // records are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    bool got = callWithShell(c.noShell, [&] { return korvalent::volumeExist(ConfigValues{}, "vol1"); });

    EXPECT_EQ(got, c.want);
    std::vector<ToolRun> want;
    // A single qzprint run is expected only when there is a shell. Disk group and volume arrive as
    // separate, whole arguments.
    if (!c.noShell) want.push_back({"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "vol1"});
    EXPECT_EQ(runs(), want);
    // The debug record comes first in every case, even with no shell or a killed listing. The info
    // record is added whenever the answer is false.
    Records records{debug("volumeExist: cmd = " + line)};
    if (!c.want) records.push_back(info("volumeExist: Volume vol1 doesn't exist"));
    EXPECT_EQ(capture.records(), records);
  }
}

// The disk group is taken from the caller's ConfigValues, not from the defaults file.
TEST_F(StorageQueriesTest, VolumeExistAsksTheCallersDiskGroup) {
  sim.addDiskGroup("dg2");
  sim.addVolume("dg2", "vol1");
  // A defaults file that says otherwise is not read.
  writeDefaults("diskgroup=dockerdg\n");
  // The defaults file names dockerdg, but both the run and the record must name dg2.
  ConfigValues config;
  config.diskGroup = "dg2";
  capture.clear();

  EXPECT_TRUE(korvalent::volumeExist(config, "vol1"));

  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzprint", "-g", "dg2", "-v", "vol1"}}));
  EXPECT_EQ(capture.records(), Records{debug("volumeExist: cmd = /usr/sbin/qzprint -g 'dg2' -v 'vol1'")});
}

// Disk group and volume names holding blanks, quotes and shell characters must reach qzprint each
// as one argument.
TEST_F(StorageQueriesTest, VolumeExistPassesOddValuesWhole) {
  sim.addDiskGroup(kOddDg);
  sim.addVolume(kOddDg, kOddName);
  ConfigValues config;
  config.diskGroup = kOddDg;
  capture.clear();

  EXPECT_TRUE(korvalent::volumeExist(config, kOddName));
  // A name holding a single quote. Its debug record below shows the quote written as '\'' inside
  // the quoted word.
  EXPECT_FALSE(korvalent::volumeExist(config, "it's"));

  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzprint", "-g", kOddDg, "-v", kOddName},
                                          {"/usr/sbin/qzprint", "-g", kOddDg, "-v", "it's"}}));
  // The first call is true and logs only its debug record (index 0). The second is false and logs
  // a debug record (index 1), then an info record (index 2). So index 1 is the second call's
  // command.
  ASSERT_EQ(capture.records().size(), 3u);
  EXPECT_EQ(capture.records()[1], debug("volumeExist: cmd = /usr/sbin/qzprint -g 'd g'\\''$PATH;\"q\"' -v 'it'\\''s'"));
}

// --- getVolumeSize -----------------------------------------------------------

constexpr char kSizeLine[] =
    "/usr/sbin/qzprint -g 'dockerdg' -v 'vol1' | awk 'NR == 2 {print $5}' | grep -e \"[0-9].*\"";

// want is the returned size. failed picks the error record over the info record. output is the
// listing text the error record quotes, and it may be empty. noShell works as in the other tables.
struct SizeCase {
  std::string name;
  std::function<void(simtest::SimStack&)> setup;
  int64_t want;
  bool failed;
  std::string output;  // of a failed listing, as its record shows it
  bool noShell;
};

// A disk group "dockerdg" with the volume vol1 whose listing shows `length`.
std::function<void(simtest::SimStack&)> listed(std::string length) {
  // listedLength is the text in the fifth field of the listing's second line, the one the awk step
  // prints.
  return [length](simtest::SimStack& s) {
    s.addDiskGroup("dockerdg");
    simtest::VolumeOptions o;
    o.listedLength = length;
    s.addVolume("dockerdg", "vol1", o);
  };
}

TEST_F(StorageQueriesTest, GetVolumeSize) {
  // Twenty digits overflow int64_t, so the expected answer is clamped. For example,
  // "12345678901234567890" exceeds 9223372036854775807 and gives kMax, and its negative gives
  // kMin.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // "2g" and "1.5" contain a digit, so grep passes them. They are not whole integers and give 0
  // with a success record. A listed "-1" equals the failure value, so only the record tells it
  // apart from a failure.
  const SizeCase cases[] = {
      {"plain", listed("512"), 512, false, "", false},
      {"plus sign", listed("+512"), 512, false, "", false},
      {"minus sign", listed("-512"), -512, false, "", false},
      {"listed -1", listed("-1"), -1, false, "", false},
      {"unit letter", listed("2g"), 0, false, "", false},
      {"fraction", listed("1.5"), 0, false, "", false},
      {"twenty digits", listed("12345678901234567890"), kMax, false, "", false},
      {"twenty digits after a minus", listed("-12345678901234567890"), kMin, false, "", false},
      {"sectors of the real listing",
       [](auto& s) {
         s.addDiskGroup("dockerdg");
         s.addVolume("dockerdg", "vol1", sized("1m"));
       },
       2048, false, "", false},
      // grep passes on no line without a digit, so these fail.
      {"lone dash", listed("-"), -1, true, "", false},
      {"one line only",
       [](auto& s) {
         // A listing with only its header line leaves awk nothing to print, so the query fails
         // with an empty output in the error record.
         s.addDiskGroup("dockerdg");
         s.fault(Fault("qzprint").stdoutText("TY NAME ASSOC KSTATE LENGTH\n").exitWith(0));
       },
       -1, true, "", false},
      {"second line of four fields",
       [](auto& s) {
         s.addDiskGroup("dockerdg");
         // The second line has four fields, so field 5 is empty and the query fails.
         s.fault(Fault("qzprint").stdoutText("TY NAME ASSOC KSTATE LENGTH\nv vol1 fsgen ENABLED\n").exitWith(0));
       },
       -1, true, "", false},
      {"missing volume", [](auto& s) { s.addDiskGroup("dockerdg"); }, -1, true,
       "qzprint: ERROR: Record vol1 not found in disk group dockerdg\n", false},
      {"text on standard error beside the number",
       [](auto& s) {
         // Text on standard error makes the answer 0 even though the listing shows 512, and it is
         // still logged as a success rather than an error.
         listed("512")(s);
         s.fault(Fault("qzprint").stderrText("qzprint: warning: disk slow\n"));
       },
       0, false, "", false},
      {"listing killed",
       [](auto& s) {
         // A killed qzprint fails the query, and the error record quotes kKilledOutput.
         listed("512")(s);
         s.fault(Fault("qzprint").killedBy(SIGKILL));
       },
       -1, true, kKilledOutput, false},
      {"no shell", listed("512"), -1, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    // getVolumeSize takes the disk group directly instead of a ConfigValues.
    int64_t got = callWithShell(c.noShell, [&] { return korvalent::getVolumeSize("dockerdg", "vol1"); });

    EXPECT_EQ(got, c.want);
    std::vector<ToolRun> want;
    if (!c.noShell) want.push_back({"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "vol1"});
    EXPECT_EQ(runs(), want);
    // On failure the error record ends with the quoted output and one more line feed. On success
    // the info record holds the whole pipeline and the returned size.
    if (c.failed) {
      EXPECT_EQ(
          capture.records(),
          Records{error("getVolumeSize: Error fetching volume size for vol1 Internal error: " + c.output + "\n")});
    } else {
      EXPECT_EQ(capture.records(),
                Records{info(std::string("getVolumeSize: cmd = ") + kSizeLine + ", size = " + std::to_string(c.want))});
    }
  }
}

TEST_F(StorageQueriesTest, GetVolumeSizePassesOddValuesWhole) {
  sim.addDiskGroup(kOddDg);
  sim.addVolume(kOddDg, kOddName);
  // The listing of a name with blanks has its length in another field, so
  // the answer comes from a listing of our own.
  sim.fault(Fault("qzprint").stdoutText("TY NAME ASSOC KSTATE LENGTH\nv x fsgen ENABLED 777 -\n").exitWith(0));
  // The faulted listing answers both calls below, so each returns 777.
  capture.clear();

  EXPECT_EQ(korvalent::getVolumeSize(kOddDg, kOddName), 777);
  EXPECT_EQ(korvalent::getVolumeSize("dockerdg", "it's"), 777);

  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzprint", "-g", kOddDg, "-v", kOddName},
                                          {"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "it's"}}));
  // Each call logs one info record. Index 1 belongs to the second call, whose volume name holds a
  // single quote.
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1],
            info("getVolumeSize: cmd = /usr/sbin/qzprint -g 'dockerdg' -v 'it'\\''s' | awk 'NR == 2 {print $5}' | "
                 "grep -e \"[0-9].*\", size = 777"));
}

// --- isVolTagSet ---------------------------------------------------------------

TEST_F(StorageQueriesTest, IsVolTagSet) {
  // The tags are copied into each setup, so the returned lambda does not depend on the argument's
  // lifetime.
  auto tagged = [](std::vector<std::string> tags) {
    return [tags](simtest::SimStack& s) {
      s.addDiskGroup("dockerdg");
      simtest::VolumeOptions o;
      o.tags = tags;
      s.addVolume("dockerdg", "vol1", o);
    };
  };
  // The cases show that a tag counts as set when its text appears anywhere in the listing:
  // xiocache=onx matches. iocache=off does not.
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    bool want;
  } cases[] = {
      {"tag set", tagged({"iocache=on"}), false, true},
      {"among other tags", tagged({"owner=ops", "iocache=on"}), false, true},
      {"more text around it", tagged({"xiocache=onx"}), false, true},
      {"another value", tagged({"iocache=off"}), false, false},
      {"no tags", tagged({}), false, false},
      {"missing volume", [](auto& s) { s.addDiskGroup("dockerdg"); }, false, false},
      {"listing killed",
       [&](auto& s) {
         // A killed qzassist makes the answer false.
         tagged({"iocache=on"})(s);
         s.fault(Fault("qzassist").killedBy(SIGKILL));
       },
       false, false},
      {"no shell", tagged({"iocache=on"}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    bool got = callWithShell(c.noShell, [&] { return korvalent::isVolTagSet("dockerdg", "vol1", "iocache=on"); });

    EXPECT_EQ(got, c.want);
    std::vector<ToolRun> want;
    // Disk group and volume go to qzassist as separate arguments, around the word listtag.
    if (!c.noShell) want.push_back({"/usr/sbin/qzassist", "-g", "dockerdg", "listtag", "vol1"});
    EXPECT_EQ(runs(), want);
    // Exactly one info record in every case, including no shell. It reads "not set" whenever the
    // answer is false.
    EXPECT_EQ(capture.records(), Records{info(std::string("isVolTagSet: Tag iocache=on is ") + (c.want ? "" : "not ") +
                                              "set on volume vol1")});
  }
}

TEST_F(StorageQueriesTest, IsVolTagSetPassesOddValuesWhole) {
  // The tag holds a blank, a semicolon, a dollar sign and both kinds of quote. It must reach the
  // check in one piece.
  const std::string tag = "a b;$x'y\"";
  sim.addDiskGroup(kOddDg);
  sim.addVolume(kOddDg, kOddName, taggedWith({tag}));
  capture.clear();

  // Split at its blank, the tag would be looked for as "a" in a file "b;...".
  EXPECT_TRUE(korvalent::isVolTagSet(kOddDg, kOddName, tag));

  // The tag itself is not among qzassist's arguments. Only the disk group and volume are passed.
  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzassist", "-g", kOddDg, "listtag", kOddName}}));
  EXPECT_EQ(capture.records(), Records{info("isVolTagSet: Tag " + tag + " is set on volume " + kOddName)});
}

// --- sharedMount ---------------------------------------------------------------

TEST_F(StorageQueriesTest, SharedMount) {
  const std::string dir = "/dockerfs/vol1_dockerdg";
  // dir is copied into the setup, which registers it as a cluster mount of dockerdg/vol1.
  auto registered = [dir](simtest::SimStack& s) {
    s.addDiskGroup("dockerdg");
    s.addVolume("dockerdg", "vol1");
    s.registerClusterMount(dir, "dockerdg", "vol1");
  };
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    bool want;
  } cases[] = {
      {"registered", registered, false, true},
      {"not registered",
       [](auto& s) {
         s.addDiskGroup("dockerdg");
         s.addVolume("dockerdg", "vol1");
       },
       false, false},
      {"display killed",
       [&](auto& s) {
         registered(s);
         // Killed by SIGTERM here. A killed display counts as not shared.
         s.fault(Fault("kytmntadm").killedBy(SIGTERM));
       },
       false, false},
      {"no shell", registered, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    bool got = callWithShell(c.noShell, [&] { return korvalent::sharedMount(dir); });

    EXPECT_EQ(got, c.want);
    std::vector<ToolRun> want;
    // kytmntadm is run with the mount point as its single argument after display.
    if (!c.noShell) want.push_back({"/opt/MOLQ/bin/kytmntadm", "display", dir});
    EXPECT_EQ(runs(), want);
    // The debug record comes in every case. The error record is added whenever the answer is
    // false, including with no shell.
    Records records{debug("sharedMount: cmd = /opt/MOLQ/bin/kytmntadm display '/dockerfs/vol1_dockerdg'")};
    if (!c.want) records.push_back(error("sharedMount: mount point /dockerfs/vol1_dockerdg is not shared"));
    EXPECT_EQ(capture.records(), records);
  }
}

TEST_F(StorageQueriesTest, SharedMountPassesOddValuesWhole) {
  // A mount point built from kOddName, registered so the first call below answers true.
  const std::string dir = "/dockerfs/" + kOddName + "_dockerdg";
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  sim.registerClusterMount(dir, "dockerdg", "vol1");
  capture.clear();

  EXPECT_TRUE(korvalent::sharedMount(dir));
  EXPECT_FALSE(korvalent::sharedMount("/dockerfs/it's"));

  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/opt/MOLQ/bin/kytmntadm", "display", dir},
                                          {"/opt/MOLQ/bin/kytmntadm", "display", "/dockerfs/it's"}}));
  // Three records: the debug record of each call, plus the error for the unregistered second path.
  // Index 1 is the second call's debug record.
  ASSERT_EQ(capture.records().size(), 3u);
  EXPECT_EQ(capture.records()[1], debug("sharedMount: cmd = /opt/MOLQ/bin/kytmntadm display '/dockerfs/it'\\''s'"));
}

// --- checkCacheArea ------------------------------------------------------------

TEST_F(StorageQueriesTest, CheckCacheArea) {
  // The exact message returned in the Error and, with a "checkCacheArea: " prefix, logged as the
  // single error record.
  const std::string advice =
      "Cache area with noauto type needs to be created before enabling IO caching on a volume. You can create "
      "cache area using:\n# jwcache create [-t qzfs] [size] daname[..] --noauto\nRefer to jwcache create --help "
      "for more details.";
  // The cases show that fewer than two listed lines give the advice and two or more give none. For
  // example, lines(1) gives the advice and lines(2) does not.
  auto lines = [](int n) { return [n](simtest::SimStack& s) { s.setCacheAreaLines(n); }; };
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    bool wantAdvice;
  } cases[] = {
      {"no lines", lines(0), false, true},
      {"one line", lines(1), false, true},
      {"two lines", lines(2), false, false},
      {"five lines", lines(5), false, false},
      {"a cache area", [](auto& s) { s.setCacheArea(true); }, false, false},
      {"no cache area", [](auto& s) { s.setCacheArea(false); }, false, true},
      {"text beside the count",
       [](auto& s) {
         // Three lines with text on standard error still give the advice, though three lines alone
         // would not.
         s.setCacheAreaLines(3);
         s.fault(Fault("jwcache").stderrText("jwcache: warning: cache almost full\n"));
       },
       false, true},
      // Only the count matters, not the listing's status.
      {"failing listing of two lines",
       [](auto& s) { s.fault(Fault("jwcache").stdoutText("NAME\njwcache1\n").exitWith(3)); }, false, false},
      {"listing killed",
       [](auto& s) {
         // A killed jwcache gives the advice even though a cache area exists.
         s.setCacheArea(true);
         s.fault(Fault("jwcache").killedBy(SIGKILL));
       },
       false, true},
      {"no shell", [](auto& s) { s.setCacheArea(true); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    // A default-constructed Error means no problem found. Error::Of(advice) is the failure.
    korvalent::Error got = callWithShell(c.noShell, [&] { return korvalent::checkCacheArea(); });

    // Only with a shell is jwcache run, with list as its only argument.
    EXPECT_EQ(runs(), (c.noShell ? std::vector<ToolRun>{} : std::vector<ToolRun>{{"/usr/sbin/jwcache", "list"}}));
    if (c.wantAdvice) {
      EXPECT_EQ(got, korvalent::Error::Of(advice));
      EXPECT_EQ(capture.records(), Records{error("checkCacheArea: " + advice)});
    } else {
      EXPECT_EQ(got, korvalent::Error());
      EXPECT_EQ(capture.records(), Records{});
    }
  }
}

// --- GetVolumeScope ------------------------------------------------------------

TEST_F(StorageQueriesTest, GetVolumeScope) {
  // The cases show the answer is global only when one line holds both "flags" and "shared". It
  // stays local with no shell, for a missing group, or when the two words sit on separate lines.
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    std::string want;
  } cases[] = {
      {"shared", [](auto& s) { s.addDiskGroup("dockerdg", sharedDg()); }, false, "global"},
      {"not shared", [](auto& s) { s.addDiskGroup("dockerdg"); }, false, "local"},
      {"no such disk group", [](auto&) {}, false, "local"},
      {"not imported", [](auto& s) { s.addDiskGroup("dockerdg", sharedDg(true)); }, false, "local"},
      {"both words on one line",
       [](auto& s) { s.fault(Fault("qzdg").stdoutText("Group: dockerdg\nflags: shared\n").exitWith(0)); }, false,
       "global"},
      {"shared only without flags",
       [](auto& s) { s.fault(Fault("qzdg").stdoutText("flags: cds\nlocal-activation: shared-write\n").exitWith(0)); },
       false, "local"},
      {"flags only without shared",
       [](auto& s) { s.fault(Fault("qzdg").stdoutText("flags: cds\nshare: no\n").exitWith(0)); }, false, "local"},
      {"listing killed after its answer",
       [](auto& s) { s.fault(Fault("qzdg").stdoutText("flags: shared cds\n").killedBy(SIGKILL)); }, false, "global"},
      {"no shell", [](auto& s) { s.addDiskGroup("dockerdg", sharedDg()); }, true, "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    // GetVolumeScope takes no arguments. With no defaults file it asks about dockerdg, as the
    // expected qzdg run shows.
    std::string got = callWithShell(c.noShell, [&] { return korvalent::GetVolumeScope(); });

    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runs(),
              (c.noShell ? std::vector<ToolRun>{} : std::vector<ToolRun>{{"/usr/sbin/qzdg", "list", "dockerdg"}}));
    // Every case logs kNoDefaultsFile first, then the scope.
    EXPECT_EQ(capture.records(), (Records{kNoDefaultsFile, info("GetVolumeScope: Scope of the volume is " + c.want)}));
  }
}

// The defaults file is rewritten between the two calls, and the second call must ask about the new
// disk group.
TEST_F(StorageQueriesTest, GetVolumeScopeReadsTheDefaultsFileEachTime) {
  const std::string oddDg = "my dg'$x;y\"";  // a defaults-file value holds no line feed
  // dg2 is shared and oddDg is not, so the two answers differ: global, then local.
  sim.addDiskGroup("dg2", sharedDg());
  sim.addDiskGroup(oddDg);

  writeDefaults("diskgroup=dg2\n");
  capture.clear();
  EXPECT_EQ(korvalent::GetVolumeScope(), "global");
  writeDefaults("diskgroup=" + oddDg + "\n");
  EXPECT_EQ(korvalent::GetVolumeScope(), "local");

  // oddDg, with its blank, quotes and semicolon, reaches qzdg as one argument.
  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzdg", "list", "dg2"}, {"/usr/sbin/qzdg", "list", oddDg}}));
  // With a defaults file present, no kNoDefaultsFile record appears, only one info record per
  // call.
  EXPECT_EQ(capture.records(), (Records{info("GetVolumeScope: Scope of the volume is global"),
                                        info("GetVolumeScope: Scope of the volume is local")}));
}

}  // namespace
}  // namespace storagetest
