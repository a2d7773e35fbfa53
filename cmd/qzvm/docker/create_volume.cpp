// CreateVolume: a fresh volume (make, optional limit, file system, mount
// directory, optional cluster mount registration) or a snapshot of another
// volume. Nothing done is undone when a later step fails.
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/volume_internal.h"
#include "log/log.h"

namespace korvalent {

std::string snapCacheSize(int64_t length) {
  // length * 30 / 100 without forming length * 30, which overflows for
  // lengths above INT64_MAX / 30. With length = 100q + r the exact floor is
  // 30q + floor(30r / 100).
  return std::to_string(length / 100 * 30 + (length % 100) * 30 / 100);
}

namespace {

Error createSnapshot(const ConfigValues& config, const std::string& name, const std::string& sourcevol,
                     const std::string& cacheobjsize) {
  if (!volumeExist(config, sourcevol)) {
    return Error::Of("Source volume " + sourcevol + " does not exist!");
  }
  std::string cachesize = cacheobjsize;
  if (cachesize.empty()) {
    int64_t length = getVolumeSize(config.diskGroup, sourcevol);
    if (length < 0) return Error::Of("Bad volume size returned, aborting!");
    cachesize = snapCacheSize(length);
  }
  return createSnap(config.diskGroup, sourcevol, name, cachesize);
}

}  // namespace

Error CreateVolume(const ConfigValues& config, const std::string& name, const std::string& size,
                   const std::string& layout, const std::string& iocache, int64_t maxiops, const std::string& sourcevol,
                   const std::string& cacheobjsize, const std::string& cluster, const std::string& service_group,
                   const std::string& extended_attr, const std::string& extended_fs_attr) {
  tlog::debugf("CreateVolume: Create volume request for %+v", name);

  if (Error err = checkDgAvailable(config.diskGroup)) return err;

  if (!sourcevol.empty()) return createSnapshot(config, name, sourcevol, cacheobjsize);

  const std::string volsize = size.empty() ? config.defsize : size;
  const std::string vollayout = layout.empty() ? config.deflayout : layout;

  std::string layoutWord;
  if (!vollayout.empty() && vollayout != "auto") layoutWord = "layout=" + shellQuote(vollayout);

  // The cache area must be there before the volume is made with the tag.
  std::string tagWord;
  if (iocache == "on") {
    if (Error err = checkCacheArea()) return err;
    tagWord = "tag=iocache=on";
  }

  const std::string cmd =
      commandLine({"/usr/sbin/qzassist", "-g", shellQuote(config.diskGroup), "make", shellQuote(name),
                   shellQuote(volsize), layoutWord, tagWord, shellWords(extended_attr)});
  tlog::debugf("CreateVolume: cmd = %+v", cmd);
  CommandResult made = runShell(cmd);
  if (made.err) {
    Error err = internalError("Error occurred while creating a volume " + name, made.output);
    tlog::errorf("CreateVolume: %+v, %+v", err, made.err);
    return err;
  }
  tlog::infof("CreateVolume: Successfully created volume %+v", name);

  if (maxiops != 0) {
    if (Error err = setMaxIops(name, config.diskGroup, maxiops)) return err;
  }

  const std::string volpath = volumeDevicePath(config, name);
  // A value of blanks only still asks for "-o": the test is on the text.
  std::string fsOptions;
  if (!extended_fs_attr.empty()) fsOptions = commandLine({"-o", shellWords(extended_fs_attr)});
  const std::string mkfs =
      commandLine({"/usr/sbin/mkfs", "-t", shellQuote(config.fstype), fsOptions, shellQuote(volpath)});
  CommandResult fs = runShell(mkfs);
  if (fs.err) {
    Error err = internalError("Error occurred while building qzfs file system on volume " + name, fs.output);
    tlog::errorf("CreateVolume: %+v: %+v", err, fs.err);
    return err;
  }
  tlog::infof("CreateVolume: Successfully executed mkfs on %+v", volpath);

  const std::string dirpath = mountDirPath(config, name);
  if (Error err = makeDir(dirpath, 0700)) return err;

  const std::string volcluster = cluster.empty() ? config.defcluster : cluster;
  if (volcluster == "yes") {
    const std::string add =
        commandLine({"/opt/MOLQ/bin/kytmntadm", "add", shellQuote(config.diskGroup), shellQuote(name),
                     shellQuote(dirpath), shellQuote(service_group), "all=cluster"});
    CommandResult reg = runShell(add);
    if (reg.err) {
      Error err = internalError("Error occurred while creating HMZ resource for volume " + name, reg.output);
      tlog::errorf("CreateVolume: %+v: %+v", err, reg.err);
      return err;
    }
  }
  return Error();
}

}  // namespace korvalent
