// LineReader; see line_reader.h.
#include "base/line_reader.h"

#include <errno.h>
#include <unistd.h>

#include <array>

namespace base {

namespace {

void dropCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace

LineReader::~LineReader() { ::close(fd_); }

bool LineReader::next(std::string* line) {
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      // A line whose length plus its line feed exceeds kMaxLine ends reading; with kMaxLine 65536,
      // a 65535-byte line passes, since 65535 + 1 is not above 65536.
      if (nl - start_ + 1 > kMaxLine) return false;
      line->assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      dropCR(line);
      return true;
    }
    // Counting the line feed still to come, this line is already too long.
    if (buf_.size() - start_ >= kMaxLine) return false;
    // At end of file, leftover bytes without a line feed form the last line; nothing left means
    // reading has ended.
    if (eof_) {
      if (start_ == buf_.size()) return false;
      line->assign(buf_, start_);
      start_ = buf_.size();
      dropCR(line);
      return true;
    }
    // Drops the consumed lines before reading more, so the buffer keeps only the unfinished line
    // ahead of the new chunk.
    buf_.erase(0, start_);
    start_ = 0;
    if (!fill()) return false;
  }
}

bool LineReader::fill() {
  std::array<char, 16384> chunk;
  for (;;) {
    ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A zero-byte read sets eof_; appending nothing is harmless, and next() then takes its
    // end-of-file branch.
    if (n == 0) eof_ = true;
    buf_.append(chunk.data(), static_cast<size_t>(n));
    return true;
  }
}

}  // namespace base
