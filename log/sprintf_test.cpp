/*
 * Table tests for the format filler and for the text of lists, maps and scalars. Each SprintfCase
 * pairs a format and its already rendered values with the expected line, and three instantiations
 * group the cases as plain placeholders, escaped percent signs and mismatches between placeholders
 * and values. Flags before a verb are skipped, each verb takes the next value whatever its letter,
 * and leftover values are dropped.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace tlog {
namespace {

// One table row: a format, the strings given as values in order, and the exact line expected back.
struct SprintfCase {
  std::string format;
  std::vector<std::string> values;
  std::string filled;
};

// Shows a case in test names and failure output by its quoted format alone.
std::ostream& operator<<(std::ostream& os, const SprintfCase& c) {
  return os << testing::PrintToString(c.format);
}

class SprintfTest : public testing::TestWithParam<SprintfCase> {};

TEST_P(SprintfTest, FillsFormat) {
  EXPECT_EQ(tlog::sprintf(GetParam().format, GetParam().values), GetParam().filled);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, SprintfTest,
    testing::Values(SprintfCase{"CreateVolume: Create volume request for %+v",
                                {"v1"},
                                "CreateVolume: Create volume request for v1"},
                    SprintfCase{
                        "%s group found. gid: %d", {"root", "0"}, "root group found. gid: 0"},
                    SprintfCase{"%v|%q|%x", {"a", "b", "c"}, "a|b|c"},
                    SprintfCase{"[%-#0 x]", {"z"}, "[z]"},
                    SprintfCase{"no placeholders", {}, "no placeholders"}, SprintfCase{"", {}, ""},
                    // A value is inserted as it is, never read as a format itself.
                    SprintfCase{"%+v", {"%v %s 100%"}, "%v %s 100%"}));

// "%%" writes one percent and takes no value, so in "%%%v%%" the single x goes to %v and the
// result is "%x%"; flags before a percent are skipped as well, which turns "%+%" into "%" and
// leaves x unused.
INSTANTIATE_TEST_SUITE_P(Percent, SprintfTest,
                         testing::Values(SprintfCase{"100%%", {}, "100%"},
                                         SprintfCase{"%%%v%%", {"x"}, "%x%"},
                                         SprintfCase{"%+%", {"x"}, "%"}));

// With "%+v and %+v" and one value, the first verb takes a and the second, having none, becomes %!
// plus its verb plus (MISSING); a percent with nothing or only flags after it yields %!(NOVERB)
// and ends the scan.
INSTANTIATE_TEST_SUITE_P(Mismatch, SprintfTest,
                         testing::Values(SprintfCase{"%+v and %+v", {"a"}, "a and %!v(MISSING)"},
                                         SprintfCase{"%d", {}, "%!d(MISSING)"},
                                         SprintfCase{"%s %d", {}, "%!s(MISSING) %!d(MISSING)"},
                                         SprintfCase{"end %", {}, "end %!(NOVERB)"},
                                         SprintfCase{"%", {"x"}, "%!(NOVERB)"},
                                         SprintfCase{"end %+", {"x"}, "end %!(NOVERB)"},
                                         SprintfCase{"only %v", {"a", "b", "c"}, "only a"},
                                         // Stray "%" from a path never reads beyond the values.
                                         SprintfCase{
                                             "/dockerfs/a%b_dg", {}, "/dockerfs/a%!b(MISSING)_dg"},
                                         SprintfCase{"/x/%\xc3\xa9", {}, "/x/%!\xc3\xa9(MISSING)"},
                                         SprintfCase{"%\xff", {}, "%!\xff(MISSING)"}));

// Items are joined by single spaces without quoting, so "b c" and an empty string give "[a b c ]".
TEST(LogValueTest, RendersLists) {
  EXPECT_EQ(logValue(std::vector<std::string>{}), "[]");
  EXPECT_EQ(logValue(std::vector<std::string>{"a"}), "[a]");
  EXPECT_EQ(logValue(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
}

// Both map kinds render as map[key:value ...] ordered by key; an empty value leaves a bare "a:".
TEST(LogValueTest, RendersMapsSortedByKey) {
  EXPECT_EQ(logValue(std::map<std::string, std::string>{}), "map[]");
  EXPECT_EQ(logValue(std::unordered_map<std::string, std::string>{}), "map[]");
  const std::unordered_map<std::string, std::string> options{
      {"size", "1g"}, {"iocache", "on"}, {"maxiops", "100"}, {"cluster", "yes"}};
  EXPECT_EQ(logValue(options), "map[cluster:yes iocache:on maxiops:100 size:1g]");
  EXPECT_EQ(logValue(std::map<std::string, std::string>{{"b", "2"}, {"a", ""}}), "map[a: b:2]");
}

TEST(LogValueTest, RendersScalars) {
  EXPECT_EQ(logValue(int64_t{-1}), "-1");
  EXPECT_EQ(logValue(std::size_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(logValue(true), "true");
  EXPECT_EQ(logValue(false), "false");
  EXPECT_EQ(logValue("text"), "text");
}

}  // namespace
}  // namespace tlog
