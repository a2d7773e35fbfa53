/*
 * Checks readRequest, which decodes a JSON body into a Request and, on failure, reports a readable
 * message. Each decoding case gives a body and the Name, Options and MountID it must yield. Each
 * refusal case gives a body and the exact message it must produce, and requires the Request to
 * stay as it was. The standalone tests push very deep nesting and many out-of-range numbers
 * through the reader to show that it neither crashes nor loses the fields that come after them.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "plugin_protocol/records.h"

namespace plugin_protocol {
namespace {

using Options = std::map<std::string, std::string>;

// One decoding case: the body to read and the three fields it must produce. An absent options
// value means the Request must end with no Options at all. That differs from an empty map:
// {"oPtS":{}} yields Options{}, while a missing or null "Opts" yields nullopt.
struct Decoded {
  std::string body;
  std::string name;
  std::optional<Options> options;
  std::string mountID;
};

// Labels each case by its body only, so a failing parameter is shown as the JSON that was read,
// quoted and escaped by PrintToString so control and non-ASCII bytes stay visible.
void PrintTo(const Decoded& c, std::ostream* os) { *os << testing::PrintToString(c.body); }

class ReadRequestDecodes : public testing::TestWithParam<Decoded> {};

TEST_P(ReadRequestDecodes, GivesTheFields) {
  const Decoded& c = GetParam();
  // Fields left from before must not survive: reading starts from the empty Request.
  Request out{"stale", Options{{"stale", "x"}}, "stale"};
  // Seeded with a marker so that the last check can prove a successful read writes nothing to the
  // message.
  std::string message = "untouched";
  // ASSERT ends the case here and prints the reader's message, since the field checks mean nothing
  // after a refusal.
  ASSERT_TRUE(readRequest(c.body, &out, &message)) << message;
  EXPECT_EQ(out.Name, c.name);
  EXPECT_EQ(out.Options, c.options);
  EXPECT_EQ(out.MountID, c.mountID);
  EXPECT_EQ(message, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadRequestDecodes,
    testing::Values(
        Decoded{R"({"Name":"vol1"})", "vol1", std::nullopt, ""},
        Decoded{R"({"Name":"vol1","Opts":{"size":"1g","maxiops":"100"}})", "vol1",
                Options{{"size", "1g"}, {"maxiops", "100"}}, ""},
        Decoded{R"({"name":"vol1","OPTS":{"size":"1g"}})", "vol1", Options{{"size", "1g"}}, ""},
        Decoded{R"({"NaMe":"v","oPtS":{},"mountid":"m1"})", "v", Options{}, "m1"},
        Decoded{R"({"Name":"vol1","MountID":"abc"})", "vol1", std::nullopt, "abc"},
        // Escapes resolve in keys and in values.
        Decoded{R"({"N\u0061me":"v\u00e9\n\"x\\\/"})", "v\xc3\xa9\n\"x\\/", std::nullopt, ""},
        Decoded{R"({"Name":"\ud83d\ude00\u0000"})", std::string("\xf0\x9f\x98\x80\0", 5),
                std::nullopt, ""},
        // Unknown keys are skipped whatever their value, nested ones included.
        Decoded{R"({"ID":"x","Name":"vol1","Foo":5})", "vol1", std::nullopt, ""},
        Decoded{
            R"({"Foo":{"Name":"inner","Opts":[1,{"a":null}]},"Name":"outer","Bar":[[true],{}]})",
            "outer", std::nullopt, ""},
        Decoded{R"({"Names":"x","Opt":{"a":"b"},"Mount ID":"y","":"z"})", "", std::nullopt, ""},
        // A number beyond the range of a double is still valid JSON to skip.
        Decoded{R"({"x":1e400,"Name":"b"})", "b", std::nullopt, ""},
        Decoded{R"({"x":[-1E+999,2e-999,{"y":123456789012345678901234567890e300}],"Name":"b"})",
                "b", std::nullopt, ""},
        Decoded{"null", "", std::nullopt, ""}, Decoded{" \t\r\nnull \n", "", std::nullopt, ""},
        Decoded{"{}", "", std::nullopt, ""},
        // Whatever follows the first value is not read.
        Decoded{R"({"Name":"a"} not json at all)", "a", std::nullopt, ""},
        Decoded{std::string(R"({"Name":"a"})") + "\xff\x00{", "a", std::nullopt, ""},
        Decoded{R"({"Name":"a"}{"Name":"b"})", "a", std::nullopt, ""},
        Decoded{"nullx", "", std::nullopt, ""},
        // null leaves a text field as it was; the later text wins.
        Decoded{R"({"Name":null})", "", std::nullopt, ""},
        Decoded{R"({"Name":"a","Name":null,"MountID":"m","MountID":null})", "a", std::nullopt, "m"},
        Decoded{R"({"Name":"a","name":"b","NAME":"c"})", "c", std::nullopt, ""},
        // Options: null member gives the empty text, a repeated key keeps the
        // later value, a second "Opts" merges, null makes them absent.
        Decoded{R"({"Opts":{"size":null}})", "", Options{{"size", ""}}, ""},
        Decoded{R"({"Opts":{"a":"1","a":"2"}})", "", Options{{"a", "2"}}, ""},
        Decoded{R"({"Opts":{"a":"1","b":"2"},"opts":{"b":"3","c":"4"}})", "",
                Options{{"a", "1"}, {"b", "3"}, {"c", "4"}}, ""},
        Decoded{R"({"Opts":{"a":"1"},"Opts":null})", "", std::nullopt, ""},
        Decoded{R"({"Opts":{"a":"1"},"Opts":null,"Opts":{"b":"2"}})", "", Options{{"b", "2"}}, ""},
        Decoded{R"({"Opts":{"Size":"1g","size":"2g"}})", "",
                Options{{"Size", "1g"}, {"size", "2g"}}, ""},
        // A byte order mark before the value is ignored.
        Decoded{"\xef\xbb\xbf{\"Name\":\"bom\"}", "bom", std::nullopt, ""}));

// One refusal case: the body and the whole message readRequest must give for it.
struct Refused {
  std::string body;
  std::string message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << testing::PrintToString(c.body); }

class ReadRequestRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ReadRequestRefuses, LeavesTheRequestAndSaysWhy) {
  const Refused& c = GetParam();
  // Non-empty starting fields let the checks below show that a refused body changes none of them,
  // even when valid fields come before the error, as in the case ending with "MountID":7.
  Request out{"keep", Options{{"k", "v"}}, "mount"};
  std::string message;
  ASSERT_FALSE(readRequest(c.body, &out, &message));
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(out.Name, "keep");
  EXPECT_EQ(out.Options, (Options{{"k", "v"}}));
  EXPECT_EQ(out.MountID, "mount");
}

// A byte number counts the bytes read up to and including the offending one. In {"Name":"a",} the
// '}' sits at offset 12 and is reported as byte 13. In {"x":[1,]} the ']' at offset 8 is reported
// as byte 9. When input runs out first, the message says "at the end of the body" instead of
// giving a number.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadRequestRefuses,
    testing::Values(
        Refused{"", "json: the body ended before a JSON value"},
        Refused{" \t\r\n", "json: the body ended before a JSON value"},
        Refused{"{",
                "json: syntax error at the end of the body while parsing object key - unexpected "
                "end of input; expected string literal"},
        Refused{R"({"Name":"a")",
                "json: syntax error at the end of the body while parsing object - unexpected end "
                "of input; expected '}'"},
        Refused{R"({"Name":"a",})",
                "json: syntax error at byte 13 while parsing object key - unexpected '}'; "
                "expected string literal"},
        Refused{R"({"Name" "a"})",
                "json: syntax error at byte 11 while parsing object separator - unexpected string "
                "literal; expected ':'"},
        Refused{"nul",
                "json: syntax error at the end of the body while parsing value - invalid literal"},
        Refused{R"({"x":[1,]})",
                "json: syntax error at byte 9 while parsing value - unexpected ']'; expected '[', "
                "'{', or a literal"},
        // A syntax error inside a skipped value counts too.
        Refused{R"({"x":{"y":tru},"Name":"a"})",
                "json: syntax error at byte 14 while parsing value - invalid literal"},
        Refused{"{\"Name\":\"a\x01\"}",
                "json: syntax error at byte 11 while parsing value - invalid string: control "
                "character U+0001 (SOH) must be escaped to \\u0001"},
        // Invalid UTF-8 inside a text is refused rather than repaired.
        Refused{"{\"Name\":\"\xff\"}",
                "json: syntax error at byte 10 while parsing value - invalid string: ill-formed "
                "UTF-8 byte"},
        Refused{"{\"Foo\":\"\xc0\xaf\"}",
                "json: syntax error at byte 9 while parsing value - invalid string: ill-formed "
                "UTF-8 byte"},
        Refused{R"({"Name":"\ud800"})",
                "json: syntax error at byte 16 while parsing value - invalid string: surrogate "
                "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        // Taming a huge number must not hide the syntax error after it.
        Refused{
            R"({"x":1e400x})",
            "json: syntax error at byte 11 while parsing object - invalid literal; expected '}'"},
        Refused{R"({"x":1e400,"y":--1})",
                "json: syntax error at byte 17 while parsing value - invalid number; expected "
                "digit after '-'"},
        Refused{R"({"x":1e400,"y":1.-1})",
                "json: syntax error at byte 18 while parsing value - invalid number; expected "
                "digit after '.'"},
        Refused{R"({"x":1e400,"y":tru1})",
                "json: syntax error at byte 19 while parsing value - invalid literal"},
        Refused{R"({"x":1e400,"y":[1,-]})",
                "json: syntax error at byte 20 while parsing value - invalid number; expected "
                "digit after '-'"},
        Refused{R"({"x":1e400,"Name":"b")",
                "json: syntax error at the end of the body while parsing object - unexpected end "
                "of input; expected '}'"},
        // Values of the wrong kind.
        Refused{R"({"Name":5})", "json: cannot read number into field Name of type string"},
        Refused{R"({"Name":1e400})", "json: cannot read number into field Name of type string"},
        Refused{R"({"name":-1.5})", "json: cannot read number into field Name of type string"},
        Refused{R"({"Name":true})", "json: cannot read bool into field Name of type string"},
        Refused{R"({"Name":["a"]})", "json: cannot read array into field Name of type string"},
        Refused{R"({"MountID":{}})", "json: cannot read object into field MountID of type string"},
        Refused{R"({"Opts":{"size":1}})",
                "json: cannot read number into option \"size\" of field Opts, which must be a "
                "string"},
        Refused{R"({"Opts":{"a":"1","b":false}})",
                "json: cannot read bool into option \"b\" of field Opts, which must be a string"},
        Refused{R"({"Opts":{"a":{}}})",
                "json: cannot read object into option \"a\" of field Opts, which must be a string"},
        Refused{R"({"Opts":{"a":[]}})",
                "json: cannot read array into option \"a\" of field Opts, which must be a string"},
        Refused{R"({"Opts":["a"]})",
                "json: cannot read array into field Opts of type map of strings"},
        Refused{R"({"Opts":"size=1g"})",
                "json: cannot read string into field Opts of type map of strings"},
        Refused{R"({"Opts":0})", "json: cannot read number into field Opts of type map of strings"},
        // The failure wins even when fields were read before it.
        Refused{R"({"Name":"a","Opts":{"size":"1g"},"MountID":7})",
                "json: cannot read number into field MountID of type string"},
        Refused{R"("vol1")", "json: cannot read string into the request, which must be an object"},
        Refused{"5", "json: cannot read number into the request, which must be an object"},
        Refused{"false", "json: cannot read bool into the request, which must be an object"},
        Refused{R"([{"Name":"a"}])",
                "json: cannot read array into the request, which must be an object"}));

// A body of 100000 '[' must get the same top-level type message as a one-element array, not a
// nesting or syntax error, and the run must complete without crashing.
TEST(ReadRequest, DeepNestingNeitherCrashesNorSucceeds) {
  std::string message;
  Request out;
  EXPECT_FALSE(readRequest(std::string(100000, '['), &out, &message));
  EXPECT_EQ(message, "json: cannot read array into the request, which must be an object");

  // Here the nesting sits under a key, so the body reaches its end inside open arrays and the
  // reply has to be a syntax error.
  std::string unclosed = R"({"x":)" + std::string(100000, '[');
  EXPECT_FALSE(readRequest(unclosed, &out, &message));
  // rfind starting at position 0 can only match at the start, so this checks a prefix and leaves
  // the rest of the message unpinned.
  EXPECT_EQ(message.rfind("json: syntax error at the end of the body", 0), 0u) << message;
}

// 50000 pairs of an object holding an array give 100000 levels under an unknown key. The Name
// after them must still be read, so skipping has to get through the whole depth and back out.
TEST(ReadRequest, SkipsDeeplyNestedUnknownValues) {
  std::string body = R"({"x":)";
  for (int i = 0; i < 50000; ++i) body += R"({"a":[)";
  for (int i = 0; i < 50000; ++i) body += "]}";
  body += R"(,"Name":"after"})";
  Request out;
  std::string message;
  ASSERT_TRUE(readRequest(body, &out, &message)) << message;
  EXPECT_EQ(out.Name, "after");
}

// Each of the 20000 entries is beyond the range of a double. The closing 1 keeps the array free of
// a trailing comma, which would otherwise be refused as in the [1,] case.
TEST(ReadRequest, ManyHugeNumbersAreSkippedInOnePass) {
  std::string body = R"({"x":[)";
  for (int i = 0; i < 20000; ++i) body += "-9e999,";
  body += R"(1],"Name":"n"})";
  Request out;
  std::string message;
  ASSERT_TRUE(readRequest(body, &out, &message)) << message;
  EXPECT_EQ(out.Name, "n");
}

TEST(ReadRequest, HugeNumberInsideTextIsNotTouched) {
  // The text holds what looks like a huge number; the skipped one forces the
  // second reading, which must keep the text as it was.
  Request out;
  std::string message;
  // The Name value holds escaped quotes and ends in an escaped backslash right before its closing
  // quote, so the reading has to follow string boundaries exactly. The expected text has those
  // characters unescaped.
  ASSERT_TRUE(
      readRequest(R"({"x":1e999,"Name":"1e999 \"2e999\" \\","MountID":"-1e400"})", &out, &message))
      << message;
  EXPECT_EQ(out.Name, R"(1e999 "2e999" \)");
  // MountID holds a number-like text, which must come back as the same six characters rather than
  // as anything derived from a number.
  EXPECT_EQ(out.MountID, "-1e400");
}

}  // namespace
}  // namespace plugin_protocol
