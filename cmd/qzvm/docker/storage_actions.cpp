// Storage actions that a create takes besides making the volume: making sure
// the disk group is usable, limiting a volume's I/O operations, and making a
// snapshot. Nothing is undone when a later command fails.
#include <initializer_list>
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "log/log.h"

namespace korvalent {

Error checkDgAvailable(const std::string& dgname) {
  if (!runShell(commandLine({"/usr/sbin/qzdg", "list", shellQuote(dgname)})).err) return Error();

  // Not usable here: it may still be on the disks, waiting to be imported.
  if (runShell("/usr/sbin/qzdisk list | grep " + shellQuote("(" + dgname + ")")).err) {
    std::string advice = "Please create a diskgroup called " + dgname +
                         " before running this command. You can create it using # qzdg -s init " + dgname +
                         " <disk_1> <disk_2> ... <disk_n>";
    tlog::errorf("checkDgAvailable: %+v", advice);
    return Error::Of(advice);
  }

  CommandResult r = runShell(commandLine({"/usr/sbin/qzdg", "-s", "import", shellQuote(dgname)}));
  if (!r.err) return Error();
  Error err = internalError("Error occurred while importing a diskgroup " + dgname, r.output);
  tlog::errorf("checkDgAvailable: %+v", err);
  return err;
}

Error setMaxIops(const std::string& volname, const std::string& dgname, int64_t maxiops) {
  std::string sentence = "Error occurred while setting maxiops on volume " + volname;
  std::string volgrp = shellQuote(volname + "_grp");

  std::string cmd = commandLine({"/etc/qz/bin/qzvolgrp", "-g", shellQuote(dgname), "make", volgrp, shellQuote(volname)});
  tlog::debugf("setMaxIops: cmd = %+v", cmd);
  CommandResult r = runShell(cmd);
  if (r.err) {
    tlog::errorf("setMaxIops: Error occurred while creating volume group on volume %+v, %+v", volname, r.err);
    tlog::errorf("setMaxIops: Internal error for volgrp creation: %+v", r.output);
    return internalError(sentence, r.output);
  }

  std::string cmd1 = commandLine({"/etc/qz/bin/qzvolgrp", "-g", shellQuote(dgname), "set", volgrp,
                                shellQuote("maxiops=" + std::to_string(maxiops))});
  tlog::debugf("setMaxIops: cmd1 = %+v", cmd1);
  r = runShell(cmd1);
  if (r.err) {
    // The volume group stays; the caller reports the failure as it is.
    Error err = internalError(sentence, r.output);
    tlog::errorf("setMaxIops: %+v, %+v", err, r.err);
    return err;
  }
  return Error();
}

Error createSnap(const std::string& dgname, const std::string& sourcevol, const std::string& snapvol,
                 const std::string& cacheobjsize) {
  // A source listed with "instant=off" must be prepared before a snapshot
  // can be made of it. Any other outcome of the probe goes straight on.
  std::string probe = commandLine({"/usr/sbin/qzprint", "-g", shellQuote(dgname), "-v", shellQuote(sourcevol), "-m"}) +
                      " | grep instant=off";
  if (!runShell(probe).err) {
    std::string prepare = commandLine({"/usr/sbin/qzsnap", "-g", shellQuote(dgname), "prepare", shellQuote(sourcevol)});
    tlog::debugf("createSnap: qzsnap prepare cmd = %+v", prepare);
    CommandResult r = runShell(prepare);
    if (r.err) {
      Error err = internalError("Error occurred while preparing the volume " + sourcevol + " for creation of snapshot",
                                r.output);
      tlog::errorf("createSnap: %+v, %+v", err, r.err);
      return err;
    }
  }

  std::string snapWord = "source=" + sourcevol + "/newvol=" + snapvol + "/cachesize=" + cacheobjsize;
  std::string make = commandLine({"/usr/sbin/qzsnap", "-g", shellQuote(dgname), "make", shellQuote(snapWord)});
  tlog::debugf("createSnap: qzsnap make cmd = %+v", make);
  CommandResult r = runShell(make);
  if (r.err) {
    Error err = internalError("Error occurred while creating the snapshot of volume " + sourcevol, r.output);
    tlog::errorf("createSnap: %+v, %+v", err, r.err);
    return err;
  }
  return Error();
}

}  // namespace korvalent
