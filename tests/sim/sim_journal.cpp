// The journal of the simulated storage stack.
#include "tests/sim/sim_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/sim/sim_text.h"

namespace qzsim {

std::string Invocation::tool() const {
  // The installed path from /proc/self/exe is preferred; argv0 is used only when that is empty.
  // The base name is whatever follows the last slash, e.g. "/usr/sbin/mount.qzfs" gives
  // "mount.qzfs".
  std::string_view p = program.empty() ? std::string_view(argv0) : std::string_view(program);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

namespace {

std::string hex64(uint64_t v) {
  // Always 16 lowercase hex digits, zero-padded, so 0x1000 becomes "0000000000001000".
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::optional<uint64_t> parseHex(const std::string& s) {
  // Only up to 16 characters, all of which strtoull must consume; "zz" yields nullopt.
  if (s.empty() || s.size() > 16) return std::nullopt;
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Signal mask of one "Sig...:" line of /proc/self/status.
uint64_t statusMask(const std::string& status, const std::string& key) {
  size_t pos = status.find("\n" + key + ":");
  if (pos == std::string::npos) return 0;
  // Skips the newline and the colon around the key; the caller prefixes the text with a newline so
  // that a key on the first line is found too. A missing key gives 0.
  pos += key.size() + 2;
  while (pos < status.size() && (status[pos] == '\t' || status[pos] == ' ')) ++pos;
  return strtoull(status.c_str() + pos, nullptr, 16);
}

}  // namespace

std::string encodeInvocation(const Invocation& inv) {
  std::string fds;
  for (int fd : inv.fds) {
    if (!fds.empty()) fds += ',';
    fds += std::to_string(fd);
  }
  // "-" stands for no descriptors. The count written before the arguments lets the decoder detect
  // a lost or added one.
  if (fds.empty()) fds = "-";
  std::string line = std::to_string(inv.pid) + '\t' + escape(inv.program) + '\t' +
                     escape(inv.argv0) + '\t' + fds + '\t' + hex64(inv.sigBlocked) + '\t' +
                     hex64(inv.sigIgnored) + '\t' + std::to_string(inv.args.size());
  for (const auto& a : inv.args) line += '\t' + escape(a);
  return line;
}

std::optional<Invocation> decodeInvocation(std::string_view line) {
  auto fields = split(line, '\t');
  // Seven fixed fields must be present, each numeric field must be consumed whole, and argc must
  // equal the number of fields after the seventh; a line ending in argc 1 with no argument after
  // it is rejected.
  if (fields.size() < 7) return std::nullopt;
  Invocation inv;
  char* end = nullptr;
  inv.pid = strtoll(fields[0].c_str(), &end, 10);
  if (fields[0].empty() || *end != '\0') return std::nullopt;
  auto program = unescape(fields[1]);
  auto argv0 = unescape(fields[2]);
  if (!program || !argv0) return std::nullopt;
  inv.program = *program;
  inv.argv0 = *argv0;
  if (fields[3] != "-") {
    for (const auto& f : split(fields[3], ',')) {
      auto n = parseCount(f);
      if (!n) return std::nullopt;
      inv.fds.push_back(static_cast<int>(*n));
    }
  }
  auto blocked = parseHex(fields[4]);
  auto ignored = parseHex(fields[5]);
  auto argc = parseCount(fields[6]);
  if (!blocked || !ignored || !argc || *argc != static_cast<int64_t>(fields.size() - 7)) {
    return std::nullopt;
  }
  inv.sigBlocked = *blocked;
  inv.sigIgnored = *ignored;
  for (size_t i = 7; i < fields.size(); ++i) {
    auto a = unescape(fields[i]);
    if (!a) return std::nullopt;
    inv.args.push_back(*a);
  }
  return inv;
}

std::vector<Invocation> parseJournal(std::string_view text) {
  std::vector<Invocation> out;
  for (const auto& line : split(text, '\n')) {
    if (line.empty()) continue;
    if (auto inv = decodeInvocation(line)) out.push_back(std::move(*inv));
  }
  return out;
}

Invocation captureInvocation(int argc, char** argv) {
  Invocation inv;
  // The descriptors first: nothing of ours is open yet except this listing.
  if (DIR* d = opendir("/proc/self/fd")) {
    // The listing's own descriptor is open during the scan and is left out.
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != own) inv.fds.push_back(fd);
    }
    closedir(d);
  }
  // readdir returns entries in no set order; the sort makes fds ascending as Invocation documents.
  std::sort(inv.fds.begin(), inv.fds.end());
  inv.pid = getpid();
  char exe[4096];
  // readlink adds no terminator, so only its n bytes are kept; on failure program stays empty and
  // tool() falls back to argv0.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) inv.program.assign(exe, static_cast<size_t>(n));
  inv.argv0 = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  std::ifstream status("/proc/self/status");
  std::stringstream ss;
  ss << "\n" << status.rdbuf();
  inv.sigBlocked = statusMask(ss.str(), "SigBlk");
  inv.sigIgnored = statusMask(ss.str(), "SigIgn");
  return inv;
}

void appendJournal(const std::string& path, const Invocation& inv) {
  // O_APPEND puts each write at the file's current end, so concurrent tools add their lines after
  // each other's; failing to open or write just skips the line.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = encodeInvocation(inv) + '\n';
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

}  // namespace qzsim
