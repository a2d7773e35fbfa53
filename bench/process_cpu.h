// The CPU time another process has used, read from /proc, for benchmarks
// that run the service as a child.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace benchsupport {

// The CPU time of process `pid` and all its threads, live and ended, but not
// of its children, in milliseconds; -1 when it can't be read. Counted in
// clock ticks, so only sums over many requests tell.
inline double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command name: the state is field 3; utime and stime are 14 and 15.
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace benchsupport
