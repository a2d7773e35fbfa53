// For tests: collects the records that the process-wide log writes, as level
// and filled message, while a Capture lives. Records are still written to the
// log's output as usual. At most one Capture at a time.
#pragma once

#include <string>
#include <vector>

#include "log/log.h"

namespace tlog {

struct CapturedRecord {
  Level level;
  std::string message;
  bool operator==(const CapturedRecord&) const = default;
};

class Capture {
 public:
  // Also sets the level to debug, so that every record is seen; the previous
  // level comes back when the Capture ends.
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  void clear();
};

}  // namespace tlog
