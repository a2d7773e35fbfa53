// Decimal integer reading; see strconv.h.
#include "base/strconv.h"

#include <limits>

namespace base {

ParsedInt parseInt64(std::string_view s) {
  ParsedInt r;
  if (s.empty()) return r;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return r;

  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    // A non-digit returns r untouched: status kSyntax and value 0, the struct's defaults.
    if (c < '0' || c > '9') return r;  // syntax failure: value 0
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Both tests guard the multiply-add: the first stops n * 10 from wrapping, the second stops
    // adding d from wrapping.
    if (n > kMaxU / 10 || n * 10 > kMaxU - d) {
      // The magnitude passed the unsigned limit: stop here.
      overflow = true;
      break;
    }
    n = n * 10 + d;
  }

  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (overflow || n > kMaxPos) {
      r.value = std::numeric_limits<int64_t>::max();
      r.status = ParseStatus::kRange;
      return r;
    }
    r.value = static_cast<int64_t>(n);
  } else {
    // A negative magnitude may reach one past the positive limit, 9223372036854775808, which is
    // exactly the minimum.
    if (overflow || n > kMaxPos + 1) {
      r.value = std::numeric_limits<int64_t>::min();
      r.status = ParseStatus::kRange;
      return r;
    }
    // The minimum is set directly because negating 9223372036854775808 as an int64_t would
    // overflow.
    r.value = n == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  r.status = ParseStatus::kOk;
  return r;
}

}  // namespace base
