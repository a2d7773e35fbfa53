/*
 * Checks snapCacheSize against exact 128-bit arithmetic, including lengths near INT64_MAX where
 * multiplying by 30 first would overflow, and checks that commandLine skips empty words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cmd/qzvm/docker/volume_internal.h"

namespace korvalent {
namespace {

// A 128-bit type holds length * 30 for any int64_t length, which gives an exact reference value.
__extension__ typedef __int128 Wide;

// Only non-negative values are converted, since the loop stops at zero; every length used here is
// non-negative.
std::string wideToString(Wide v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

struct CacheCase {
  int64_t length;
  const char* size;
};

// Examples: 4 * 30 / 100 is 1.2, rounded down to 1. For max, q = 92233720368547758 and r = 7, so
// 30q = 2767011611056432740, plus 210 / 100 = 2.
TEST(SnapCacheSize, ThirtyPercentRoundedDown) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const CacheCase cases[] = {
      {0, "0"},
      {3, "0"},
      {4, "1"},
      {10, "3"},
      {99, "29"},
      {100, "30"},
      {101, "30"},
      {2048, "614"},
      {max / 30, "92233720368547758"},
      {max, "2767011611056432742"},
      {max - 7, "2767011611056432740"},
      // The first length whose product with 30 leaves the 64-bit range.
      {max / 30 + 1, "92233720368547758"},
  };
  for (const CacheCase& c : cases) EXPECT_EQ(snapCacheSize(c.length), c.size) << "length " << c.length;
}

TEST(SnapCacheSize, MatchesWideArithmeticNearTheLimit) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  for (int64_t delta = 0; delta < 250; ++delta) {
    // The four families probe around max, around the overflow boundary max / 30 from both sides,
    // and small lengths.
    for (int64_t length : {max - delta, max / 30 - delta, max / 30 + delta, delta}) {
      EXPECT_EQ(snapCacheSize(length), wideToString(Wide(length) * 30 / 100)) << "length " << length;
    }
  }
}

// Empty words are dropped entirely, so no doubled or leading blanks appear, and all-empty input
// gives the empty string.
TEST(CommandLine, EmptyWordsAddNothing) {
  EXPECT_EQ(commandLine({"/usr/sbin/qzassist", "-g", "'dg'", "make", "", "'200m'", ""}),
            "/usr/sbin/qzassist -g 'dg' make '200m'");
  EXPECT_EQ(commandLine({"", "a", "", "", "b"}), "a b");
  EXPECT_EQ(commandLine({"", ""}), "");
}

}  // namespace
}  // namespace korvalent
