// Number reading with the rules the service applies everywhere it reads a
// decimal integer: an optional sign, digits only, and saturation at the
// signed 64-bit limits.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

enum class ParseStatus { kOk, kSyntax, kRange };

struct ParsedInt {
  int64_t value = 0;
  ParseStatus status = ParseStatus::kSyntax;
  bool ok() const { return status == ParseStatus::kOk; }
};

// Reads `s` as a decimal integer with one optional leading "+" or "-".
// - anything else (empty text, a sign alone, a blank, a letter, "0x") is a
//   syntax failure with value 0;
// - a number beyond the signed 64-bit range is a range failure whose value is
//   the nearest limit. Reading stops at the digit where the magnitude passes
//   18446744073709551615; characters after that digit are not looked at.
ParsedInt parseInt64(std::string_view s);

}  // namespace base
