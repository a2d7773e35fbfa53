/*
 * Tests the pure pieces of a record with fixed inputs, so no clock or output is involved. It
 * covers level names, the exact plain line for messages needing no quotes, quotes, escapes or
 * non-ASCII text, and the coloured prefix, padding and seconds field for each level. It also runs
 * rfc3339Local() under chosen time zones. Rfc3339Test sets TZ with setenv and tzset() per case and
 * restores the earlier zone in TearDown, so later tests keep the zone they started with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "log/log.h"

namespace tlog {
namespace {

TEST(LevelNameTest, NamesEveryLevel) {
  EXPECT_EQ(levelName(Level::kPanic), "panic");
  EXPECT_EQ(levelName(Level::kFatal), "fatal");
  EXPECT_EQ(levelName(Level::kError), "error");
  EXPECT_EQ(levelName(Level::kWarning), "warning");
  EXPECT_EQ(levelName(Level::kInfo), "info");
  EXPECT_EQ(levelName(Level::kDebug), "debug");
}

// A level and message together with the exact line formatPlain() must produce for the fixed time
// text.
struct PlainCase {
  Level level;
  std::string message;
  std::string line;
};

std::ostream& operator<<(std::ostream& os, const PlainCase& c) {
  return os << testing::PrintToString(c.message);
}

class FormatPlainTest : public testing::TestWithParam<PlainCase> {};

// The time text is passed in ready-made, so the line is checked apart from the clock and the time
// zone.
TEST_P(FormatPlainTest, WritesExactLine) {
  EXPECT_EQ(formatPlain(GetParam().level, "2026-12-14T14:37:02Z", GetParam().message),
            GetParam().line);
}

// An empty message leaves "msg=" directly followed by the closing blank, and "ok" stays bare.
INSTANTIATE_TEST_SUITE_P(
    Messages, FormatPlainTest,
    testing::Values(
        PlainCase{Level::kInfo, "makeDir: Successfully created directory /dockerfs/v1_dg",
                  "time=\"2026-12-14T14:37:02Z\" level=info "
                  "msg=\"makeDir: Successfully created directory /dockerfs/v1_dg\" \n"},
        PlainCase{Level::kError, "", "time=\"2026-12-14T14:37:02Z\" level=error msg= \n"},
        PlainCase{Level::kWarning, "ok", "time=\"2026-12-14T14:37:02Z\" level=warning msg=ok \n"},
        PlainCase{Level::kDebug, "say \"hi\"",
                  R"(time="2026-12-14T14:37:02Z" level=debug msg="say \"hi\"" )"
                  "\n"},
        PlainCase{Level::kInfo, "out:\nmore",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="out:\nmore" )"
                  "\n"},
        PlainCase{Level::kInfo, "bell\x07",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="bell\a" )"
                  "\n"},
        PlainCase{Level::kInfo, "ctl\x02",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="ctl\x02" )"
                  "\n"},
        PlainCase{Level::kInfo, "bad\xff",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="bad\xff" )"
                  "\n"},
        PlainCase{Level::kInfo, "nb\xc2\xa0sp",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="nb\u00a0sp" )"
                  "\n"},
        PlainCase{Level::kInfo, "zw\xe2\x80\x8bsp",
                  R"(time="2026-12-14T14:37:02Z" level=info msg="zw\u200bsp" )"
                  "\n"},
        PlainCase{Level::kInfo, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                  "time=\"2026-12-14T14:37:02Z\" level=info msg=\"caf\xc3\xa9 "
                  "\xe6\x97\xa5\xe6\x9c\xac\" \n"},
        PlainCase{Level::kPanic, "x", "time=\"2026-12-14T14:37:02Z\" level=panic msg=x \n"},
        PlainCase{Level::kFatal, "x", "time=\"2026-12-14T14:37:02Z\" level=fatal msg=x \n"}));

// An offset brings '+' and ':' into the time, which is quoted like any other value holding them.
TEST(FormatPlainTest, QuotesTheTimeWithItsOffset) {
  EXPECT_EQ(formatPlain(Level::kInfo, "2026-12-14T15:37:02+01:00", "x"),
            "time=\"2026-12-14T15:37:02+01:00\" level=info msg=x \n");
}

struct ColoredCase {
  Level level;
  std::string prefix;
};

class FormatColoredLevelTest : public testing::TestWithParam<ColoredCase> {};

// 42 seconds show as "0042", and the one-character message leaves 43 blanks.
TEST_P(FormatColoredLevelTest, ColoursAndShortensTheLevel) {
  EXPECT_EQ(formatColored(GetParam().level, 42, "x"),
            GetParam().prefix + "[0042] x" + std::string(43, ' ') + " \n");
}

INSTANTIATE_TEST_SUITE_P(Levels, FormatColoredLevelTest,
                         testing::Values(ColoredCase{Level::kPanic, "\x1b[31mPANI\x1b[0m"},
                                         ColoredCase{Level::kFatal, "\x1b[31mFATA\x1b[0m"},
                                         ColoredCase{Level::kError, "\x1b[31mERRO\x1b[0m"},
                                         ColoredCase{Level::kWarning, "\x1b[33mWARN\x1b[0m"},
                                         ColoredCase{Level::kInfo, "\x1b[34mINFO\x1b[0m"},
                                         ColoredCase{Level::kDebug, "\x1b[37mDEBU\x1b[0m"}));

// Concatenates `times` copies of piece; zero or a negative count gives an empty text.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct PaddingCase {
  std::string message;
  std::size_t blanks;
};

std::ostream& operator<<(std::ostream& os, const PaddingCase& c) {
  return os << testing::PrintToString(c.message);
}

class FormatColoredPaddingTest : public testing::TestWithParam<PaddingCase> {};

// blanks is 44 minus the message's character count, or zero once the message reaches 44
// characters.
TEST_P(FormatColoredPaddingTest, PadsToFortyFourCharacters) {
  EXPECT_EQ(formatColored(Level::kInfo, 7, GetParam().message),
            "\x1b[34mINFO\x1b[0m[0007] " + GetParam().message +
                std::string(GetParam().blanks, ' ') + " \n");
}

// Sixty characters exceed the width and get no padding, and 43 two-byte characters count 43, so
// one blank remains.
INSTANTIATE_TEST_SUITE_P(
    Messages, FormatColoredPaddingTest,
    testing::Values(PaddingCase{"", 44}, PaddingCase{"hello", 39},
                    // Ten two-byte characters are ten characters, not twenty.
                    PaddingCase{repeat("\xc3\xa9", 10), 34},
                    PaddingCase{repeat("\xe6\x97\xa5", 4), 40}, PaddingCase{"\xf0\x9f\x98\x80", 43},
                    // Each invalid byte counts as one character.
                    PaddingCase{"\xff\xfe\xe6\x97", 40},
                    // Shown unchanged and unquoted.
                    PaddingCase{"a \"b\"\nc", 37}, PaddingCase{std::string(44, 'x'), 0},
                    PaddingCase{std::string(60, 'x'), 0}, PaddingCase{repeat("\xc3\xa9", 43), 1}));

// The field grows past four digits instead of being cut, so 1234567 is shown in full.
TEST(FormatColoredTest, ShowsSecondsWithAtLeastFourDigits) {
  const std::string tail = "] m" + std::string(43, ' ') + " \n";
  EXPECT_EQ(formatColored(Level::kInfo, 0, "m"), "\x1b[34mINFO\x1b[0m[0000" + tail);
  EXPECT_EQ(formatColored(Level::kInfo, 9999, "m"), "\x1b[34mINFO\x1b[0m[9999" + tail);
  EXPECT_EQ(formatColored(Level::kInfo, 12345, "m"), "\x1b[34mINFO\x1b[0m[12345" + tail);
  EXPECT_EQ(formatColored(Level::kInfo, 1234567, "m"), "\x1b[34mINFO\x1b[0m[1234567" + tail);
}

// Sets TZ for one test and puts the previous zone back afterwards.
class Rfc3339Test : public testing::Test {
 protected:
  // Records the zone only when TZ is set, so TearDown can tell an unset TZ from one set to any
  // value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset() makes later conversions use the restored zone instead of the one loaded last.
    tzset();
  }
  // Takes POSIX TZ strings, where the offset after the name is west of UTC: "CET-1" is one hour
  // east and "EST5" five hours west.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was unset before the test.
  std::optional<std::string> saved_;
};

constexpr std::time_t k20261214T143702Z = 1797259022;
constexpr std::time_t k20260701T120000Z = 1782907200;

TEST_F(Rfc3339Test, UtcEndsInZ) {
  useZone("UTC");
  EXPECT_EQ(rfc3339Local(k20261214T143702Z), "2026-12-14T14:37:02Z");
  EXPECT_EQ(rfc3339Local(0), "1970-01-01T00:00:00Z");
}

// Half- and three-quarter-hour zones check that minutes survive: 5 h 45 min east is 20700 seconds,
// 345 minutes, written "+05:45".
TEST_F(Rfc3339Test, OtherZonesCarryTheirOffset) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {"CET-1", k20261214T143702Z, "2026-12-14T15:37:02+01:00"},
      {"EST5", k20261214T143702Z, "2026-12-14T09:37:02-05:00"},
      {"IST-5:30", k20261214T143702Z, "2026-12-14T20:07:02+05:30"},
      {"NPT-5:45", k20261214T143702Z, "2026-12-14T20:22:02+05:45"},
      {"NST3:30", k20261214T143702Z, "2026-12-14T11:07:02-03:30"},
      // The date moves with the zone.
      {"LINT-14", k20261214T143702Z, "2026-12-15T04:37:02+14:00"},
      // Summer time is the zone's offset at that instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20260701T120000Z, "2026-07-01T14:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20261214T143702Z, "2026-12-14T15:37:02+01:00"},
      // A named zone whose offset is zero is still "Z".
      {"GMT0", k20261214T143702Z, "2026-12-14T14:37:02Z"},
  };
  // Each case sets its own zone before formatting; TearDown restores the original zone once, after
  // the loop.
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(rfc3339Local(c.t), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace tlog
