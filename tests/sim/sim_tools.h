// The simulated tools of the Korvalent storage stack. Each takes the
// arguments it was run with and the loaded state, writes its answer to
// standard output, and throws ToolError to fail (message on standard error,
// exit status 1 unless the error says otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/sim/sim_state.h"

namespace qzsim {

struct Context {
  std::string tool;               // base name, e.g. "qzprint"
  std::vector<std::string> args;  // without argv0
  State st;
  bool dirty = false;  // state changed: save it
  int status = 0;      // exit status when nothing was thrown
};

// Writes all of `text` to descriptor 1 or 2, unbuffered, so that the order
// of the two streams is kept in a shared pipe.
void writeOut(int fd, std::string_view text);
inline void out(std::string_view text) { writeOut(1, text); }
inline void err(std::string_view text) { writeOut(2, text); }

void qzprint(Context& ctx);
void qzassist(Context& ctx);
void qzdg(Context& ctx);
void qzdisk(Context& ctx);
void qzedit(Context& ctx);
void qzsnap(Context& ctx);
void qzvolgrp(Context& ctx);
void jwcache(Context& ctx);
void kytmntadm(Context& ctx);
void kytmount(Context& ctx);
void kytumount(Context& ctx);
void mkfsQzfs(Context& ctx);
void mountQzfs(Context& ctx);

struct ToolEntry {
  const char* path;  // where the harness installs it
  void (*run)(Context&);
};
// Every simulated tool, at its real path.
const std::vector<ToolEntry>& toolTable();
// The entry whose base name is `name`, or nullptr.
const ToolEntry* findTool(std::string_view name);

// --- Shared by the tools and the control command ---------------------------

// The options of the volume-manager tools: "-g DG", single-letter flags from
// `allowedFlags` (combinable, as in "-rf"), "--" to end the options, and
// operands. With `permute`, options may follow operands.
struct ToolArgs {
  std::string dg;
  bool hasDg = false;
  std::string flags;
  std::vector<std::string> operands;
  bool has(char flag) const { return flags.find(flag) != std::string::npos; }
};
ToolArgs parseToolArgs(const std::vector<std::string>& args, std::string_view allowedFlags,
                       bool permute);
// The disk group named by "-g", which must be imported.
DiskGroup& importedDg(State& st, const ToolArgs& args);

// A volume or disk-group name the tools accept: not empty, no "/", not "."
// or "..".
void checkName(const std::string& kind, const std::string& name);
// Makes a volume in `dg` with storage and, unless `hasDevice` is false, a
// device node. Its storage is a copy of `copyFrom` when that is given and
// exists (a snapshot), else empty. Throws when the name is taken.
Volume& makeVolume(State& st, const std::string& dg, const std::string& name, int64_t sectors,
                   bool loopBacked, bool hasDevice, const std::string& copyFrom = "");
// Makes the file system of a volume: ext4 on its loop device, or a fresh
// directory with an empty lost+found.
void makeFileSystem(State& st, const std::string& dg, const std::string& name);
// Removes a volume: releases its loop device and device node.
void removeVolume(State& st, const std::string& dg, const std::string& name);
// Mounts the file system of a volume on `dir`.
void mountVolumeAt(const State& st, const std::string& dg, const std::string& name,
                   const std::string& dir, unsigned long flags, const std::string& data);

}  // namespace qzsim
