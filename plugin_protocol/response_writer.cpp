// Writing a Response as the answer body. The form is fixed byte for byte
// (key order, compactness, escapes), so it is written by hand rather than by a
// JSON library.
#include <string>
#include <string_view>

#include "plugin_protocol/records.h"

namespace plugin_protocol {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `i`, or 0 when the
// byte there begins none. Overlong forms, surrogates and code points above
// U+10FFFF are not valid.
size_t validSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && isContinuation(at(i + 1)) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    unsigned char c1 = at(i + 1);
    return c1 >= lo && c1 <= hi && isContinuation(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    unsigned char c1 = at(i + 1);
    return c1 >= lo && c1 <= hi && isContinuation(at(i + 2)) && isContinuation(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

void writeText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          // Kept out of the answer so that it can't be read as HTML.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

void writeVolume(std::string& out, const Volume& volume) {
  out += "{\"Name\":";
  writeText(out, volume.Name);
  out += ",\"Mountpoint\":";
  writeText(out, volume.Mountpoint);
  out += '}';
}

}  // namespace

std::string writeResponse(const Response& response) {
  std::string out = "{\"Mountpoint\":";
  writeText(out, response.Mountpoint);
  out += ",\"Err\":";
  writeText(out, response.Err);
  out += ",\"Volumes\":";
  if (!response.Volumes || response.Volumes->empty()) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const Volume& volume : *response.Volumes) {
      if (!first) out += ',';
      first = false;
      writeVolume(out, volume);
    }
    out += ']';
  }
  out += ",\"Volume\":";
  if (response.Volume) {
    writeVolume(out, *response.Volume);
  } else {
    out += "null";
  }
  out += ",\"Capabilities\":{\"Scope\":";
  writeText(out, response.Capabilities.Scope);
  out += "}}\n";
  return out;
}

}  // namespace plugin_protocol
