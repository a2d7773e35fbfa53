// The journal of the simulated storage stack: every run of every simulated
// tool appends one line, before it does anything else, with what the tool
// was given (its program, its arguments exactly as received, the descriptors
// and signal dispositions it inherited). Tests read it back to check what the
// service ran.
//
// Line format (one line per run, fields separated by tabs, every text field
// escaped with qzsim::escape so that any bytes fit on the line):
//   pid  program  argv0  fds  blocked  ignored  argc  arg1 ... argN
// `program` is the tool's installed path (/proc/self/exe, e.g.
// "/usr/sbin/qzprint" also when run as "/sbin/..."), `argv0` the first
// argument as received, `fds` the open descriptors as a comma list ("-" for
// none), `blocked` and `ignored` the signal masks of /proc/self/status in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim {

struct Invocation {
  int64_t pid = 0;
  std::string program;
  std::string argv0;
  std::vector<std::string> args;  // without argv0
  std::vector<int> fds;           // inherited descriptors, ascending
  uint64_t sigBlocked = 0;        // bit (n-1) is signal n
  uint64_t sigIgnored = 0;

  // The tool's base name, e.g. "qzprint", "mount.qzfs".
  std::string tool() const;
  bool operator==(const Invocation&) const = default;
};

std::string encodeInvocation(const Invocation& inv);
std::optional<Invocation> decodeInvocation(std::string_view line);
// All lines of a journal; a line that doesn't decode is skipped.
std::vector<Invocation> parseJournal(std::string_view text);

// What this process was given. Call first thing in main(), before anything
// opens a descriptor.
Invocation captureInvocation(int argc, char** argv);

// Appends one encoded line to the journal file with a single write.
void appendJournal(const std::string& path, const Invocation& inv);

}  // namespace qzsim
