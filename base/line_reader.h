// LineReader: the line-by-line reading of the small text files the service
// reads (the defaults file, the group database), with their shared rules.
#pragma once

#include <string>

namespace base {

// Reads lines from a descriptor that it owns and closes. A line ends
// at a line feed; neither it nor one carriage return before it is part of
// the line, and a last line without a line feed counts too. Reading ends
// quietly at the end of the file, at a read error (a half-read line is
// dropped: it could hold a cut-off value), and at the first line longer than
// kMaxLine bytes with its line feed (kMaxLine - 1 without one).
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or false when reading has ended.
  bool next(std::string* line);

 private:
  bool fill();

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace base
