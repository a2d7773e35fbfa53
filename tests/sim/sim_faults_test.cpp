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
  EXPECT_FALSE(takeFault(st, "qzvolgrp", {"-g", "dg", "make", "g", "v"}, changed));
  EXPECT_FALSE(changed);
  auto first = takeFault(st, "qzvolgrp", {"-g", "dg", "set", "g", "maxiops=1"}, changed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->exitStatus, 3);
  EXPECT_TRUE(changed);
  ASSERT_EQ(st.faults.size(), 1u);
  changed = false;
  auto second = takeFault(st, "qzvolgrp", {"set"}, changed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exitStatus, 4);
  EXPECT_FALSE(changed);
  EXPECT_EQ(st.faults.size(), 1u);
}

TEST(ParseFault, AllOptions) {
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

  Fault s = parseFault({"kytmount", "--signal", "SIGSEGV", "--core"});
  EXPECT_EQ(s.signal, SIGSEGV);
  EXPECT_TRUE(s.core);
  EXPECT_FALSE(s.exitStatus);
}

TEST(ParseFault, RejectsBadOptions) {
  const std::vector<Args> bad = {
      {},
      {"qzdg", "--exit"},
      {"qzdg", "--exit", "256"},
      {"qzdg", "--exit", "-1"},
      {"qzdg", "--signal", "NOPE"},
      {"qzdg", "--signal", "65"},
      {"qzdg", "--stdout", "bad\\q"},
      {"qzdg", "--bogus"},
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
  EXPECT_EQ(signalNumber("34"), 34);
  EXPECT_EQ(signalNumber("0"), std::nullopt);
  EXPECT_EQ(signalNumber("kill"), std::nullopt);
}

}  // namespace
}  // namespace qzsim
