// Text helpers of the simulated storage stack.
#include "tests/sim/sim_text.h"

#include <limits>

namespace qzsim {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    // Cast to unsigned char so bytes of 0x80 and up compare as 128 to 255, not as negative values.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Two lowercase hex digits from the high and low nibble, e.g. 0xff gives \xff and 0x1b
        // gives \x1b.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character has nothing to escape and fails.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'e': out += '\x1b'; break;
      case 'x': {
        // Both hex digits must exist, the last one at i + 2.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // E.g. \x4A: 4 * 16 + 10 = 74, the letter J.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<int64_t> parseCount(std::string_view word) {
  if (word.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checks before multiplying: for 9223372036854775808 the last step has value
    // 922337203685477580, which exceeds (INT64_MAX - 8) / 10 = 922337203685477579, so it fails;
    // with a final 7 the two are equal and it passes.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> parseLength(std::string_view word) {
  if (word.empty()) return std::nullopt;
  int64_t factor = 1;  // sectors
  // A unit multiplies 512-byte sectors: k by 2, m by 2 << 10 = 2048, g by 2 << 20, t by 2 << 30;
  // e.g. 200m gives 200 * 2048 = 409600.
  switch (word.back()) {
    case 'k': case 'K': factor = 2; break;
    case 'm': case 'M': factor = int64_t{2} << 10; break;
    case 'g': case 'G': factor = int64_t{2} << 20; break;
    case 't': case 'T': factor = int64_t{2} << 30; break;
    default: break;
  }
  // The suffix is dropped only when it was a unit, so m alone leaves an empty word that parseCount
  // rejects.
  if (factor != 1) word.remove_suffix(1);
  auto count = parseCount(word);
  if (!count || *count == 0) return std::nullopt;
  // E.g. 9007199254740992t is 2^53 times 2^31 sectors, beyond INT64_MAX, and is refused.
  if (*count > std::numeric_limits<int64_t>::max() / factor) return std::nullopt;
  return *count * factor;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // The rest after the last separator is always a piece, so an empty text gives one empty piece
    // and a trailing separator an empty last one.
    if (pos == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string displayWord(std::string_view raw) {
  std::string word = escape(raw);
  bool plain = !word.empty();
  for (char c : word) {
    // A backslash left by escape() is not in the safe set, so any escaped byte forces quoting.
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote ends the quoting, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string unescapeMountField(std::string_view field) {
  auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three octal digits after the backslash, e.g. \040 gives 32, a blank; otherwise the
    // backslash is kept as text.
    if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
        isOct(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

}  // namespace qzsim
