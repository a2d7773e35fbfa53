// Quoting of log values: bare when harmless, otherwise double-quoted with
// every byte that could break the line or mislead a reader escaped.

#include <unicode/uchar.h>

#include "log/log.h"
#include "log/log_internal.h"

namespace tlog {
namespace internal {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decodeUtf8(std::string_view s, std::size_t i) {
  const Decoded invalid{0, 1, false};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t length;
  char32_t cp;
  // The allowed range of the second byte excludes overlong forms,
  // surrogates and values above U+10FFFF in one check.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() - i < length) return invalid;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return invalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!isContinuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

std::size_t countCharacters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decodeUtf8(s, i).length;
  }
  return n;
}

}  // namespace internal

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isBareByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Other
// blanks (U+00A0), separators, format characters, private use and unassigned
// code points would be invisible or ambiguous in a log line.
bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Printable ASCII that stands as it is inside the quotes.
bool isPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// An ASCII byte that isn't plain: a quote, a backslash or a control byte.
void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: out += "\\x"; appendHex(out, c, 2);
  }
}

}  // namespace

std::string quoteValue(std::string_view value) {
  bool bare = true;
  for (char c : value) {
    if (!isBareByte(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(value);

  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    // Copy a run of plain ASCII at once; it is most of every message.
    std::size_t run = i;
    while (run < value.size() && isPlainAscii(static_cast<unsigned char>(value[run]))) ++run;
    if (run > i) {
      out.append(value.substr(i, run - i));
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      appendEscapedAscii(out, b);
      ++i;
      continue;
    }
    const internal::Decoded d = internal::decodeUtf8(value, i);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (isPrintable(d.codePoint)) {
      out.append(value.substr(i, d.length));
    } else if (d.codePoint < 0x10000) {
      out += "\\u";
      appendHex(out, d.codePoint, 4);
    } else {
      out += "\\U";
      appendHex(out, d.codePoint, 8);
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace tlog
