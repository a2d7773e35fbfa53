// The storage operations: every volume operation of the service, carried out
// by running the Korvalent storage stack's command-line tools and the
// system's mount tools. Also the configuration, the log set-up, command
// execution and the local file-system helpers they share.
//
// Every function here writes its own log records and reports failures as a
// base::Error that carries one text; none throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvalent {

using base::Error;

// --- Configuration values, defaults file and log set-up -------------------

inline constexpr char kDefaultsFile[] = "/etc/qz/docker/qzkorvalent-default.conf";
inline constexpr char kLogFile[] = "/var/qz/docker.log";

// One reading of the defaults file. Each reading gives a fresh record that
// belongs to the operation that read it.
struct ConfigValues {
  std::string diskGroup = "dockerdg";
  std::string korvalentFsPrefix = "/dockerfs";
  std::string defsize = "200m";
  std::string deflayout = "auto";
  std::string defcluster = "no";  // never read from the file
  std::string fstype = "qzfs";    // never read from the file
};

// Reads kDefaultsFile over the built-in values. Never fails.
ConfigValues readDefaultFile();
// The same, from another file (the message of a failed open still names
// kDefaultsFile, as the service's own does).
ConfigValues readDefaultFileAt(const std::string& path);

// Opens kLogFile and, if that works, sends the log there at level debug.
void setupLog();
void setupLogAt(const std::string& path);

// korvalentFsPrefix + "/" + name + "_" + diskGroup, joined as they stand.
std::string mountDirPath(const ConfigValues& config, const std::string& name);
// "/dev/qz/dsk/" + diskGroup + "/" + name.
std::string volumeDevicePath(const ConfigValues& config, const std::string& name);

// --- Command execution and error texts ------------------------------------

// What a command left: everything it wrote on standard output and standard
// error, in order, and the process error when it failed.
struct CommandResult {
  std::string output;
  Error err;
};

// Runs `line` with "sh -c", sh searched on PATH at every call.
CommandResult runShell(const std::string& line);
// What a command wrote with its standard output and standard error kept
// apart, and the process error when it failed.
struct SplitOutput {
  std::string out;
  std::string err;
  Error procErr;
};

// Runs `line` like runShell, but gathers standard error on its own.
SplitOutput runShellApart(const std::string& line);

// Runs the program at the absolute `path` directly, with `args` after it.
CommandResult runProgram(const std::string& path, const std::vector<std::string>& args);

// One shell word that stands for `value`; the empty text for the empty value.
std::string shellQuote(const std::string& value);
// The pieces of `value` between blanks, tabs and line feeds, each one shell
// word, joined by single blanks.
std::string shellWords(const std::string& value);
// Joins command words with single blanks. An empty word (an empty value
// made into a shell word) adds nothing, not even a blank.
std::string commandLine(std::initializer_list<std::string> words);
// sentence + "\nInternal error: " + output without surrounding white space.
Error internalError(const std::string& sentence, const std::string& output);

// `text` without surrounding Unicode white space (UTF-8; an invalid byte
// counts as no white space).
std::string trimSpace(const std::string& text);
// `text` split at runs of Unicode white space, with no empty word.
std::vector<std::string> splitSpace(const std::string& text);

// --- Local file-system helpers ----------------------------------------------

struct FileInfo {
  mode_t mode = 0;
  bool isDir() const;
};

// Either (info, none) for a path that exists, (none, error) for a missing
// path, or (none, none) when the query failed for another reason.
struct StatResult {
  std::optional<FileInfo> info;
  Error err;
};

Error makeDir(const std::string& path, mode_t perm);
Error removeDir(const std::string& path);  // always none; failures are logged
StatResult fileStat(const std::string& path);
Error isMountPoint(const std::string& dirpath);  // none: it is a mount point

// --- Storage queries --------------------------------------------------------

bool volumeExist(const ConfigValues& config, const std::string& name);
int64_t getVolumeSize(const std::string& dgname, const std::string& volname);
bool isVolTagSet(const std::string& dgname, const std::string& volname, const std::string& tagname);
bool sharedMount(const std::string& mountpoint);
Error checkCacheArea();
std::string GetVolumeScope();  // "global" or "local"

// --- Storage actions --------------------------------------------------------

Error checkDgAvailable(const std::string& dgname);
Error setMaxIops(const std::string& volname, const std::string& dgname, int64_t maxiops);
Error createSnap(const std::string& dgname, const std::string& sourcevol, const std::string& snapvol,
                 const std::string& cacheobjsize);

// --- Volume operations ------------------------------------------------------

Error CreateVolume(const ConfigValues& config, const std::string& name, const std::string& size,
                   const std::string& layout, const std::string& iocache, int64_t maxiops,
                   const std::string& sourcevol, const std::string& cacheobjsize, const std::string& cluster,
                   const std::string& service_group, const std::string& extended_attr,
                   const std::string& extended_fs_attr);

// A mount directory, or an error (with the empty text).
struct PathResult {
  std::string path;
  Error err;
};

PathResult MountVolume(const std::string& name);
Error UnmountVolume(const std::string& name);

// Volume name to mount directory.
using VolumeList = std::map<std::string, std::string>;
struct ListResult {
  VolumeList list;
  Error err;
};

ListResult ListOfVolumes();
PathResult PathVolume(const std::string& name);
Error RemoveVolume(const std::string& name);

}  // namespace korvalent
