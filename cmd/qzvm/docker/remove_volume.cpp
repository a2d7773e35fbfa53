// RemoveVolume: removes the volume from the disk group, then its cluster
// mount registration if there is one, then its mount directory if empty.
// It unmounts nothing and undoes nothing.
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/volume_internal.h"
#include "log/log.h"

namespace korvalent {

Error RemoveVolume(const std::string& name) {
  tlog::debugf("RemoveVolume: Remove volume request for %+v", name);
  const ConfigValues config = readDefaultFile();

  std::string cmd =
      commandLine({"/usr/sbin/qzedit", "-g", shellQuote(config.diskGroup), "-rf", "rm", shellQuote(name)});
  tlog::debugf("RemoveVolume: cmd = %+v", cmd);
  CommandResult removed = runShell(cmd);
  if (removed.err) {
    Error err = internalError("Error occurred while removing volume " + name, removed.output);
    tlog::errorf("RemoveVolume: %+v, %+v", err, removed.err);
    return err;
  }
  tlog::infof("RemoveVolume: Successfully removed volume %+v", name);

  const std::string dirpath = mountDirPath(config, name);
  if (sharedMount(dirpath)) {
    cmd = commandLine({"/opt/MOLQ/bin/kytmntadm", "delete", shellQuote(dirpath)});
    tlog::debugf("Remove Mount: cmd = %+v", cmd);
    CommandResult res = runShell(cmd);
    if (res.err) {
      // The volume is gone already; the registration and directory stay.
      tlog::errorf("RemoveVolume: Could not remove mount %+v", name);
      return res.err;
    }
  }
  // Only an empty directory (or a file) goes; removeDir logs the outcome.
  removeDir(dirpath);
  return Error();
}

}  // namespace korvalent
