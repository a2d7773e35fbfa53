// Text helpers of the simulated storage stack: the reversible escaping used by
// the journal and the state file, the volume-length words the tools accept,
// and small parsing helpers. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim {

// C-style escaping that keeps any bytes on one line: "\\" for a backslash,
// "\t", "\n", "\r", and "\xHH" for every other byte below 0x20, 0x7f and
// every byte of 0x80 or more. Printable ASCII (blank included) stays.
std::string escape(std::string_view raw);
// The inverse of escape(); also takes "\a", "\b", "\f", "\v" and "\e". An
// unknown or cut-off escape is an error (nullopt).
std::optional<std::string> unescape(std::string_view text);

// A volume length as the volume manager takes it: decimal digits, with an
// optional unit suffix k, m, g or t (either case; binary units). A plain
// number counts 512-byte sectors. Gives the length in sectors, or nullopt for
// anything else, zero and lengths beyond the signed 64-bit range included.
std::optional<int64_t> parseLength(std::string_view word);

// A plain non-negative decimal number (digits only) within int64.
std::optional<int64_t> parseCount(std::string_view word);

// Splits `text` at `sep`, keeping empty pieces.
std::vector<std::string> split(std::string_view text, char sep);

// One word for a human-readable, blank-separated line: the escaped form, put
// in single quotes when it is empty or holds a blank or a shell special.
std::string displayWord(std::string_view raw);

// Decodes the octal escapes ("\040") of a field of /proc/self/mountinfo.
std::string unescapeMountField(std::string_view field);

}  // namespace qzsim
