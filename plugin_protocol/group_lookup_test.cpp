/*
 * Checks lookupGroup against group files written into a temporary directory. Each table row gives
 * the file, the group asked for, and either the expected gid or the exact error text, plus the one
 * warning record the lookup may log. Log records are captured around the call and compared as a
 * whole list. Two plain tests cover a group file that cannot be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "log/capture.h"
#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using plugin_protocol::testing::TempDir;
using plugin_protocol::testing::writeFile;

struct GroupCase {
  const char* name;
  std::string file;
  std::string group;
  int64_t gid;                         // when found
  std::string failure;                 // when not; "" if found
  std::optional<std::string> warning;  // the warning record, if any
};

// A line with no colon: parseGroupLine takes all of it as the name with gid 0, so it can never
// match "root". The long-line cases therefore test only how far the line reader goes.
std::string longLine(size_t length) { return std::string(length, 'x') + "\n"; }

class GroupLookupTable : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupLookupTable, Finds) {
  const GroupCase& c = GetParam();
  TempDir dir;
  writeFile(dir / "group", c.file);
  tlog::Capture capture;

  GroupLookup got = lookupGroup(dir / "group", c.group);

  if (c.failure.empty()) {
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.gid, c.gid);
  } else {
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), c.failure);
  }
  // The whole record list is compared, so an unexpected warning fails as surely as a missing one.
  // A match in the file returns before the numeric fallback, so rows found in the file expect no
  // record.
  std::vector<tlog::CapturedRecord> expected;
  if (c.warning) expected.push_back({tlog::Level::kWarning, *c.warning});
  EXPECT_EQ(capture.records(), expected);
}

// Traced example: in UnlistedSignedNumber no line has the name "+12" or a gid whose decimal text
// is "+12", so the file is read to its end. parseInt64 then reads 12, and the lookup logs a
// warning and returns 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupLookupTable,
    ::testing::Values(
        GroupCase{"ByName", "daemon:x:1:\nroot:x:0:\n", "root", 0, "", std::nullopt},
        GroupCase{"ByNumber", "daemon:x:1:\nstaff:x:50:\n", "50", 50, "", std::nullopt},
        GroupCase{"FirstMatchWins", "a:x:1:\nb:x:2:\nroot:x:0:\nc:x:3:\nroot:x:7:\n", "root", 0, "",
                  std::nullopt},
        // The earlier line matches by number before the later one by name.
        GroupCase{"NumberBeforeLaterName", "wheel:x:10:\n10:x:99:\n", "10", 10, "", std::nullopt},
        GroupCase{"CarriageReturnDropped", "root:x:5\r\n", "root", 5, "", std::nullopt},
        GroupCase{"LastLineWithoutLineFeed", "a:x:1:\nroot:x:6:", "root", 6, "", std::nullopt},
        GroupCase{"FieldsAfterFourthIgnored", "root:x:9:a,b:extra:more\n", "root", 9, "", std::nullopt},
        GroupCase{"GidNotANumberIsZero", "root:x:zz:\n", "root", 0, "", std::nullopt},
        GroupCase{"NameOnlyLineHasGidZero", "root\n", "root", 0, "", std::nullopt},
        // Were the empty line read, its gid 0 would match "0" without a warning.
        GroupCase{"EmptyLinesSkipped", "\n\r\ndaemon:x:1:\n", "0", 0, "", std::string("Could not find GID 0")},
        GroupCase{"UnlistedNumberUsed", "root:x:0:\n", "4242", 4242, "", std::string("Could not find GID 4242")},
        GroupCase{"UnlistedSignedNumber", "root:x:0:\n", "+12", 12, "", std::string("Could not find GID 12")},
        // "010" is read as 10 but isn't the decimal form of the listed 10.
        GroupCase{"LeadingZeroIsNotTheListedId", "wheel:x:10:\n", "010", 10, "",
                  std::string("Could not find GID 10")},
        GroupCase{"Missing", "daemon:x:1:\nstaff:x:50:\n", "root", 0, "Group root not found", std::nullopt},
        GroupCase{"NameCaseMatters", "Root:x:3:\n", "root", 0, "Group root not found", std::nullopt},
        GroupCase{"LongLineStopsReading", "a:x:1:\n" + longLine(70000) + "root:x:0:\n", "root", 0,
                  "Group root not found", std::nullopt},
        GroupCase{"LinesBeforeLongLineCount", "root:x:4:\n" + longLine(70000) + "root:x:0:\n", "root", 4, "",
                  std::nullopt},
        // 65,535 bytes and the line feed make 64 KiB: still read.
        GroupCase{"LineOfExactlyTheLimit", longLine(65535) + "root:x:8:\n", "root", 8, "", std::nullopt},
        GroupCase{"LineOneOverTheLimit", longLine(65536) + "root:x:8:\n", "root", 0, "Group root not found",
                  std::nullopt}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST(GroupLookup, MissingFileFailsWithTheSystemsDescription) {
  TempDir dir;
  tlog::Capture capture;
  GroupLookup got = lookupGroup(dir / "nope", "root");
  ASSERT_TRUE(got.err);
  // No record is logged: the open failure returns before any line is read or the group is tried as
  // a number.
  EXPECT_EQ(got.err.text(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(capture.records().empty());
}

// Even a group that is a valid number fails here, since the numeric fallback comes only after the
// file has been read.
TEST(GroupLookup, MissingFileFailsEvenForANumber) {
  TempDir dir;
  GroupLookup got = lookupGroup(dir / "nope", "0");
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.text(), ::testing::EndsWith(": no such file or directory"));
}

}  // namespace
}  // namespace plugin_protocol::internal
