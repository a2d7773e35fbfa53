/*
 * Tests the white-space helpers and internalError with tables of inputs and expected outputs. Each
 * loop sets SCOPED_TRACE to the printed input, so a failing case names its bytes. The cases check
 * that each White_Space character is trimmed only at the ends, that invalid UTF-8 bytes stop
 * trimming and join words, and that internalError appends the trimmed command output after its
 * sentence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {
namespace {

// Every White_Space character, as UTF-8.
const char* const kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xc2\x85",                                          // U+0085
    "\xc2\xa0",                                          // U+00A0
    "\xe1\x9a\x80",                                      // U+1680
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",  // U+2000..U+200A
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",      // U+2028, U+2029, U+202F
    "\xe2\x81\x9f",                                      // U+205F
    "\xe3\x80\x80",                                      // U+3000
};

TEST(TrimSpace, EveryWhiteSpaceCharacterAtBothEnds) {
  for (const char* ws : kWhiteSpace) {
    SCOPED_TRACE(::testing::PrintToString(std::string(ws)));
    std::string w(ws);
    // Doubled white space at each end checks that trimming repeats; the single one between "a" and
    // "b" must stay.
    EXPECT_EQ(trimSpace(w + w + "a" + w + "b" + w + w), "a" + w + "b");
    EXPECT_EQ(trimSpace(w), "");
  }
}

// Example from the last case: "\xe3\x80\x80\xe3" loses its leading U+3000, but the trailing lone
// 0xE3 starts no complete sequence, so "\xe3" is left. In "\x80\x80\x80 ", the space is trimmed,
// then the three continuation bytes stop the backward search.
TEST(TrimSpace, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \n\r", ""},
      {"one\ntwo\n", "one\ntwo"},
      {"  x  ", "x"},
      // Neither a zero-width space nor a byte-order mark is white space.
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      // A byte outside a valid sequence stops the trimming.
      {"\xff x \n", "\xff x"},
      {" \x85x\x85 ", "\x85x\x85"},          // U+0085 as a bare Latin-1 byte
      {" \xa0x\xa0 ", "\xa0x\xa0"},          // U+00A0 likewise
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // overlong blank
      {"x\xe3\x80", "x\xe3\x80"},            // U+3000 cut short
      {"\x80\x80\x80 ", "\x80\x80\x80"},
      {"x\xed\xa0\x80", "x\xed\xa0\x80"},    // a surrogate
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},  // four-byte character kept
      {"\xe3\x80\x80\xe3", "\xe3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

// A byte that decodes to nothing advances by one and belongs to the current word, so "\xfe\x85"
// stays one word.
TEST(SplitSpace, Cases) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    Words out;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"vol1\nvol2\n", {"vol1", "vol2"}},
      {"  a  b\tc\r\nd ", {"a", "b", "c", "d"}},
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", {"a", "b", "c"}},
      {"\xff \xfe\x85", {"\xff", "\xfe\x85"}},
      {"x\xe2\x80\x8by", {"x\xe2\x80\x8by"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(splitSpace(c.in), c.out);
  }
}

// The output is trimmed before it is appended. Even an empty or all-blank output gives a failed
// error whose text ends in "Internal error: ".
TEST(InternalError, Texts) {
  const std::string sentence = "Error occurred while creating a volume vol1";
  struct Case {
    std::string output;
    std::string text;
  } cases[] = {
      {" \n\r", sentence + "\nInternal error: "},
      {"", sentence + "\nInternal error: "},
      {"first line\nsecond line\n", sentence + "\nInternal error: first line\nsecond line"},
      {"\xff bad start\n", sentence + "\nInternal error: \xff bad start"},
      {"\n  qzassist: error: no space \t\n", sentence + "\nInternal error: qzassist: error: no space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.output));
    Error err = internalError(sentence, c.output);
    EXPECT_TRUE(err.failed());
    EXPECT_EQ(err.text(), c.text);
  }
}

}  // namespace
}  // namespace korvalent
