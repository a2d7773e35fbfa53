#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace tlog {
namespace {

// value may hold any bytes, NUL among them, so it is a std::string built with an explicit length
// where needed.
struct QuoteCase {
  std::string value;
  std::string quoted;
};

// Lets gtest name a failing parameter by its input; PrintToString escapes unprintable bytes, so
// the report stays readable.
std::ostream& operator<<(std::ostream& os, const QuoteCase& c) {
  return os << testing::PrintToString(c.value);
}

class QuoteValueTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteValueTest, WritesExactForm) {
  EXPECT_EQ(quoteValue(GetParam().value), GetParam().quoted);
}

// Only ASCII letters, digits, '-' and '.' stay bare, and the empty value counts as bare and stays
// empty.
INSTANTIATE_TEST_SUITE_P(Bare, QuoteValueTest,
                         testing::Values(QuoteCase{"", ""}, QuoteCase{"info", "info"},
                                         QuoteCase{"a-b.c", "a-b.c"},
                                         QuoteCase{"Vol1-2.3", "Vol1-2.3"}));

// Any other printable byte, even '_', ':', '/' or '~', forces quotes. Control bytes with a C
// escape use it, while the rest and DEL get \x with two lowercase hex digits.
INSTANTIATE_TEST_SUITE_P(
    QuotedAscii, QuoteValueTest,
    testing::Values(QuoteCase{"a b", R"("a b")"}, QuoteCase{"a_b", R"("a_b")"},
                    QuoteCase{"/dockerfs", R"("/dockerfs")"}, QuoteCase{"a:b", R"("a:b")"},
                    QuoteCase{"say \"hi\"", R"("say \"hi\"")"},
                    QuoteCase{"back\\slash", R"("back\\slash")"}, QuoteCase{"it's", R"("it's")"},
                    QuoteCase{"line\nfeed", R"("line\nfeed")"},
                    QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{std::string("a\0b", 3), R"("a\x00b")"},
                    QuoteCase{"\x01", R"("\x01")"}, QuoteCase{"esc\x1b[0m", R"("esc\x1b[0m")"},
                    QuoteCase{"\x1f", R"("\x1f")"}, QuoteCase{"del\x7f", R"("del\x7f")"},
                    QuoteCase{"~", R"("~")"}));

// Each byte that cannot start a well-formed sequence becomes one \x escape. Decoding resumes at
// the very next byte, so a truncated lead and its continuation bytes are escaped one by one.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteValueTest,
    testing::Values(QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"a\xfe", R"("a\xfe")"},
                    // A stray continuation byte.
                    QuoteCase{"\x80", R"("\x80")"},
                    // Truncated sequences: every byte on its own, then decoding goes on.
                    QuoteCase{"\xc3", R"("\xc3")"}, QuoteCase{"\xc3(", R"("\xc3(")"},
                    QuoteCase{"\xe6\x97", R"("\xe6\x97")"},
                    QuoteCase{"\xe6\x97x", R"("\xe6\x97x")"},
                    QuoteCase{"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
                    // The byte after an invalid one may start a valid character.
                    QuoteCase{"\xe6\xc3\xa9", "\"\\xe6\xc3\xa9\""},
                    // Overlong forms.
                    QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"}, QuoteCase{"\xc1\xbf", R"("\xc1\xbf")"},
                    QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
                    QuoteCase{"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
                    // Surrogates, and values beyond U+10FFFF.
                    QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
                    QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"}));

INSTANTIATE_TEST_SUITE_P(
    NonPrintable, QuoteValueTest,
    testing::Values(QuoteCase{"a\xc2\xa0"
                              "b",
                              R"("a\u00a0b")"},                        // no-break space
                    QuoteCase{"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (format)
                    QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},          // line separator
                    QuoteCase{"\xe2\x80\xa9", R"("\u2029")"},          // paragraph separator
                    QuoteCase{"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
                    QuoteCase{"\xc2\x85", R"("\u0085")"},              // C1 control
                    QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
                    QuoteCase{"\xee\x80\x80", R"("\ue000")"},          // private use
                    QuoteCase{"\xcd\xb8", R"("\u0378")"},              // unassigned
                    QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
                    QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}   // noncharacter
                    ));

// Printable non-ASCII passes through as its own bytes; these expected texts are ordinary literals
// so that the \x escapes stand for raw bytes.
INSTANTIATE_TEST_SUITE_P(
    PrintableNonAscii, QuoteValueTest,
    testing::Values(QuoteCase{"\xc3\xa9", "\"\xc3\xa9\""},                                  // é
                    QuoteCase{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
                    QuoteCase{"e\xcc\x81", "\"e\xcc\x81\""},                // combining acute
                    QuoteCase{"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
                    QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
                    QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}           // replacement char
                    ));

}  // namespace
}  // namespace tlog
