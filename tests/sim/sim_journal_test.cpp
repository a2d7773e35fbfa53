// Unit tests of the journal's line format.
#include "tests/sim/sim_journal.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace qzsim {
namespace {

// Fixed values whose encoding LineFormat spells out: pid 4242, three descriptors, no blocked
// signals and the ignored mask 0x1000.
Invocation sample() {
  Invocation inv;
  inv.pid = 4242;
  inv.program = "/usr/sbin/qzprint";
  inv.argv0 = "qzprint";
  inv.args = {"-g", "dockerdg", "-v", "vol1"};
  inv.fds = {0, 1, 2};
  inv.sigBlocked = 0;
  inv.sigIgnored = 0x1000;
  return inv;
}

TEST(Journal, LineFormat) {
  EXPECT_EQ(encodeInvocation(sample()),
            "4242\t/usr/sbin/qzprint\tqzprint\t0,1,2\t0000000000000000\t0000000000001000\t4\t"
            "-g\tdockerdg\t-v\tvol1");
}

TEST(Journal, ArgumentsOfAnyBytesRoundTrip) {
  Invocation inv = sample();
  // Covers empty strings, tab, newline, NUL, shell metacharacters, bytes above 0x7f and a
  // backslash; the all-ones blocked mask checks that all 64 bits round-trip.
  inv.args = {"", "two words", "tab\tand\nline", std::string("nul\0in", 6), "quote'\"$`;|&", "\xff\xfe",
              "back\\slash", ""};
  inv.fds = {};
  inv.sigBlocked = ~uint64_t{0};
  auto back = decodeInvocation(encodeInvocation(inv));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inv);
}

TEST(Journal, NoArgumentsAndNoDescriptors) {
  Invocation inv = sample();
  inv.args.clear();
  inv.fds.clear();
  std::string line = encodeInvocation(inv);
  // With no descriptors the fds field is "-" between two tabs.
  EXPECT_NE(line.find("\t-\t"), std::string::npos);
  EXPECT_EQ(decodeInvocation(line), inv);
}

TEST(Journal, RejectsDamagedLines) {
  std::string good = encodeInvocation(sample());
  // Each line breaks one rule of decodeInvocation; the last is a good line cut before its argc
  // field, which leaves only six fields.
  const std::string bad[] = {
      "",
      "x\t/p\tp\t-\t0\t0\t0",                 // pid not a number
      "1\t/p\tp\t-\t0\t0\t1",                 // argc says 1, none there
      "1\t/p\tp\t-\t0\t0\t0\textra",          // argc says 0, one there
      "1\t/p\tp\t0,a\t0\t0\t0",               // bad descriptor list
      "1\t/p\tp\t-\tzz\t0\t0",                // bad mask
      "1\t/p\tp\t-\t0\t0\t1\tbad\\q",         // bad escape
      good.substr(0, good.find("\t4\t")),     // cut short
  };
  for (const auto& line : bad) EXPECT_FALSE(decodeInvocation(line)) << line;
}

TEST(Journal, ParseSkipsBadLinesAndKeepsOrder) {
  Invocation a = sample();
  Invocation b = sample();
  b.program = "/usr/sbin/mount.qzfs";
  b.args = {"/dev/qz/dsk/dockerdg/vol1", "/dockerfs/vol1_dockerdg", "-o", "rw"};
  // The garbage line and the blank line between the two good lines are dropped without changing
  // the order of the others.
  std::string text = encodeInvocation(a) + "\ngarbage\n\n" + encodeInvocation(b) + "\n";
  auto all = parseJournal(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], a);
  EXPECT_EQ(all[1], b);
  EXPECT_EQ(all[1].tool(), "mount.qzfs");
}

TEST(Journal, CaptureSeesOurDescriptorsAndArguments) {
  // A descriptor duplicated just before the capture must be listed. The arguments are copied into
  // writable arrays because captureInvocation takes char**.
  int fd = dup(1);
  ASSERT_GE(fd, 0);
  char a0[] = "/usr/sbin/qzdg", a1[] = "-s", a2[] = "import";
  char* argv[] = {a0, a1, a2, nullptr};
  Invocation inv = captureInvocation(3, argv);
  close(fd);
  EXPECT_EQ(inv.argv0, "/usr/sbin/qzdg");
  EXPECT_EQ(inv.args, (std::vector<std::string>{"-s", "import"}));
  EXPECT_EQ(inv.pid, getpid());
  EXPECT_NE(std::find(inv.fds.begin(), inv.fds.end(), fd), inv.fds.end());
  EXPECT_TRUE(std::is_sorted(inv.fds.begin(), inv.fds.end()));
}

}  // namespace
}  // namespace qzsim
