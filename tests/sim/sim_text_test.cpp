// Unit tests of the simulated stack's text helpers.
#include "tests/sim/sim_text.h"

#include <gtest/gtest.h>

namespace qzsim {
namespace {

// Escapes all 256 byte values; the result must be printable ASCII with no newline or tab, and
// unescape must give the bytes back.
TEST(Escape, KeepsAnyBytesOnOneLineAndRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string escaped = escape(all);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\t'), std::string::npos);
  for (char c : escaped) {
    // A byte of 0x80 or more left unescaped would fail this range check whether char is signed or
    // not.
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  }
  EXPECT_EQ(unescape(escaped), all);
}

// Each case is checked both ways; quotes are not escaped, and a NUL becomes \x00 inside the text.
TEST(Escape, Forms) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"", ""},
      {"plain word", "plain word"},
      {"a\\b", "a\\\\b"},
      {"tab\there", "tab\\there"},
      {"l1\nl2\r", "l1\\nl2\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f\xff", "\\x7f\\xff"},
      {"quote'\"", "quote'\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.raw), c.escaped);
    EXPECT_EQ(unescape(c.escaped), c.raw);
  }
}

TEST(Unescape, AcceptsTheUsualLettersAndRejectsBrokenEscapes) {
  EXPECT_EQ(unescape("\\a\\b\\f\\v\\e"), "\a\b\f\v\x1b");
  EXPECT_EQ(unescape("\\x4A\\x4a"), "JJ");
  // A lone or trailing backslash, an unknown letter, a \x with fewer than two digits and a non-hex
  // digit are all errors.
  for (const char* bad : {"\\", "end\\", "\\q", "\\x", "\\x4", "\\xg0", "\\x0g"}) {
    EXPECT_EQ(unescape(bad), std::nullopt) << bad;
  }
}

// Plain numbers are sectors and units are binary, so 200m is 409600 sectors; INT64_MAX is the
// largest count accepted, and signs, blanks, fractions and unknown suffixes fail.
TEST(ParseLength, UnitsCountSectors) {
  struct Case {
    const char* word;
    std::optional<int64_t> sectors;
  } cases[] = {
      {"1", 1},
      {"409600", 409600},
      {"1k", 2},
      {"200m", 409600},
      {"64M", 131072},
      {"1g", 2097152},
      {"2T", int64_t{2} * 2147483648},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"9007199254740992t", std::nullopt},  // too many sectors
      {"0", std::nullopt},
      {"0m", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5g", std::nullopt},
      {"10x", std::nullopt},
      {" 10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLength(c.word), c.sectors) << c.word;
}

TEST(Split, KeepsEmptyPieces) {
  // A doubled separator yields an empty piece between the two.
  EXPECT_EQ(split("a/b//c", '/'), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", '/'), (std::vector<std::string>{""}));
  EXPECT_EQ(split("/", '/'), (std::vector<std::string>{"", ""}));
}

TEST(DisplayWord, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(displayWord("-g"), "-g");
  EXPECT_EQ(displayWord("/dev/qz/dsk/dg/v1"), "/dev/qz/dsk/dg/v1");
  EXPECT_EQ(displayWord("maxiops=500"), "maxiops=500");
  // An empty word is quoted so it still shows as a word; a newline is escaped first and then
  // quoted because of its backslash.
  EXPECT_EQ(displayWord(""), "''");
  EXPECT_EQ(displayWord("a b"), "'a b'");
  EXPECT_EQ(displayWord("it's"), "'it'\\''s'");
  EXPECT_EQ(displayWord("x\ny"), "'x\\ny'");
}

TEST(UnescapeMountField, DecodesOctalEscapes) {
  EXPECT_EQ(unescapeMountField("/dockerfs/a\\040b_dg"), "/dockerfs/a b_dg");
  EXPECT_EQ(unescapeMountField("tab\\011nl\\012bs\\134"), "tab\tnl\nbs\\");
  // Only two octal digits follow the backslash, so the text stays unchanged; the same holds for
  // the non-octal 9.
  EXPECT_EQ(unescapeMountField("cut\\04"), "cut\\04");
  EXPECT_EQ(unescapeMountField("\\9xx"), "\\9xx");
}

}  // namespace
}  // namespace qzsim
