/*
 * Tests parseInt64 through a table of inputs with their expected value and status, covering signs,
 * leading zeros, syntax failures, both 64-bit limits and the overflow cut-off, plus one input with
 * an embedded NUL byte.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One table row: the input text, the expected value and the expected status.
struct Case {
  const char* in;
  int64_t value;
  ParseStatus status;
};

TEST(ParseInt64, Table) {
  const Case cases[] = {
      {"100", 100, ParseStatus::kOk},
      {"+100", 100, ParseStatus::kOk},
      {"-5", -5, ParseStatus::kOk},
      {"007", 7, ParseStatus::kOk},
      {"0", 0, ParseStatus::kOk},
      {"", 0, ParseStatus::kSyntax},
      {"abc", 0, ParseStatus::kSyntax},
      {" 5", 0, ParseStatus::kSyntax},
      {"5 ", 0, ParseStatus::kSyntax},
      {"0x10", 0, ParseStatus::kSyntax},
      {"+", 0, ParseStatus::kSyntax},
      {"-", 0, ParseStatus::kSyntax},
      {"+-1", 0, ParseStatus::kSyntax},
      {"1.5", 0, ParseStatus::kSyntax},
      {"1e3", 0, ParseStatus::kSyntax},
      {"1_000", 0, ParseStatus::kSyntax},
      {"9223372036854775807", kMax, ParseStatus::kOk},
      {"9223372036854775808", kMax, ParseStatus::kRange},
      {"-9223372036854775808", kMin, ParseStatus::kOk},
      {"-9223372036854775809", kMin, ParseStatus::kRange},
      {"18446744073709551615", kMax, ParseStatus::kRange},
      {"99999999999999999999x", kMax, ParseStatus::kRange},  // twenty nines: stops before the letter
      {"-99999999999999999999x", kMin, ParseStatus::kRange},
      {"9999999999999999999x", 0, ParseStatus::kSyntax},  // nineteen nines: the letter is read
  };
  // Each failure message quotes the input, so a blank or empty text shows up in the output.
  for (const Case& c : cases) {
    ParsedInt r = parseInt64(c.in);
    EXPECT_EQ(r.value, c.value) << '"' << c.in << '"';
    EXPECT_EQ(r.status, c.status) << '"' << c.in << '"';
  }
}

TEST(ParseInt64, EmbeddedNulIsSyntax) {
  using namespace std::string_view_literals;
  // The sv literal keeps the trailing NUL as a third character, which fails the digit check; a
  // plain C string would end before it.
  EXPECT_EQ(parseInt64("12\0"sv).status, ParseStatus::kSyntax);
}

}  // namespace
}  // namespace base
