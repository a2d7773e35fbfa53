// Fuzzes the group database lookup. The first input byte gives the length of
// the group text that follows it; the rest of the input is the group file.
//
// The outcome must be what a plain reading of the file by its rules gives:
// the first non-empty line whose name, or whose group id in decimal, equals
// the group text; failing that, a group text that is a number is used as the
// id with exactly one warning record "Could not find GID <n>"; otherwise the
// failure "Group <text> not found". A found group writes no record.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "log/capture.h"
#include "plugin_protocol/server_internal.h"

namespace {

using fuzz::check;

// Room for a line over the 64 KiB limit and a few more.
constexpr size_t kMaxFile = 80 * 1024;

// A decimal integer with an optional sign, read as base/strconv.h promises:
// a non-digit before the magnitude passes 2^64 - 1 makes it no number; a
// magnitude beyond the signed 64-bit range gives the nearest limit and sets
// `outOfRange`, and nothing after the digit that passed 2^64 - 1 is looked at.
std::optional<int64_t> decimal(std::string_view s, bool* outOfRange) {
  *outOfRange = false;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool passed = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<unsigned>(c - '0'), &magnitude)) {
      passed = true;
      break;
    }
  }
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (passed || magnitude > limit) {
    *outOfRange = true;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Two's complement wrap-around gives -2^63 for the largest negative magnitude.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The id of the first line that names `group`, if any.
std::optional<int64_t> listedGid(std::string_view file, const std::string& group) {
  for (const std::string& line : fuzz::fileLines(file)) {
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (int i = 0; i < 3; ++i) {
      size_t colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    bool outOfRange;
    int64_t gid = decimal(fields[2], &outOfRange).value_or(0);
    if (fields[0] == group || std::to_string(gid) == group) return gid;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile* file = new fuzz::MemFile;
  [[maybe_unused]] static const bool quiet = fuzz::silenceLog();
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t groupLength = std::min<size_t>(data[0], in.size());
  const std::string group(in.substr(0, groupLength));
  const std::string text = fuzz::expandRuns(in.substr(groupLength), kMaxFile);
  file->write(text);

  plugin_protocol::internal::GroupLookup got;
  std::vector<tlog::CapturedRecord> records;
  {
    tlog::Capture capture;
    got = plugin_protocol::internal::lookupGroup(file->path(), group);
    records = capture.records();
  }

  if (std::optional<int64_t> gid = listedGid(text, group)) {
    check(!got.err, "a listed group is found");
    check(got.gid == *gid, "the first matching line gives the id");
    check(records.empty(), "a listed group writes no record");
    return 0;
  }
  bool outOfRange;
  std::optional<int64_t> number = decimal(group, &outOfRange);
  const std::string notFound = "Group " + group + " not found";
  if (number && outOfRange && got.err) {
    // A number too large for an id may count as no number at all.
    check(got.err.text() == notFound && records.empty(), "an unlisted group fails with its text");
    return 0;
  }
  if (number) {
    check(!got.err, "an unlisted number is used as the id");
    check(got.gid == *number, "an unlisted number is the id");
    check(records.size() == 1 && records[0].level == tlog::Level::kWarning &&
              records[0].message == "Could not find GID " + std::to_string(*number),
          "an unlisted number writes one warning");
    return 0;
  }
  check(got.err && got.err.text() == notFound, "an unlisted group fails with its text");
  check(records.empty(), "a failed lookup writes no record");
  return 0;
}
