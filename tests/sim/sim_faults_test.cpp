// Unit tests of fault matching and of the fault options of qzsim-ctl.
#include "tests/sim/sim_faults.h"

#include <csignal>

#include <gtest/gtest.h>

namespace qzsim {
namespace {

using Args = std::vector<std::string>;

TEST(FaultMatches, ToolAndContiguousWords) {
  Fault f;
  f.tool = "qzdg";
  f.match = {"-s", "import"};
  struct Case {
    std::string tool;
    Args args;
    bool hit;
  } cases[] = {
      {"qzdg", {"-s", "import", "dg1"}, true},
      {"qzdg", {"x", "-s", "import"}, true},
      {"qzdg", {"list", "dg1"}, false},
      {"qzdg", {"-s", "x", "import"}, false},  // not contiguous
      {"qzdg", {"import", "-s"}, false},
      {"qzdg", {"-s"}, false},
      {"qzprint", {"-s", "import"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(faultMatches(f, c.tool, c.args), c.hit) << c.tool << " " << c.args.size();
  }
  // With the match list cleared, only the tool name decides, even for a run with no arguments.
  f.match.clear();
  EXPECT_TRUE(faultMatches(f, "qzdg", {}));
  EXPECT_FALSE(faultMatches(f, "qzdisk", {}));
}

TEST(TakeFault, FirstMatchWinsAndOneShotGoes) {
  State st;
  Fault once;
  once.tool = "qzvolgrp";
  once.match = {"set"};
  once.exitStatus = 3;
  once.once = true;
  Fault always = once;
  always.once = false;
  always.exitStatus = 4;
  st.faults = {once, always};

  bool changed = false;
  // No "set" in these arguments, so neither fault matches; both have every at 1, so nothing is
  // counted and the state stays unchanged.
  EXPECT_FALSE(takeFault(st, "qzvolgrp", {"-g", "dg", "make", "g", "v"}, changed));
  EXPECT_FALSE(changed);
  // The one-shot fault comes first, so it fires with status 3 and is removed, which sets changed.
  auto first = takeFault(st, "qzvolgrp", {"-g", "dg", "set", "g", "maxiops=1"}, changed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->exitStatus, 3);
  EXPECT_TRUE(changed);
  ASSERT_EQ(st.faults.size(), 1u);
  changed = false;
  // Only the lasting fault is left; firing it removes nothing and counts nothing, so changed stays
  // false and the list keeps its one fault.
  auto second = takeFault(st, "qzvolgrp", {"set"}, changed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exitStatus, 4);
  EXPECT_FALSE(changed);
  EXPECT_EQ(st.faults.size(), 1u);
}

// A share of runs: the fault fires on every N-th run that it matches; the
// runs between pass it by, to a later fault or to normal work.
TEST(TakeFault, EveryNthMatchFiresAndTheOthersPassItBy) {
  State st;
  Fault share;
  share.tool = "qzedit";
  share.match = {"rm", "v1"};
  share.exitStatus = 5;
  share.every = 3;
  Fault fallback;
  fallback.tool = "qzedit";
  fallback.match = {"rm"};
  fallback.delayMs = 20;
  st.faults = {share, fallback};

  const Args v1 = {"-g", "dg", "-rf", "rm", "v1"};
  const Args v2 = {"-g", "dg", "-rf", "rm", "v2"};
  std::vector<std::string> fired;
  // Trace: the first v1 counts share to 1 and passes on to fallback (slow); v2 lacks the run
  // "rm","v1", so share isn't counted and fallback answers; the next v1 counts 2 (slow); the third
  // counts 3 and fires the exit.
  for (const Args& args : {v1, v2, v1, v2, v1, v1, v1, v1}) {
    bool changed = false;
    auto f = takeFault(st, "qzedit", args, changed);
    ASSERT_TRUE(f);
    fired.push_back(args.back() + (f->exitStatus ? ":exit" : ":slow"));
    // Only a run that the counted fault matches changes the state.
    EXPECT_EQ(changed, args == v1) << fired.size();
  }
  // v1 matched six times: the third and the sixth fire; v2 is never counted.
  EXPECT_EQ(fired, (std::vector<std::string>{"v1:slow", "v2:slow", "v1:slow", "v2:slow", "v1:exit",
                                             "v1:slow", "v1:slow", "v1:exit"}));
  EXPECT_EQ(st.faults.at(0).matched, 6);
  // fallback keeps every at 1, so its matches are never counted.
  EXPECT_EQ(st.faults.at(1).matched, 0);
}

TEST(TakeFault, EveryWithOnceFiresOnceOnTheNthMatch) {
  State st;
  Fault f;
  f.tool = "kytmount";
  f.signal = SIGKILL;
  f.every = 2;
  f.once = true;
  st.faults = {f};
  bool changed = false;
  // The first match counts to 1 and fires nothing, yet changes the state; the second fires and,
  // being once, is removed; after that nothing matches.
  EXPECT_FALSE(takeFault(st, "kytmount", {"/d"}, changed));
  EXPECT_TRUE(changed);
  ASSERT_EQ(st.faults.size(), 1u);
  auto second = takeFault(st, "kytmount", {"/d"}, changed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->signal, SIGKILL);
  EXPECT_TRUE(st.faults.empty());
  EXPECT_FALSE(takeFault(st, "kytmount", {"/d"}, changed));
}

TEST(TakeFault, EveryOneFiresOnEachRunWithoutCounting) {
  State st;
  Fault f;
  f.tool = "qzdg";
  f.exitStatus = 1;
  // every keeps its default of 1, so the fault fires on each run and its count stays 0.
  st.faults = {f};
  for (int i = 0; i < 3; ++i) {
    bool changed = false;
    EXPECT_TRUE(takeFault(st, "qzdg", {"list"}, changed));
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(st.faults.at(0).matched, 0);
}

TEST(ParseFault, AllOptions) {
  // The output list keeps command-line order, so stderr (descriptor 2) comes before stdout
  // (descriptor 1); options not given keep their defaults, every being 1.
  Fault f = parseFault({"qzprint", "--match", "-v", "--match", "vol 1", "--stderr", "warn\\n",
                        "--stdout", "a\\tb\\n", "--exit", "0", "--hang", "--once"});
  EXPECT_EQ(f.tool, "qzprint");
  EXPECT_EQ(f.match, (Args{"-v", "vol 1"}));
  ASSERT_EQ(f.output.size(), 2u);
  EXPECT_EQ(f.output[0], (std::pair<int, std::string>{2, "warn\n"}));
  EXPECT_EQ(f.output[1], (std::pair<int, std::string>{1, "a\tb\n"}));
  EXPECT_EQ(f.exitStatus, 0);
  EXPECT_TRUE(f.hang);
  EXPECT_TRUE(f.once);
  EXPECT_EQ(f.signal, 0);
  EXPECT_EQ(f.delayMs, 0);
  EXPECT_EQ(f.every, 1);

  Fault slow = parseFault({"mount.qzfs", "--delay", "150", "--every", "4"});
  EXPECT_EQ(slow.delayMs, 150);
  EXPECT_EQ(slow.every, 4);
  EXPECT_EQ(slow.matched, 0);
  EXPECT_FALSE(slow.exitStatus);

  Fault s = parseFault({"kytmount", "--signal", "SIGSEGV", "--core"});
  EXPECT_EQ(s.signal, SIGSEGV);
  EXPECT_TRUE(s.core);
  EXPECT_FALSE(s.exitStatus);
}

TEST(ParseFault, RejectsBadOptions) {
  // Each entry fails for one reason: no tool, a missing value, --exit outside 0 to 255, an unknown
  // or out-of-range signal, a bad escape, an unknown option, a --delay that is negative, carries a
  // unit or exceeds 3600000, or an --every below 1 or not a count.
  const std::vector<Args> bad = {
      {},
      {"qzdg", "--exit"},
      {"qzdg", "--exit", "256"},
      {"qzdg", "--exit", "-1"},
      {"qzdg", "--signal", "NOPE"},
      {"qzdg", "--signal", "65"},
      {"qzdg", "--stdout", "bad\\q"},
      {"qzdg", "--bogus"},
      {"qzdg", "--delay"},
      {"qzdg", "--delay", "-1"},
      {"qzdg", "--delay", "1s"},
      {"qzdg", "--delay", "3600001"},
      {"qzdg", "--every", "0"},
      {"qzdg", "--every", "2x"},
      {"qzdg", "--every"},
  };
  for (const auto& words : bad) {
    EXPECT_THROW(parseFault(words), ToolError) << (words.empty() ? "" : words.back());
  }
}

TEST(SignalNumber, NamesAndNumbers) {
  EXPECT_EQ(signalNumber("9"), SIGKILL);
  EXPECT_EQ(signalNumber("KILL"), SIGKILL);
  EXPECT_EQ(signalNumber("SIGTERM"), SIGTERM);
  EXPECT_EQ(signalNumber("ABRT"), SIGABRT);
  // 34 has no name in the table but lies within 1 to 64; 0 is out of range, and lower-case names
  // aren't recognised.
  EXPECT_EQ(signalNumber("34"), 34);
  EXPECT_EQ(signalNumber("0"), std::nullopt);
  EXPECT_EQ(signalNumber("kill"), std::nullopt);
}

}  // namespace
}  // namespace qzsim
