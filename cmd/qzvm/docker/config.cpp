// The configuration values, the reading of the defaults file, the two path
// rules built on them, and the log set-up.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/log.h"

namespace korvalent {

namespace {

// At most this many bytes of one line, its line feed included, are held; a
// longer line ends the reading.
constexpr size_t kMaxLine = 64 * 1024;

// The value of a line: from its first "=" to its second "=" or its end.
std::string lineValue(std::string_view line) {
  size_t first = line.find('=');
  size_t second = line.find('=', first + 1);
  return std::string(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                              : second - first - 1));
}

void applyLine(std::string_view line, ConfigValues& config) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Independent substring tests: one line may set several values.
  if (line.find("diskgroup=") != std::string_view::npos) config.diskGroup = lineValue(line);
  if (line.find("mountpoint=") != std::string_view::npos) config.korvalentFsPrefix = lineValue(line);
  if (line.find("size=") != std::string_view::npos) config.defsize = lineValue(line);
  if (line.find("layout=") != std::string_view::npos) config.deflayout = lineValue(line);
}

// Applies every line of `fd` to `config` until the end of the file, the first
// line that is too long, or a read error.
void readLines(int fd, ConfigValues& config) {
  std::unique_ptr<char[]> buf(new char[kMaxLine]);
  size_t start = 0;  // first byte not yet consumed
  size_t end = 0;    // one past the last byte read
  for (;;) {
    const char* base = buf.get();
    const void* lf = std::memchr(base + start, '\n', end - start);
    if (lf != nullptr) {
      size_t pos = static_cast<const char*>(lf) - base;
      applyLine(std::string_view(base + start, pos - start), config);
      start = pos + 1;
      continue;
    }
    // No whole line left: keep the partial one at the front and read more.
    if (start > 0) {
      std::memmove(buf.get(), base + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == kMaxLine) return;  // a line with no line feed within the limit
    ssize_t n = ::read(fd, buf.get() + end, kMaxLine - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A half-read line might carry a cut value, so it is dropped.
      return;
    }
    if (n == 0) {
      // A last line without a line feed counts too; the check above left it
      // at most kMaxLine - 1 bytes.
      if (end > 0) applyLine(std::string_view(buf.get(), end), config);
      return;
    }
    end += static_cast<size_t>(n);
  }
}

}  // namespace

ConfigValues readDefaultFile() { return readDefaultFileAt(kDefaultsFile); }

ConfigValues readDefaultFileAt(const std::string& path) {
  ConfigValues config;
  int fd = -1;
  if (path.find('\0') == std::string::npos) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    tlog::errorf("readDefaultFile: %+v",
                 std::string("Error occurred while reading config file ") + kDefaultsFile);
    return config;
  }
  readLines(fd, config);
  ::close(fd);
  return config;
}

void setupLog() { setupLogAt(kLogFile); }

void setupLogAt(const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0755);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;  // the log stays where it was prepared, at level info
  // The descriptor is never closed: the log lives as long as the process.
  tlog::setOutput(fd);
  tlog::setLevel(tlog::Level::kDebug);
}

std::string mountDirPath(const ConfigValues& config, const std::string& name) {
  return config.korvalentFsPrefix + "/" + name + "_" + config.diskGroup;
}

std::string volumeDevicePath(const ConfigValues& config, const std::string& name) {
  return "/dev/qz/dsk/" + config.diskGroup + "/" + name;
}

}  // namespace korvalent
