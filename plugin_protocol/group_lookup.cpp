// Group lookup: turns the socket group, a name or a decimal id, into a group
// id by reading the group database line by line.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/line_reader.h"
#include "base/strconv.h"
#include "log/log.h"
#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

struct GroupLine {
  std::string name;
  int64_t gid = 0;
};

// name:password:gid:members; fields after the fourth are ignored, missing
// ones are empty, and a gid that isn't a number is 0.
GroupLine parseGroupLine(const std::string& line) {
  GroupLine out;
  size_t first = line.find(':');
  out.name = line.substr(0, first);
  if (first == std::string::npos) return out;
  size_t second = line.find(':', first + 1);
  if (second == std::string::npos) return out;
  size_t third = line.find(':', second + 1);
  std::string_view gidField(line.data() + second + 1,
                            (third == std::string::npos ? line.size() : third) - second - 1);
  base::ParsedInt parsed = base::parseInt64(gidField);
  // Out of range still gives the nearest limit, as the reading of numbers
  // does everywhere; only a syntax failure gives 0.
  out.gid = parsed.status == base::ParseStatus::kSyntax ? 0 : parsed.value;
  return out;
}

}  // namespace

GroupLookup lookupGroup(const std::string& groupFile, const std::string& group) {
  GroupLookup result;
  if (groupFile.find('\0') != std::string::npos) {
    result.err = pathError("open", groupFile, EINVAL);
    return result;
  }
  int fd = ::open(groupFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.err = pathError("open", groupFile, errno);
    return result;
  }
  base::LineReader reader(fd);
  std::string line;
  while (reader.next(&line)) {
    if (line.empty()) continue;
    GroupLine entry = parseGroupLine(line);
    if (entry.name == group || std::to_string(entry.gid) == group) {
      result.gid = entry.gid;
      return result;
    }
  }
  base::ParsedInt number = base::parseInt64(group);
  if (number.ok()) {
    tlog::warnf("Could not find GID %d", number.value);
    result.gid = number.value;
    return result;
  }
  result.err = base::Error::Of("Group " + group + " not found");
  return result;
}

}  // namespace plugin_protocol::internal
