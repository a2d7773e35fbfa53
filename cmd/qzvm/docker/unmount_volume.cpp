// UnmountVolume: unmounts the file system on a volume's mount directory,
// through the cluster file system for a registered cluster mount and with
// the system's umount program otherwise. The directory itself stays.
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/volume_internal.h"
#include "log/log.h"

namespace korvalent {

Error UnmountVolume(const std::string& name) {
  tlog::debugf("UnmountVolume: Unmount volume request for %+v", name);
  const ConfigValues config = readDefaultFile();
  const std::string dirpath = mountDirPath(config, name);

  // Only a directory that is a mount point is unmounted; no user is counted,
  // so a second request for the same volume ends here.
  StatResult st = fileStat(dirpath);
  if (st.err || !st.info || !st.info->isDir() || isMountPoint(dirpath)) {
    Error err = Error::Of("Error occurred while accessing the mountpoint " + dirpath);
    tlog::errorf("UnmountVolume: %+v", err);
    return err;
  }

  if (sharedMount(dirpath)) {
    const std::string cmd = commandLine({"/opt/MOLQ/bin/kytumount", shellQuote(dirpath)});
    tlog::debugf("Share UMount: cmd = %+v", cmd);
    CommandResult res = runShell(cmd);
    if (res.err) {
      tlog::infof("MountVolume: Could not share unmount %+v", name);
      return res.err;
    }
  } else {
    // Run directly, so the directory reaches umount as one argument as it is.
    CommandResult res = runProgram("/usr/bin/umount", {"-t", config.fstype, dirpath});
    if (res.err) {
      Error err = internalError("Error occurred while unmounting volume " + name, res.output);
      tlog::errorf("UnmountVolume: %+v, %+v", err, res.err);
      return err;
    }
  }
  tlog::infof("UnmountVolume: Successfully executed umount for volume %+v", name);
  return Error();
}

}  // namespace korvalent
