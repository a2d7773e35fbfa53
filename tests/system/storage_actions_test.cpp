// The storage actions against the simulated stack: the commands each runs
// and in what order, what they leave in the stack, the returned error texts
// and the log records, down every road and at each failing step.
#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/system/storage_test_support.h"

namespace storagetest {
namespace {

using korvalent::Error;
using simtest::Fault;

// Adds nothing to StorageTest; each test below works through the inherited sim stack, log capture,
// startCase, runs and callWithShell helpers.
class StorageActionsTest : public StorageTest {};

// Builds a disk group that `qzdg list` doesn't report but the disk listing does, so
// checkDgAvailable has to fall through to the disk listing and an import, as the "on the disks
// only" case shows.
simtest::DiskGroupOptions onDisksOnly() {
  simtest::DiskGroupOptions o;
  o.onDisksOnly = true;
  return o;
}

// --- checkDgAvailable ----------------------------------------------------------

std::string advice(const std::string& dg) {
  // The exact text checkDgAvailable returns when neither listing shows the group; the same text,
  // behind a "checkDgAvailable: " prefix, is also logged as an error.
  return "Please create a diskgroup called " + dg +
         " before running this command. You can create it using # qzdg -s init " + dg +
         " <disk_1> <disk_2> ... <disk_n>";
}

// checkDgAvailable tries `qzdg list` first and stops there on success; otherwise it runs `qzdisk
// list`, and only when that output names the group does it import with -s. Each case pins the runs
// in order, the returned error, the log records and whether the group ends up imported.
TEST_F(StorageActionsTest, CheckDgAvailable) {
  const ToolRun list{"/usr/sbin/qzdg", "list", "dockerdg"};
  const ToolRun disks{"/usr/sbin/qzdisk", "list"};
  const ToolRun import{"/usr/sbin/qzdg", "-s", "import", "dockerdg"};
  // The tool printed "\n qzdg: import refused:\n" on stdout and "  disk busy\n\n" on stderr;
  // joined and trimmed at both ends, that gives this text, keeping the two blanks before "disk
  // busy" inside it.
  const std::string importFailure =
      "Error occurred while importing a diskgroup dockerdg\nInternal error: qzdg: import refused:\n  disk busy";
  // noShell runs the call with no shell available; runs lists every tool run in order;
  // importedAfter is read from the sim state afterwards. In "shown on the disks, refused by the
  // import" the sim holds no group at all, only a faked disk listing, so the error is the
  // simulated tool's own refusal.
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    bool noShell;
    std::vector<ToolRun> runs;
    Error want;
    Records records;
    bool importedAfter;
  } cases[] = {
      {"listed", [](auto& s) { s.addDiskGroup("dockerdg"); }, false, {list}, Error(), {}, true},
      {"on the disks only",
       [](auto& s) { s.addDiskGroup("dockerdg", onDisksOnly()); },
       false,
       {list, disks, import},
       Error(),
       {},
       true},
      {"listing killed, then imported",
       [](auto& s) {
         // A killed list is treated like a list that found nothing: the check goes on to the disk
         // listing and the import, and still returns no error.
         s.addDiskGroup("dockerdg", onDisksOnly());
         s.fault(Fault("qzdg").when({"list"}).killedBy(SIGKILL));
       },
       false,
       {list, disks, import},
       Error(),
       {},
       true},
      {"nowhere",
       [](auto& s) { s.addDiskGroup("otherdg", onDisksOnly()); },
       false,
       {list, disks},
       Error::Of(advice("dockerdg")),
       {error("checkDgAvailable: " + advice("dockerdg"))},
       false},
      {"import fails",
       [](auto& s) {
         s.addDiskGroup("dockerdg", onDisksOnly());
         // Only the import fails, with exit status 5; the list and disk runs behave as the sim has
         // them, so the failure comes at the third run and the group stays unimported.
         s.fault(Fault("qzdg")
                     .when({"import"})
                     .stdoutText("\n qzdg: import refused:\n")
                     .stderrText("  disk busy\n\n")
                     .exitWith(5));
       },
       false,
       {list, disks, import},
       Error::Of(importFailure),
       {error("checkDgAvailable: " + importFailure)},
       false},
      {"shown on the disks, refused by the import",
       [](auto& s) { s.fault(Fault("qzdisk").stdoutText("sdb (dockerdg)\n").exitWith(0)); },
       false,
       {list, disks, import},
       Error::Of("Error occurred while importing a diskgroup dockerdg\nInternal "
                 "error: qzdg: ERROR: Disk group dockerdg: import failed: No valid "
                 "disk found containing disk group"),
       {error("checkDgAvailable: Error occurred while importing a diskgroup dockerdg\nInternal error: qzdg: "
              "ERROR: Disk group dockerdg: import failed: No valid disk found containing disk group")},
       false},
      {"no shell",
       [](auto& s) { s.addDiskGroup("dockerdg"); },
       true,
       {},
       Error::Of(advice("dockerdg")),
       {error("checkDgAvailable: " + advice("dockerdg"))},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    // Cleared after setup, so only records written by the call under test are compared.
    capture.clear();

    // With noShell set the call runs with no shell; the "no shell" case then expects no recorded
    // runs and the advice text, although its group exists and was imported by setup.
    Error got = callWithShell(c.noShell, [&] { return korvalent::checkDgAvailable("dockerdg"); });

    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(capture.records(), c.records);
    auto st = sim.state();
    const qzsim::DiskGroup* dg = st.findDg("dockerdg");
    // findDg gives null for a group the sim doesn't hold; that counts as not imported here.
    EXPECT_EQ(dg != nullptr && dg->imported, c.importedAfter);
  }
}

// The import passes -s, and afterwards the simulated group reports shared as well as imported.
TEST_F(StorageActionsTest, CheckDgAvailableImportsShared) {
  sim.addDiskGroup("dockerdg", onDisksOnly());

  EXPECT_EQ(korvalent::checkDgAvailable("dockerdg"), Error());

  auto st = sim.state();
  ASSERT_NE(st.findDg("dockerdg"), nullptr);
  EXPECT_TRUE(st.findDg("dockerdg")->imported);
  EXPECT_TRUE(st.findDg("dockerdg")->shared);
}

TEST_F(StorageActionsTest, CheckDgAvailablePassesOddValuesWhole) {
  // The disk listing shows "(name)"; a search text split at the blank would
  // look for "(d" in files, and no import would follow.
  const std::string dg = "d g'$PATH;\"q\"";
  // The name holds a blank, quotes, a dollar sign and a semicolon; each run below must still carry
  // it as a single argument.
  sim.addDiskGroup(dg, onDisksOnly());
  capture.clear();

  EXPECT_EQ(korvalent::checkDgAvailable(dg), Error());

  EXPECT_EQ(runs(),
            (std::vector<ToolRun>{
                {"/usr/sbin/qzdg", "list", dg}, {"/usr/sbin/qzdisk", "list"}, {"/usr/sbin/qzdg", "-s", "import", dg}}));
  EXPECT_EQ(capture.records(), Records{});

  // The advice names the disk group as it is.
  startCase();
  // kOddName appears in no listing, so only the two listings run and the returned advice embeds
  // the name unchanged.
  EXPECT_EQ(korvalent::checkDgAvailable(kOddName), Error::Of(advice(kOddName)));
  EXPECT_EQ(runs(), (std::vector<ToolRun>{{"/usr/sbin/qzdg", "list", kOddName}, {"/usr/sbin/qzdisk", "list"}}));
}

// --- setMaxIops ------------------------------------------------------------------

constexpr char kMakeLine[] = "/etc/qz/bin/qzvolgrp -g 'dockerdg' make 'vol1_grp' 'vol1'";

// setMaxIops first makes a volume group named after the volume plus "_grp", logging that command
// as "cmd", then sets "maxiops=N" on the group, logging it as "cmd1". A failure at either step
// returns the same sentence followed by the tool's trimmed output, while the log records differ
// per step.
TEST_F(StorageActionsTest, SetMaxIops) {
  const ToolRun make{"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "make", "vol1_grp", "vol1"};
  // The caller passes the whole word, "maxiops=" included, so the same helper serves the negative
  // case.
  auto set = [](std::string word) {
    return ToolRun{"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "set", "vol1_grp", word};
  };
  // Expected debug record for the set step, with every word written single-quoted.
  auto cmd1 = [](std::string word) {
    return debug("setMaxIops: cmd1 = /etc/qz/bin/qzvolgrp -g 'dockerdg' set 'vol1_grp' '" + word + "'");
  };
  // Prefix of every returned error, whichever step failed.
  const std::string sentence = "Error occurred while setting maxiops on volume vol1\nInternal error: ";
  // groupAfter says whether vol1 ends up in vol1_grp; a failing set step still leaves the group
  // made.
  const struct Case {
    std::string name;
    int64_t maxiops;
    std::function<void(simtest::SimStack&)> setup;
    std::vector<ToolRun> runs;
    Error want;
    Records records;
    bool groupAfter;
  } cases[] = {
      {"500",
       500,
       [](auto&) {},
       {make, set("maxiops=500")},
       Error(),
       {debug(std::string("setMaxIops: cmd = ") + kMakeLine), cmd1("maxiops=500")},
       true},
      // The tool refuses a negative limit; the word carries its sign.
      {"-5",
       -5,
       [](auto&) {},
       {make, set("maxiops=-5")},
       Error::Of(sentence + "qzvolgrp: ERROR: Invalid value for maxiops: -5"),
       {debug(std::string("setMaxIops: cmd = ") + kMakeLine), cmd1("maxiops=-5"),
        error("setMaxIops: " + sentence + "qzvolgrp: ERROR: Invalid value for maxiops: -5, exit status 1")},
       true},
      {"group not made",
       500,
       [](auto& s) {
         // Output "  partial\n" plus "no space left\n\n" comes back trimmed as "partial\nno space
         // left", while the second error record keeps it raw; a failing make logs two errors and
         // never reaches the set step, so no cmd1 record appears.
         s.fault(
             Fault("qzvolgrp").when({"make"}).stdoutText("  partial\n").stderrText("no space left\n\n").exitWith(4));
       },
       {make},
       Error::Of(sentence + "partial\nno space left"),
       {debug(std::string("setMaxIops: cmd = ") + kMakeLine),
        error("setMaxIops: Error occurred while creating volume group on volume vol1, exit status 4"),
        error("setMaxIops: Internal error for volgrp creation:   partial\nno space left\n\n")},
       false},
      {"group tool killed",
       500,
       [](auto& s) { s.fault(Fault("qzvolgrp").when({"make"}).killedBy(SIGKILL)); },
       {make},
       Error::Of(sentence + "Killed"),
       {debug(std::string("setMaxIops: cmd = ") + kMakeLine),
        error("setMaxIops: Error occurred while creating volume group on volume vol1, " + kKilledError),
        error("setMaxIops: Internal error for volgrp creation: " + kKilledOutput)},
       false},
      {"limit not set",
       500,
       [](auto& s) { s.fault(Fault("qzvolgrp").when({"set"}).stderrText(" limit refused \n").exitWith(2)); },
       {make, set("maxiops=500")},
       Error::Of(sentence + "limit refused"),
       {debug(std::string("setMaxIops: cmd = ") + kMakeLine), cmd1("maxiops=500"),
        error("setMaxIops: " + sentence + "limit refused, exit status 2")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    // Every case gets the group and the volume before its own setup adds faults.
    sim.addDiskGroup("dockerdg");
    sim.addVolume("dockerdg", "vol1");
    c.setup(sim);
    capture.clear();

    EXPECT_EQ(korvalent::setMaxIops("vol1", "dockerdg", c.maxiops), c.want);

    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(capture.records(), c.records);
    // Nothing is undone when the limit can't be set.
    auto vol = sim.volume("dockerdg", "vol1");
    ASSERT_TRUE(vol.has_value());
    // The group name is the volume name plus "_grp"; an empty name means make never succeeded.
    EXPECT_EQ(vol->volgrp, c.groupAfter ? "vol1_grp" : "");
  }
}

// The limit lands on the group rather than the volume, and the group holds vol1 alone.
TEST_F(StorageActionsTest, SetMaxIopsSetsTheLimitOnTheGroup) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");

  EXPECT_EQ(korvalent::setMaxIops("vol1", "dockerdg", 500), Error());

  auto st = sim.state();
  const auto& groups = st.findDg("dockerdg")->volgrps;
  ASSERT_EQ(groups.count("vol1_grp"), 1u);
  EXPECT_EQ(groups.at("vol1_grp").vols, std::vector<std::string>{"vol1"});
  EXPECT_EQ(groups.at("vol1_grp").maxiops, 500);
}

// Without a shell no run is recorded; the make step's error record ends with the process error,
// its output record is empty, and the returned error has nothing after "Internal error: ". No cmd1
// record appears, since the set step is never reached.
TEST_F(StorageActionsTest, SetMaxIopsWithoutShell) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  capture.clear();

  Error got;
  std::string processError;
  {
    NoShell guard;
    // Read inside the guard's scope, where the call under test runs, so the expected record uses
    // the text seen under the guard.
    processError = NoShell::processError();
    got = korvalent::setMaxIops("vol1", "dockerdg", 500);
  }

  EXPECT_EQ(got, Error::Of("Error occurred while setting maxiops on volume vol1\nInternal error: "));
  EXPECT_EQ(runs(), std::vector<ToolRun>{});
  EXPECT_EQ(capture.records(),
            (Records{debug(std::string("setMaxIops: cmd = ") + kMakeLine),
                     error("setMaxIops: Error occurred while creating volume group on volume vol1, " + processError),
                     error("setMaxIops: Internal error for volgrp creation: ")}));
}

TEST_F(StorageActionsTest, SetMaxIopsPassesOddValuesWhole) {
  sim.addDiskGroup(kOddDg);
  sim.addVolume(kOddDg, kOddName);
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "it's");
  capture.clear();

  EXPECT_EQ(korvalent::setMaxIops(kOddName, kOddDg, 7), Error());
  // The literal 9223372036854775808 doesn't fit in int64_t, so the minimum is written as
  // -9223372036854775807 - 1; its word becomes "maxiops=-9223372036854775808" and the simulated
  // tool refuses it as negative.
  EXPECT_EQ(korvalent::setMaxIops("it's", "dockerdg", -9223372036854775807 - 1),
            Error::Of("Error occurred while setting maxiops on volume it's\nInternal error: qzvolgrp: ERROR: Invalid "
                      "value for maxiops: -9223372036854775808"));

  EXPECT_EQ(runs(), (std::vector<ToolRun>{
                        {"/etc/qz/bin/qzvolgrp", "-g", kOddDg, "make", kOddName + "_grp", kOddName},
                        {"/etc/qz/bin/qzvolgrp", "-g", kOddDg, "set", kOddName + "_grp", "maxiops=7"},
                        {"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "make", "it's_grp", "it's"},
                        {"/etc/qz/bin/qzvolgrp", "-g", "dockerdg", "set", "it's_grp", "maxiops=-9223372036854775808"},
                    }));
  auto records = capture.records();
  // Two records come from the first call (cmd, cmd1) and three from the second (cmd, cmd1, error),
  // so indexes 2 and 3 are the second call's command lines.
  ASSERT_EQ(records.size(), 5u);
  // Inside a single-quoted word a quote is written as '\'' (close, escaped quote, reopen), so it's
  // becomes 'it'\''s'.
  EXPECT_EQ(records[2], debug("setMaxIops: cmd = /etc/qz/bin/qzvolgrp -g 'dockerdg' make 'it'\\''s_grp' 'it'\\''s'"));
  EXPECT_EQ(records[3], debug("setMaxIops: cmd1 = /etc/qz/bin/qzvolgrp -g 'dockerdg' set 'it'\\''s_grp' "
                              "'maxiops=-9223372036854775808'"));
}

// --- createSnap ------------------------------------------------------------------

TEST_F(StorageActionsTest, CreateSnap) {
  // The volume's listing is searched for instant=off; a match puts the prepare run before make,
  // and no match skips it.
  const ToolRun probe{"/usr/sbin/qzprint", "-g", "dockerdg", "-v", "vol1", "-m"};
  const ToolRun prepare{"/usr/sbin/qzsnap", "-g", "dockerdg", "prepare", "vol1"};
  // Source, new name and cache size travel as one word joined by slashes.
  const ToolRun make{"/usr/sbin/qzsnap", "-g", "dockerdg", "make", "source=vol1/newvol=snap1/cachesize=30"};
  const CapturedRecord prepareCmd =
      debug("createSnap: qzsnap prepare cmd = /usr/sbin/qzsnap -g 'dockerdg' prepare 'vol1'");
  const CapturedRecord makeCmd = debug(
      "createSnap: qzsnap make cmd = /usr/sbin/qzsnap -g 'dockerdg' make 'source=vol1/newvol=snap1/cachesize=30'");
  const std::string prepareFailed =
      "Error occurred while preparing the volume vol1 for creation of snapshot\nInternal error: ";
  const std::string makeFailed = "Error occurred while creating the snapshot of volume vol1\nInternal error: ";
  // Returns a setup that adds the group and vol1, with instantOff deciding whether the listing
  // shows instant=off.
  auto source = [](bool instantOff) {
    return [instantOff](simtest::SimStack& s) {
      s.addDiskGroup("dockerdg");
      simtest::VolumeOptions o;
      o.instantOff = instantOff;
      s.addVolume("dockerdg", "vol1", o);
    };
  };
  // snapshotAfter says whether snap1 exists afterwards; when it does, its source and cache size
  // are checked too. In "missing source" the probe finds nothing, so make runs alone and fails
  // with the sim's message.
  const struct Case {
    std::string name;
    std::function<void(simtest::SimStack&)> setup;
    std::vector<ToolRun> runs;
    Error want;
    Records records;
    bool snapshotAfter;
  } cases[] = {
      {"instant=off: prepared first", source(true), {probe, prepare, make}, Error(), {prepareCmd, makeCmd}, true},
      {"already prepared", source(false), {probe, make}, Error(), {makeCmd}, true},
      // The listing's status doesn't count, only grep's.
      {"listing killed after instant=off",
       [&](auto& s) {
         source(false)(s);
         // The volume itself needs no prepare, but the killed listing still printed instant=off,
         // so the search matches and prepare runs anyway.
         s.fault(Fault("qzprint").stdoutText("\tinstant=off\n").killedBy(SIGKILL));
       },
       {probe, prepare, make},
       Error(),
       {prepareCmd, makeCmd},
       true},
      {"missing source",
       [](auto& s) { s.addDiskGroup("dockerdg"); },
       {probe, make},
       Error::Of(makeFailed + "qzsnap: ERROR: Record vol1 not found in disk group dockerdg"),
       {makeCmd, error("createSnap: " + makeFailed +
                       "qzsnap: ERROR: Record vol1 not found in disk group dockerdg, exit status 1")},
       false},
      {"prepare fails",
       [&](auto& s) {
         source(true)(s);
         // A failing prepare ends the action before make; stderr "\tvolume busy\n" comes back
         // trimmed, with exit status 3 added only in the log.
         s.fault(Fault("qzsnap").when({"prepare"}).stderrText("\tvolume busy\n").exitWith(3));
       },
       {probe, prepare},
       Error::Of(prepareFailed + "volume busy"),
       {prepareCmd, error("createSnap: " + prepareFailed + "volume busy, exit status 3")},
       false},
      {"make fails",
       [&](auto& s) {
         source(true)(s);
         s.fault(Fault("qzsnap").when({"make"}).stdoutText("cache too small\n").exitWith(1));
       },
       {probe, prepare, make},
       Error::Of(makeFailed + "cache too small"),
       {prepareCmd, makeCmd, error("createSnap: " + makeFailed + "cache too small, exit status 1")},
       false},
      {"make killed",
       [&](auto& s) {
         source(false)(s);
         // SIGTERM shows as "Terminated" in the returned text and as exit status 143, which is 128
         // plus signal 15, in the log.
         s.fault(Fault("qzsnap").when({"make"}).killedBy(SIGTERM));
       },
       {probe, make},
       Error::Of(makeFailed + "Terminated"),
       {makeCmd, error("createSnap: " + makeFailed + "Terminated, exit status 143")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    c.setup(sim);
    capture.clear();

    EXPECT_EQ(korvalent::createSnap("dockerdg", "vol1", "snap1", "30"), c.want);

    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(capture.records(), c.records);
    auto snap = sim.volume("dockerdg", "snap1");
    EXPECT_EQ(snap.has_value(), c.snapshotAfter);
    if (snap) {
      EXPECT_EQ(snap->snapshotOf, "vol1");
      EXPECT_EQ(snap->cachesize, "30");
    }
  }
}

// With default options the probe finds no instant=off, so no prepare runs; the test expects the
// prepared flag to remain set after make fails.
TEST_F(StorageActionsTest, CreateSnapPreparedSourceStaysPreparedWhenMakeFails) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  sim.fault(Fault("qzsnap").when({"make"}).exitWith(1));

  EXPECT_TRUE(korvalent::createSnap("dockerdg", "vol1", "snap1", "30").failed());

  auto vol = sim.volume("dockerdg", "vol1");
  ASSERT_TRUE(vol.has_value());
  EXPECT_TRUE(vol->prepared);
}

TEST_F(StorageActionsTest, CreateSnapWithoutShell) {
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "vol1");
  capture.clear();

  Error got;
  std::string processError;
  {
    NoShell guard;
    processError = NoShell::processError();
    got = korvalent::createSnap("dockerdg", "vol1", "snap1", "30");
  }

  // The probe's failure skips the prepare step; the make step then fails.
  const std::string text = "Error occurred while creating the snapshot of volume vol1\nInternal error: ";
  // The internal part is empty because no tool ran; the log record adds ", " and the process error
  // in place of an exit status.
  EXPECT_EQ(got, Error::Of(text));
  EXPECT_EQ(runs(), std::vector<ToolRun>{});
  EXPECT_EQ(capture.records(), (Records{debug("createSnap: qzsnap make cmd = /usr/sbin/qzsnap -g 'dockerdg' make "
                                              "'source=vol1/newvol=snap1/cachesize=30'"),
                                        error("createSnap: " + text + ", " + processError)}));
}

TEST_F(StorageActionsTest, CreateSnapPassesOddValuesWhole) {
  // The newline, backquotes and $(...) must reach the tool as plain characters inside one word.
  const std::string snap = "s n'$x;\"y\"\n`id`";
  const std::string cachesize = "3 0;$(id)'\n";
  sim.addDiskGroup(kOddDg);
  sim.addVolume(kOddDg, kOddName);
  // The simulated tool would refuse this cache size; only the words count.
  sim.fault(Fault("qzsnap").when({"make"}).exitWith(0));
  capture.clear();

  EXPECT_EQ(korvalent::createSnap(kOddDg, kOddName, snap, cachesize), Error());

  // All three values land verbatim in the single make word, newline included.
  EXPECT_EQ(runs(), (std::vector<ToolRun>{
                        {"/usr/sbin/qzprint", "-g", kOddDg, "-v", kOddName, "-m"},
                        {"/usr/sbin/qzsnap", "-g", kOddDg, "prepare", kOddName},
                        {"/usr/sbin/qzsnap", "-g", kOddDg, "make",
                         "source=" + kOddName + "/newvol=" + snap + "/cachesize=" + cachesize},
                    }));

  // A quote in the word is written in the line as the shell needs it.
  startCase();
  sim.addDiskGroup("dockerdg");
  sim.addVolume("dockerdg", "it's");
  capture.clear();
  // The apostrophes pass through the same quoting in both logged lines, and the snapshot is made
  // under the name "snap's".
  EXPECT_EQ(korvalent::createSnap("dockerdg", "it's", "snap's", "1m"), Error());
  EXPECT_EQ(capture.records(),
            (Records{debug("createSnap: qzsnap prepare cmd = /usr/sbin/qzsnap -g 'dockerdg' prepare 'it'\\''s'"),
                     debug("createSnap: qzsnap make cmd = /usr/sbin/qzsnap -g 'dockerdg' make "
                           "'source=it'\\''s/newvol=snap'\\''s/cachesize=1m'")}));
  auto made = sim.volume("dockerdg", "snap's");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->cachesize, "1m");
}

}  // namespace
}  // namespace storagetest
