// Fuzzes the quoting of log values and the two record forms. The first input
// byte picks the level, the second the length of the time text that follows;
// the rest is the message.
//
// A quoted value is a Go-style double-quoted string: unquoting it gives back
// the input byte for byte, whatever the bytes; it is valid UTF-8 and holds no
// raw control byte, line break or invisible character; each escape is the one
// its character calls for. A value is bare exactly when it holds only ASCII
// letters, digits, "-" and ".". A plain record is one line of the three pairs
// whose values unquote to the inputs. A coloured record carries the message
// unchanged, padded with blanks to 44 characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "log/log.h"

namespace {

using fuzz::check;

struct Utf8Step {
  uint32_t codePoint;
  size_t length;  // 1 for a byte that starts no valid sequence
  bool valid;
};

// One step of strict UTF-8 decoding; written apart from the log's own so that
// the two can't share a mistake.
Utf8Step decodeAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {c, 1, false};
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return {c, 1, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {c, 1, false};
  return {cp, n, true};
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters that must never stand raw in a log line: C1 controls, the
// no-break and other odd blanks, zero-width and direction marks, line and
// paragraph separators, the byte order mark.
bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0x3000 || cp == 0xFEFF;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not what the log writes
}

// Reads the Go-style quoted string that starts at s[*pos] (a double quote),
// checking every rule of the form on the way, and moves *pos past it.
std::string unquoteAt(std::string_view s, size_t* pos) {
  check(*pos < s.size() && s[*pos] == '"', "a quoted value starts with a double quote");
  std::string out;
  std::vector<size_t> escapedHighBytes;  // where in `out` a \x escape gave a byte >= 0x80
  size_t i = *pos + 1;
  for (;;) {
    check(i < s.size(), "a quoted value ends with a double quote");
    const char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      const Utf8Step step = decodeAt(s, i);
      check(step.valid, "raw bytes in quotes are valid UTF-8");
      check(step.codePoint >= 0x20 && step.codePoint != 0x7F, "no raw control byte in quotes");
      check(!invisible(step.codePoint), "no raw invisible character in quotes");
      out.append(s.substr(i, step.length));
      i += step.length;
      continue;
    }
    check(i + 1 < s.size(), "an escape is complete");
    const char e = s[i + 1];
    i += 2;
    static constexpr std::string_view kNamed = "abfnrtv";
    static constexpr std::string_view kNamedBytes = "\a\b\f\n\r\t\v";
    if (e == '"' || e == '\\') {
      out += e;
    } else if (size_t k = kNamed.find(e); k != std::string_view::npos) {
      out += kNamedBytes[k];
    } else {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      check(digits != 0, "only Go's escapes are used");
      check(i + digits <= s.size(), "an escape has all its digits");
      uint32_t v = 0;
      for (size_t k = 0; k < digits; ++k) {
        const int d = hexDigit(s[i + k]);
        check(d >= 0, "escape digits are lower-case hexadecimal");
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += digits;
      if (e == 'x') {
        // A control byte without a name, DEL, or a byte outside valid UTF-8.
        check((v < 0x20 && kNamedBytes.find(static_cast<char>(v)) == std::string_view::npos) || v >= 0x7F,
              "\\x escapes only what needs it");
        if (v >= 0x80) escapedHighBytes.push_back(out.size());
        out += static_cast<char>(v);
      } else {
        check(e == 'u' ? (v >= 0x80 && v <= 0xFFFF) : (v >= 0x10000 && v <= 0x10FFFF),
              "\\u and \\U carry a non-ASCII character of their size");
        check(v < 0xD800 || v > 0xDFFF, "no surrogate is escaped");
        appendUtf8(out, v);
      }
    }
  }
  for (size_t at : escapedHighBytes) {
    check(!decodeAt(out, at).valid, "\\x escapes a byte only where no valid UTF-8 starts");
  }
  *pos = i + 1;
  return out;
}

bool isBare(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// One value of a plain record at s[*pos]: bare up to the next blank, or quoted.
std::string valueAt(std::string_view s, size_t* pos) {
  if (*pos < s.size() && s[*pos] == '"') return unquoteAt(s, pos);
  const size_t end = s.find(' ', *pos);
  check(end != std::string_view::npos, "a bare value is followed by a blank");
  std::string v(s.substr(*pos, end - *pos));
  check(isBare(v), "a bare value holds only letters, digits, \"-\" and \".\"");
  *pos = end;
  return v;
}

void expectText(std::string_view s, size_t* pos, std::string_view text, const char* what) {
  check(s.substr(*pos, text.size()) == text, what);
  *pos += text.size();
}

void checkQuote(std::string_view value) {
  const std::string q = tlog::quoteValue(value);
  if (isBare(value)) {
    check(q == value, "a bare value is written unchanged");
    return;
  }
  size_t pos = 0;
  check(unquoteAt(q, &pos) == value, "unquoting gives back the value");
  check(pos == q.size(), "nothing follows the closing quote");
}

void checkPlain(tlog::Level level, std::string_view time, std::string_view message) {
  const std::string line = tlog::formatPlain(level, time, message);
  check(line.find('\n') == line.size() - 1, "a plain record is one line");
  size_t pos = 0;
  expectText(line, &pos, "time=", "a record starts with time=");
  check(valueAt(line, &pos) == time, "the time comes back");
  expectText(line, &pos, " level=", "then the level");
  check(valueAt(line, &pos) == tlog::levelName(level), "the level comes back");
  expectText(line, &pos, " msg=", "then the message");
  check(valueAt(line, &pos) == message, "the message comes back");
  expectText(line, &pos, " \n", "a record ends with a blank and a line feed");
  check(pos == line.size(), "nothing follows the line feed");
}

size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeAt(s, i).length) ++n;
  return n;
}

void checkColored(tlog::Level level, int64_t seconds, std::string_view message) {
  static constexpr std::string_view kHeads[] = {"\x1b[31mPANI", "\x1b[31mFATA", "\x1b[31mERRO",
                                                "\x1b[33mWARN", "\x1b[34mINFO", "\x1b[37mDEBU"};
  const std::string line = tlog::formatColored(level, seconds, message);
  size_t pos = 0;
  expectText(line, &pos, kHeads[static_cast<int>(level)], "the colour and level come first");
  expectText(line, &pos, "\x1b[0m[", "then the colour reset");
  std::string digits = std::to_string(seconds);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  expectText(line, &pos, digits + "] ", "then the seconds as at least four digits");
  expectText(line, &pos, message, "then the message unchanged");
  check(line.size() >= pos + 2 && line.compare(line.size() - 2, 2, " \n") == 0,
        "a record ends with a blank and a line feed");
  check(line.find_first_not_of(' ', pos) == line.size() - 1, "the message is padded with blanks");
  const size_t pad = line.size() - pos - 2;
  const size_t n = characters(message);
  check(n >= 44 ? pad == 0 : n + pad == 44, "the message is padded to 44 characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto level = static_cast<tlog::Level>(data[0] % 6);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view time = rest.substr(0, std::min<size_t>(data[1], rest.size()));
  const std::string_view message = rest.substr(time.size());

  checkQuote(rest);
  checkQuote(message);
  checkPlain(level, time, message);
  checkColored(level, static_cast<int64_t>(data[1]) * 997, message);
  return 0;
}
