/*
 * Exercises the process-wide log end to end. Each LogTest test sends records to a fresh in-memory
 * file, reads back all that was written with output(), and checks either the exact line or its
 * parts. Tests that need another terminal decision call resetForTest() and then setOutput(),
 * because the reset sends the log back to standard error. isRfc3339() and splitPlain() check the
 * plain form's time pair without pinning the clock. The tests cover level filtering, the start-up
 * defaults, one write per record under concurrent writers, and rendering of values through
 * logValue(), including one found by argument-dependent lookup.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A type of another library with its own logValue(), found by
// argument-dependent lookup, as errors are.
namespace storage {
// Holds only its text, which the logValue() below returns unchanged; RendersValuesOfEveryKind uses
// it through a %+v placeholder.
struct DiskError {
  std::string text;
};
// logf() calls logValue(a) unqualified from a template, so this overload is found only because it
// shares DiskError's namespace.
std::string logValue(const DiskError& e) { return e.text; }
}  // namespace storage

namespace tlog {
namespace {

// Sends the log to an in-memory file for one test and puts the log back on
// standard error, plain, at level info afterwards.
class LogTest : public testing::Test {
 protected:
  // resetForTest() must come before setOutput() because the reset points the log back at standard
  // error; in the other order records would miss the in-memory file.
  void SetUp() override {
    fd_ = memfd_create("log_test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    resetForTest(false);
    setOutput(fd_);
  }
  // Resets before closing, so the log no longer holds fd_ when the descriptor is closed and
  // possibly reused.
  void TearDown() override {
    resetForTest(false);
    close(fd_);
  }

  // Reads with pread from offset zero, so the log's own write position is left alone. It stops on
  // a zero (end) or negative result, so every call returns all records since SetUp.
  std::string output() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  // -1 until SetUp opens the in-memory file; the fixture owns it and closes it in TearDown.
  int fd_ = -1;
};

// Whether `t` has the shape 2026-12-14T14:37:02 followed by Z or an offset
// such as +01:00.
bool isRfc3339(std::string_view t) {
  // 'd' stands for any decimal digit and every other character must match itself. Its 19
  // characters are followed either by 'Z' (20 in all) or by a sign and hh:mm (25 in all).
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  std::string_view offset;
  if (t.size() == kShape.size() + 1 && t.back() == 'Z') {
    offset = "";
  } else if (t.size() == kShape.size() + 6 &&
             (t[kShape.size()] == '+' || t[kShape.size()] == '-')) {
    // Skips the sign, leaving five characters to match "dd:dd".
    offset = t.substr(kShape.size() + 1);
  } else {
    return false;
  }
  // Reads shape.size() characters of text without a bounds check; the size tests above guarantee
  // that text is long enough.
  auto matches = [](std::string_view text, std::string_view shape) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  return matches(t, kShape) && (offset.empty() || matches(offset, "dd:dd"));
}

// Splits a plain line into its time text and what follows the time pair.
bool splitPlain(std::string_view line, std::string_view& time, std::string_view& rest) {
  // The time always holds ':', which quoteValue() never leaves bare, so a plain line always starts
  // with time and an opening quote.
  constexpr std::string_view kStart = "time=\"";
  if (line.substr(0, kStart.size()) != kStart) return false;
  // A quote followed by a blank ends the time value; an RFC 3339 time holds neither, so this finds
  // its closing quote.
  const std::size_t end = line.find("\" ", kStart.size());
  if (end == std::string_view::npos) return false;
  time = line.substr(kStart.size(), end - kStart.size());
  // Skips the closing quote and the blank, so rest starts at "level=".
  rest = line.substr(end + 2);
  return true;
}

// The time varies, so it is only checked for shape while the rest is compared exactly; blanks and
// slashes in the message force quotes.
TEST_F(LogTest, WritesPlainRecord) {
  infof("makeDir: Successfully created directory %+v", "/dockerfs/v1_dg");
  const std::string out = output();
  std::string_view time, rest;
  ASSERT_TRUE(splitPlain(out, time, rest)) << out;
  EXPECT_TRUE(isRfc3339(time)) << time;
  EXPECT_EQ(rest, "level=info msg=\"makeDir: Successfully created directory /dockerfs/v1_dg\" \n");
}

// Reading the clock on both sides brackets the record's second: a record written across a second
// boundary matches one of the two lines.
TEST_F(LogTest, PlainRecordCarriesTheCurrentLocalTime) {
  const std::time_t before = std::time(nullptr);
  errorf("x");
  const std::time_t after = std::time(nullptr);
  const std::string out = output();
  EXPECT_THAT(out, testing::AnyOf(formatPlain(Level::kError, rfc3339Local(before), "x"),
                                  formatPlain(Level::kError, rfc3339Local(after), "x")));
}

// The message renders as "disk dg1 is [a b]", 17 characters, so 44 - 17 = 27 blanks pad it.
TEST_F(LogTest, WritesColouredRecordWhenPrepared) {
  resetForTest(true);
  setOutput(fd_);
  warnf("disk %s is %+v", "dg1", std::vector<std::string>{"a", "b"});
  // The test runs well within its first second.
  EXPECT_EQ(output(), "\x1b[33mWARN\x1b[0m[0000] disk dg1 is [a b]" + std::string(27, ' ') + " \n");
}

// Points the log elsewhere at debug level, then puts fd_ in place of standard error before the
// reset. Records landing in fd_ with debug dropped thus show the defaults the reset restores.
TEST_F(LogTest, StartsOnStandardErrorAtInfo) {
  const int elsewhere = memfd_create("elsewhere", MFD_CLOEXEC);
  ASSERT_GE(elsewhere, 0);
  setOutput(elsewhere);
  setLevel(Level::kDebug);
  // Saves the real standard error so that it is back in place before the expectations below
  // report.
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(fd_, STDERR_FILENO), STDERR_FILENO);
  resetForTest(false);
  const Level after = level();
  debugf("dropped");
  infof("kept");
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(elsewhere);

  EXPECT_EQ(after, Level::kInfo);
  const std::string out = output();
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("dropped")));
  EXPECT_THAT(out, testing::EndsWith(" level=info msg=kept \n"));
}

// After a coloured reset at debug level, prepare() must keep both the level and the colour; "still
// here" has 10 characters, so 34 blanks follow.
TEST_F(LogTest, PrepareAgainChangesNothing) {
  resetForTest(true);
  setOutput(fd_);
  setLevel(Level::kDebug);
  prepare();
  EXPECT_EQ(level(), Level::kDebug);
  debugf("still here");
  EXPECT_EQ(output(), "\x1b[37mDEBU\x1b[0m[0000] still here" + std::string(34, ' ') + " \n");
}

// Each record is judged against the level set when it is logged. Panic (0) still passes at error
// (2) because a lower number is more severe.
TEST_F(LogTest, DropsRecordsAboveTheLevel) {
  debugf("debug one");
  infof("info one");
  setLevel(Level::kDebug);
  debugf("debug two");
  setLevel(Level::kError);
  warnf("warning three");
  errorf("error three");
  logf(Level::kPanic, "panic three");
  const std::string out = output();
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("debug one")));
  EXPECT_THAT(out, testing::HasSubstr("level=info msg=\"info one\" \n"));
  EXPECT_THAT(out, testing::HasSubstr("level=debug msg=\"debug two\" \n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("warning three")));
  EXPECT_THAT(out, testing::HasSubstr("level=error msg=\"error three\" \n"));
  EXPECT_THAT(out, testing::HasSubstr("level=panic msg=\"panic three\" \n"));
}

// A level is enabled exactly when its number is at most the set one's: at kWarning (3), kError (2)
// passes and kInfo (4) does not.
TEST_F(LogTest, EnabledFollowsLevelOrder) {
  const Level all[] = {Level::kPanic,   Level::kFatal, Level::kError,
                       Level::kWarning, Level::kInfo,  Level::kDebug};
  for (Level set : all) {
    setLevel(set);
    EXPECT_EQ(level(), set);
    for (Level asked : all) {
      EXPECT_EQ(enabled(asked), static_cast<int>(asked) <= static_cast<int>(set))
          << levelName(asked) << " at " << levelName(set);
    }
  }
}

// A datagram socket keeps the boundaries of every write(), so each datagram
// received is exactly what one write() sent.
TEST_F(LogTest, OneWholeWritePerRecordFromManyThreads) {
  // SOCK_SEQPACKET keeps message boundaries, and being connected it reports end of stream after
  // shutdown, which ends the reader's loop.
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
  setOutput(sockets[0]);

  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // 900 bytes make each record close to a thousand bytes, so a record split over writes or merged
  // with another would show as a malformed datagram.
  const std::string filler(900, 'x');
  std::vector<std::string> datagrams;
  // Drains the socket while the writers run, so they never block on a full buffer; only this
  // thread touches datagrams until it is joined.
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = recv(sockets[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;  // the writers are done
      datagrams.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &filler] {
      // t and r fill the two %d placeholders and filler fills %s, giving a message like "t3 r17
      // xxx...".
      for (int r = 0; r < kRecords; ++r) infof("t%d r%d %s", t, r, filler);
    });
  }
  for (auto& w : writers) w.join();
  // Closing the write side makes recv() return zero once the queued datagrams are read, which ends
  // the reader.
  shutdown(sockets[0], SHUT_WR);
  reader.join();
  // Moves the log back to fd_ before the sockets are closed, so no later record goes to a closed
  // descriptor.
  setOutput(fd_);
  close(sockets[0]);
  close(sockets[1]);

  // Exactly one datagram per record: 8 threads times 200 records is 1600.
  ASSERT_EQ(datagrams.size(), std::size_t{kThreads * kRecords});
  // Each message ends with a blank and the filler, then the record adds the closing quote of msg,
  // its trailing blank and the line feed.
  const std::string tail = " " + filler + "\" \n";
  std::set<std::string> seen;
  for (const std::string& d : datagrams) {
    std::string_view time, rest;
    ASSERT_TRUE(splitPlain(d, time, rest)) << d;
    ASSERT_TRUE(isRfc3339(time)) << d;
    constexpr std::string_view kHead = "level=info msg=\"t";
    ASSERT_EQ(rest.substr(0, kHead.size()), kHead) << d;
    ASSERT_TRUE(rest.ends_with(tail)) << d;
    // "t<thread> r<record>", each seen once.
    const std::string_view id =
        rest.substr(kHead.size() - 1, rest.size() - kHead.size() + 1 - tail.size());
    EXPECT_TRUE(seen.insert(std::string(id)).second) << id;
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRecords; ++r)
      expected.insert("t" + std::to_string(t) + " r" + std::to_string(r));
  }
  // With the count checked above, equal sets mean no record was lost, duplicated or merged.
  EXPECT_EQ(seen, expected);
}

// The unordered_map is given out of key order yet renders sorted by key, and any placeholder verb
// takes the next rendered value.
TEST_F(LogTest, RendersValuesOfEveryKind) {
  infof("a=%+v b=%d c=%v d=%+v e=%+v", storage::DiskError{"exit status 1"}, -7, true,
        std::vector<std::string>{"x", "y"},
        std::unordered_map<std::string, std::string>{{"k2", "v2"}, {"k1", "v1"}});
  EXPECT_THAT(output(),
              testing::EndsWith(
                  "level=info msg=\"a=exit status 1 b=-7 c=true d=[x y] e=map[k1:v1 k2:v2]\" \n"));
}

}  // namespace
}  // namespace tlog
