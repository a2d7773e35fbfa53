// System error texts and the lines the server writes on standard error
// itself, outside the process-wide log.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

base::Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return base::Error::Of(std::move(text));
}

std::string stderrTimePrefix(const std::tm& local) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void writeStderrLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = stderrTimePrefix(local) + line + "\n";
  // One write, so that lines of different threads don't interleave.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace plugin_protocol::internal
