// Storage queries: each puts one question to the storage stack through one
// command line and turns its outcome into a plain answer. Only
// checkCacheArea can fail; the others answer no, "local" or -1 instead.
#include <initializer_list>
#include <string>

#include "base/strconv.h"
#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/log.h"

namespace korvalent {

namespace {

constexpr char kCacheAreaAdvice[] =
    "Cache area with noauto type needs to be created before enabling IO caching on a volume. "
    "You can create cache area using:\n"
    "# jwcache create [-t qzfs] [size] daname[..] --noauto\n"
    "Refer to jwcache create --help for more details.";

}  // namespace

bool volumeExist(const ConfigValues& config, const std::string& name) {
  std::string line = commandLine({"/usr/sbin/qzprint", "-g", shellQuote(config.diskGroup), "-v", shellQuote(name)});
  tlog::debugf("volumeExist: cmd = %+v", line);
  if (!runShell(line).err) return true;
  tlog::infof("volumeExist: Volume %+v doesn't exist", name);
  return false;
}

int64_t getVolumeSize(const std::string& dgname, const std::string& volname) {
  std::string line = commandLine({"/usr/sbin/qzprint", "-g", shellQuote(dgname), "-v", shellQuote(volname)}) +
                     " | awk 'NR == 2 {print $5}' | grep -e \"[0-9].*\"";
  CommandResult r = runShell(line);
  if (r.err) {
    tlog::errorf("getVolumeSize: Error fetching volume size for %+v Internal error: %+v\n", volname, r.output);
    return -1;
  }
  // Not a number counts as 0, and one out of range as the nearest limit.
  int64_t size = base::parseInt64(trimSpace(r.output)).value;
  tlog::infof("getVolumeSize: cmd = %+v, size = %+v", line, size);
  return size;
}

bool isVolTagSet(const std::string& dgname, const std::string& volname, const std::string& tagname) {
  std::string line = commandLine({"/usr/sbin/qzassist", "-g", shellQuote(dgname), "listtag", shellQuote(volname)}) +
                     " | " + commandLine({"grep", shellQuote(tagname)});
  if (!runShell(line).err) {
    tlog::infof("isVolTagSet: Tag %+v is set on volume %+v", tagname, volname);
    return true;
  }
  tlog::infof("isVolTagSet: Tag %+v is not set on volume %+v", tagname, volname);
  return false;
}

bool sharedMount(const std::string& mountpoint) {
  std::string line = commandLine({"/opt/MOLQ/bin/kytmntadm", "display", shellQuote(mountpoint)});
  tlog::debugf("sharedMount: cmd = %+v", line);
  if (!runShell(line).err) return true;
  tlog::errorf("sharedMount: mount point %+v is not shared", mountpoint);
  return false;
}

Error checkCacheArea() {
  // Only the line count matters; the listing's status is not looked at.
  CommandResult r = runShell("/usr/sbin/jwcache list | wc -l");
  if (base::parseInt64(trimSpace(r.output)).value >= 2) return Error();
  tlog::errorf("checkCacheArea: %+v", kCacheAreaAdvice);
  return Error::Of(kCacheAreaAdvice);
}

std::string GetVolumeScope() {
  ConfigValues config = readDefaultFile();
  std::string line =
      commandLine({"/usr/sbin/qzdg", "list", shellQuote(config.diskGroup)}) + " | grep flags | grep shared";
  std::string scope = runShell(line).err ? "local" : "global";
  tlog::infof("GetVolumeScope: Scope of the volume is %+v", scope);
  return scope;
}

}  // namespace korvalent
