// ListOfVolumes and PathVolume: the volumes of the disk group that have a
// block-device number, each with its mount directory, and the lookup of one
// of them. The list is built afresh from the volume manager at every call.
#include <string>
#include <utility>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/volume_internal.h"
#include "log/log.h"

namespace korvalent {

namespace {

// Inside backquotes the shell takes "\\" and "\`" as escapes before the
// enclosed command is parsed, and ends the substitution at the first bare
// backquote, even one within single quotes. Escaping both keeps a quoted
// word intact there.
std::string forBackquotes(const std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    if (c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Each name is printed with printf, not echo: the shell's echo acts on
// backslash escapes, so a name holding "\c" or "\n" would hide or invent
// another volume's line.
std::string volumeNamePipeline(const std::string& diskGroup) {
  const std::string cmd = forBackquotes(commandLine({"/usr/sbin/qzprint", "-g", shellQuote(diskGroup)}));
  return "for i in `" + cmd + " -m | grep ^vol | awk '{print $2}'`; do o=`" + cmd +
         " -m -v $i | grep node_bdev`; printf '%s %s\\n' \"$i\" \"$o\"; done | grep -e \"node_bdev=[0-9].*/[0-9].*\" | awk "
         "'{print $1}'";
}

ListResult ListOfVolumes() {
  ListResult result;
  const ConfigValues config = readDefaultFile();

  const std::string cmd = commandLine({"/usr/sbin/qzprint", "-g", shellQuote(config.diskGroup)});
  tlog::debugf("ListOfVolumes: cmd = %+v", cmd);
  CommandResult listing = runShell(cmd);
  if (listing.err) {
    Error err = internalError("Error getting list of volumes", listing.output);
    tlog::errorf("ListOfVolumes: %+v, %+v", err, listing.err);
    result.err = err;
    return result;
  }

  // Only the standard output carries names: a tool's complaint on standard
  // error must not turn into volumes. Its status is not looked at.
  SplitOutput names = runShellApart(volumeNamePipeline(config.diskGroup));
  if (!names.err.empty()) tlog::errorf("ListOfVolumes: %+v", names.err);

  const std::vector<std::string> volumes = splitSpace(names.out);
  tlog::infof("ListOfVolumes: List of volumes = %+v", volumes);
  for (const std::string& volume : volumes) result.list[volume] = mountDirPath(config, volume);
  tlog::infof("ListOfVolumes: List of volumes/mountpoints = %+v", result.list);
  return result;
}

PathResult PathVolume(const std::string& name) {
  tlog::debugf("PathVolume: Volume path/get request for %+v", name);
  const ConfigValues config = readDefaultFile();
  const std::string dirpath = mountDirPath(config, name);

  // A failed listing has logged itself; the lookup goes on with nothing.
  ListResult listed = ListOfVolumes();
  auto found = listed.list.find(name);
  if (found != listed.list.end()) return PathResult{found->second, Error()};

  // A directory left behind by a volume that is gone goes when empty.
  StatResult st = fileStat(dirpath);
  if (!st.err && st.info && st.info->isDir()) removeDir(dirpath);
  return PathResult{std::string(), Error::Of("Volume " + name + " doesn't exist")};
}

}  // namespace korvalent
