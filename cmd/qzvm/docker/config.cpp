// The configuration values, the reading of the defaults file, the two path
// rules built on them, and the log set-up.
#include <errno.h>
#include <fcntl.h>

#include <string>
#include <string_view>

#include "base/line_reader.h"
#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/log.h"

namespace korvalent {

namespace {

// The value of a line: from its first "=" to its second "=" or its end.
std::string lineValue(std::string_view line) {
  size_t first = line.find('=');
  size_t second = line.find('=', first + 1);
  return std::string(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                              : second - first - 1));
}

void applyLine(std::string_view line, ConfigValues& config) {
  // Independent substring tests: one line may set several values.
  if (line.find("diskgroup=") != std::string_view::npos) config.diskGroup = lineValue(line);
  if (line.find("mountpoint=") != std::string_view::npos) config.korvalentFsPrefix = lineValue(line);
  if (line.find("size=") != std::string_view::npos) config.defsize = lineValue(line);
  if (line.find("layout=") != std::string_view::npos) config.deflayout = lineValue(line);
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
  base::LineReader reader(fd);
  std::string line;
  while (reader.next(&line)) applyLine(line, config);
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
