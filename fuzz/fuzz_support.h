// Small helpers that the fuzz targets share: failing with a reason, growing a
// short input into a long one, the line rules of the small text files, and a
// file in memory that the code under test can open by path.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace fuzz {

// Ends the run with `what` on standard error; libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// The bytes FF FE followed by a three-byte big-endian count N stand for N
// more copies of the byte before them (or of 'x' at the start). Limits such
// as 64 KiB lines or a 1 MiB request head are then a few bytes away for the
// fuzzer, while the output never grows beyond `cap` bytes.
inline std::string expandRuns(std::string_view in, size_t cap) {
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < cap; ++i) {
    if (i + 4 < in.size() && static_cast<unsigned char>(in[i]) == 0xFF &&
        static_cast<unsigned char>(in[i + 1]) == 0xFE) {
      size_t n = (size_t{static_cast<unsigned char>(in[i + 2])} << 16) |
                 (size_t{static_cast<unsigned char>(in[i + 3])} << 8) | static_cast<unsigned char>(in[i + 4]);
      char fill = out.empty() ? 'x' : out.back();
      out.append(std::min(n, cap - out.size()), fill);
      i += 4;
      continue;
    }
    out += in[i];
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// The lines of a small text file, as the service reads them: a line ends at a
// line feed, which is dropped with one carriage return before it; a last
// line without a line feed counts too. Reading stops at the first line that
// holds more than 65,536 bytes with its line feed (65,535 without one).
inline std::vector<std::string> fileLines(std::string_view text) {
  constexpr size_t kMaxWithFeed = 65536;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t feed = text.find('\n', start);
    bool last = feed == std::string_view::npos;
    size_t end = last ? text.size() : feed;
    size_t held = end - start + (last ? 0 : 1);
    if (held > (last ? kMaxWithFeed - 1 : kMaxWithFeed)) break;
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Sends the process-wide log to /dev/null, so that records the targets
// capture don't flood the fuzzer's output. Returns true.
inline bool silenceLog() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(fd >= 0, "open /dev/null");
  tlog::setOutput(fd);
  return true;
}

// A file that lives in memory and is opened by path through /proc, made once
// per process and rewritten for each input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    check(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const std::string& path() const { return path_; }

  void write(std::string_view bytes) {
    check(::ftruncate(fd_, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      check(n > 0, "pwrite");
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzz
