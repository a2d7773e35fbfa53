// MountVolume: makes a volume's file system available at its mount
// directory, through the cluster file system when the directory is a
// registered cluster mount and by a local mount of the block device
// otherwise, then enables I/O caching for a tagged volume.
#include <string>
#include <utility>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/volume_internal.h"
#include "log/log.h"

namespace korvalent {

namespace {

PathResult failed(Error err) { return PathResult{std::string(), std::move(err)}; }

}  // namespace

PathResult MountVolume(const std::string& name) {
  tlog::debugf("MountVolume: Mount volume request for %+v", name);
  const ConfigValues config = readDefaultFile();
  const std::string dirpath = mountDirPath(config, name);

  StatResult st = fileStat(dirpath);
  if (!st.err && st.info) {
    if (!st.info->isDir()) {
      // The directory is part of the format itself, with no values.
      tlog::errorf("MountVolume: Some file exists with same path :" + dirpath);
      return failed(Error::Of("Error occurred while mounting volume " + name + " at " + dirpath));
    }
    // Already mounted: every later mount request shares the one mount.
    if (!isMountPoint(dirpath)) return PathResult{dirpath, Error()};
  } else {
    // Missing, or not queryable: makeDir decides.
    if (Error err = makeDir(dirpath, 0700)) return failed(err);
  }

  if (sharedMount(dirpath)) {
    const std::string cmd = commandLine({"/opt/MOLQ/bin/kytmount", shellQuote(dirpath)});
    tlog::debugf("Share Mount: cmd = %+v", cmd);
    CommandResult res = runShell(cmd);
    if (res.err) {
      tlog::errorf("MountVolume: Could not share mount %+v", name);
      return failed(res.err);
    }
  } else {
    const std::string volpath = volumeDevicePath(config, name);
    const std::string cmd =
        commandLine({"/usr/bin/mount", "-t", shellQuote(config.fstype), shellQuote(volpath), shellQuote(dirpath)});
    CommandResult res = runShell(cmd);
    if (res.err) {
      Error err = internalError("Error occurred while mounting volume " + name + " at " + dirpath, res.output);
      tlog::errorf("MountVolume: %+v, %+v", err, res.err);
      return failed(err);
    }
  }
  tlog::infof("MountVolume: Successfully mounted volume on %+v", dirpath);

  if (isVolTagSet(config.diskGroup, name, "iocache=on")) {
    const std::string cmd = commandLine({"/usr/sbin/jwcache", "enable", shellQuote(dirpath)});
    CommandResult res = runShell(cmd);
    if (res.err) {
      // The file system stays mounted; a later request finds the mount
      // point and succeeds without caching.
      Error err = internalError("Error occurred while enabling IO caching on volume " + name, res.output);
      tlog::errorf("MountVolume: %+v, %+v", err, res.err);
      return failed(err);
    }
    tlog::infof("MountVolume: Enabled IO caching on volume %+v", name);
  }

  // Only an empty one goes; removeDir logs either outcome.
  removeDir(dirpath + "/lost+found");
  return PathResult{dirpath, Error()};
}

}  // namespace korvalent
