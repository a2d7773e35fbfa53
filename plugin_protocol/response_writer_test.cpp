/*
 * Checks writeResponse byte for byte. The Answer cases compare whole bodies for each shape of
 * Response. The Escape cases put one text in Err and compare only what lands between its quotes.
 * Small builders make a default Response with one field set, so every other field shows its empty
 * form: empty text, or null for Volumes and Volume. A last test checks that the body ends in
 * exactly one line feed.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "plugin_protocol/records.h"

namespace plugin_protocol {
namespace {

// Each builder leaves the rest of the Response at its default, so an expected body differs from
// the empty one only in the field set here.
Response withMountpoint(std::string mountpoint) {
  Response r;
  r.Mountpoint = std::move(mountpoint);
  return r;
}

Response withErr(std::string err) {
  Response r;
  r.Err = std::move(err);
  return r;
}

Response withVolume(Volume v) {
  Response r;
  r.Volume = std::move(v);
  return r;
}

// An empty vector still counts as set here. The "empty list" case shows that writeResponse writes
// it as null, the same as no list at all.
Response withVolumes(std::vector<Volume> volumes) {
  Response r;
  r.Volumes = std::move(volumes);
  return r;
}

Response withScope(std::string scope) {
  Response r;
  r.Capabilities.Scope = std::move(scope);
  return r;
}

// name only labels the case when printed. response is the input, and body is the full expected
// output, final line feed included.
struct Answer {
  std::string name;
  Response response;
  std::string body;
};

void PrintTo(const Answer& c, std::ostream* os) { *os << c.name; }

class WriteResponseAnswers : public testing::TestWithParam<Answer> {};

TEST_P(WriteResponseAnswers, ByteForByte) {
  EXPECT_EQ(writeResponse(GetParam().response), GetParam().body);
}

// Key order is fixed as Mountpoint, Err, Volumes, Volume, Capabilities, with Name before
// Mountpoint inside a volume and no spaces between tokens.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WriteResponseAnswers,
    testing::Values(
        Answer{"empty", Response(),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
               "\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{"mount", withMountpoint("/dockerfs/vol1_dockerdg"),
               "{\"Mountpoint\":\"/dockerfs/vol1_dockerdg\",\"Err\":\"\",\"Volumes\":null,"
               "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{"get", withVolume({"vol1", "/dockerfs/vol1_dockerdg"}),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":{\"Name\":\"vol1\","
               "\"Mountpoint\":\"/dockerfs/vol1_dockerdg\"},\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{
            "list",
            withVolumes({{"vol1", "/dockerfs/vol1_dockerdg"}, {"vol2", "/dockerfs/vol2_dockerdg"}}),
            "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":[{\"Name\":\"vol1\",\"Mountpoint\":"
            "\"/dockerfs/vol1_dockerdg\"},{\"Name\":\"vol2\",\"Mountpoint\":\"/dockerfs/"
            "vol2_dockerdg\"}],\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{"list of one", withVolumes({{"vol1", ""}}),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":[{\"Name\":\"vol1\",\"Mountpoint\":"
               "\"\"}],\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{"empty list", withVolumes({}),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
               "\"Capabilities\":{\"Scope\":\"\"}}\n"},
        Answer{"capabilities", withScope("global"),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
               "\"Capabilities\":{\"Scope\":\"global\"}}\n"},
        Answer{"failure", withErr("Volume vol1 doesn't exist"),
               "{\"Mountpoint\":\"\",\"Err\":\"Volume vol1 doesn't exist\",\"Volumes\":null,"
               "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n"},
        // Texts inside volumes are escaped like every other.
        Answer{"escaped volume", withVolume({"a<b", "/x\n"}),
               "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":{\"Name\":"
               "\"a\\u003cb\",\"Mountpoint\":\"/x\\n\"},\"Capabilities\":{\"Scope\":\"\"}}\n"}));

// One escaping case: a raw text and the exact form it must take in the body.
struct Escape {
  std::string text;
  std::string json;  // between the double quotes
};

void PrintTo(const Escape& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class WriteResponseEscapes : public testing::TestWithParam<Escape> {};

// Wraps the text as Err in an otherwise empty Response, so only the escaped text can make the body
// differ from the fixed frame around it.
TEST_P(WriteResponseEscapes, ErrText) {
  const std::string out = writeResponse(withErr(GetParam().text));
  EXPECT_EQ(out, "{\"Mountpoint\":\"\",\"Err\":\"" + GetParam().json +
                     "\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WriteResponseEscapes,
    testing::Values(
        Escape{"<>&\"\n", "\\u003c\\u003e\\u0026\\\"\\n"}, Escape{"\t\r\x01", "\\t\\r\\u0001"},
        Escape{"\b\f\x1b\x1f", "\\u0008\\u000c\\u001b\\u001f"},
        Escape{std::string("a\0b", 3), "a\\u0000b"}, Escape{"\\", "\\\\"},
        Escape{"/ ' ~ \x7f", "/ ' ~ \x7f"},
        Escape{"Error occurred while creating a volume v\nInternal error: exit status 1",
               "Error occurred while creating a volume v\\nInternal error: exit status 1"},
        // Valid UTF-8 stays as it is, U+FFFD itself included.
        Escape{"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd \xc2\x80",
               "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd \xc2\x80"},
        Escape{"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
        Escape{"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        // Each byte that begins no valid sequence becomes one U+FFFD.
        Escape{"\xff", "\\ufffd"}, Escape{"a\x80z", "a\\ufffdz"},
        Escape{"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
        Escape{"\xc1\xbf", "\\ufffd\\ufffd"},                        // overlong
        Escape{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong
        Escape{"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong
        Escape{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
        Escape{"\xed\x9f\xbf", "\xed\x9f\xbf"},                      // U+D7FF
        Escape{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        Escape{"\xf5\x80", "\\ufffd\\ufffd"},
        // A cut-short sequence: the lead byte, then the rest looked at afresh.
        Escape{"\xe2\x82", "\\ufffd\\ufffd"}, Escape{"\xe2\x82<", "\\ufffd\\ufffd\\u003c"},
        Escape{"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"}, Escape{"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
        Escape{"a\xc3", "a\\ufffd"}));

// Line feeds inside texts are written as \n escapes, so a raw line feed may appear only once, as
// the last byte after the closing braces. The find check proves the first one found is that last
// byte.
TEST(WriteResponse, EndsWithExactlyOneLineFeed) {
  for (const Response& r : {Response(), withErr("x\n"), withMountpoint("\n\n")}) {
    const std::string out = writeResponse(r);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "}}\n");
    EXPECT_EQ(out.find('\n'), out.size() - 1);
  }
}

}  // namespace
}  // namespace plugin_protocol
