// Unicode white space in command output: trimSpace and splitSpace. The
// output is decoded as UTF-8; a byte that isn't part of a valid sequence is
// no white space.
#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

namespace {

// The characters with the White_Space property.
bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct Rune {
  char32_t value;
  size_t size;  // 0 when the bytes are no valid UTF-8 sequence
};

// Decodes the sequence that starts at s[i]. Overlong forms, surrogates and
// values beyond U+10FFFF are invalid.
Rune decodeAt(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() - i < size) return {0, 0};
  for (size_t k = 1; k < size; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, size};
}

// Is there a white-space character that ends just before s[end]? Gives its
// size, or 0.
size_t whiteSpaceBefore(const std::string& s, size_t end) {
  // A sequence is at most four bytes; find where the last one would begin.
  for (size_t size = 1; size <= 4 && size <= end; ++size) {
    unsigned char b = static_cast<unsigned char>(s[end - size]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    Rune r = decodeAt(s, end - size);
    return r.size == size && isWhiteSpace(r.value) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string trimSpace(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    Rune r = decodeAt(text, start);
    if (r.size == 0 || !isWhiteSpace(r.value)) break;
    start += r.size;
  }
  size_t end = text.size();
  while (end > start) {
    size_t size = whiteSpaceBefore(text, end);
    if (size == 0) break;
    end -= size;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> splitSpace(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  size_t wordStart = std::string::npos;
  while (i < text.size()) {
    Rune r = decodeAt(text, i);
    size_t size = r.size == 0 ? 1 : r.size;
    if (r.size != 0 && isWhiteSpace(r.value)) {
      if (wordStart != std::string::npos) words.push_back(text.substr(wordStart, i - wordStart));
      wordStart = std::string::npos;
    } else if (wordStart == std::string::npos) {
      wordStart = i;
    }
    i += size;
  }
  if (wordStart != std::string::npos) words.push_back(text.substr(wordStart));
  return words;
}

}  // namespace korvalent
