// Group lookup: turns the socket group, a name or a decimal id, into a group
// id by reading the group database line by line.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include "base/strconv.h"
#include "log/log.h"
#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

// A line, with its line feed, may be this long; a longer one ends reading.
constexpr size_t kMaxLine = 64 * 1024;

// Reads lines from a descriptor it owns. Reading ends quietly at the end of
// the file, at a read error, or at an over-long line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed and one carriage return before it.
  bool next(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxLine) return false;
        line->assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        dropCR(line);
        return true;
      }
      // Counting the line feed still to come, this line is already too long.
      if (buf_.size() - start_ >= kMaxLine) return false;
      if (eof_) {
        if (start_ == buf_.size()) return false;
        line->assign(buf_, start_);
        start_ = buf_.size();
        dropCR(line);
        return true;
      }
      buf_.erase(0, start_);
      start_ = 0;
      if (!fill()) return false;
    }
  }

 private:
  static void dropCR(std::string* line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }

  bool fill() {
    std::array<char, 16384> chunk;
    for (;;) {
      ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      buf_.append(chunk.data(), static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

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
  LineReader reader(fd);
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
