// Collecting the log's records for tests.

#include "log/capture.h"

#include "log/log_internal.h"

namespace tlog {

namespace {

// Guarded by internal::outputMutex().
std::vector<CapturedRecord>& captured() {
  // Allocated once and never deleted, so the vector outlives static destruction.
  static auto* records = new std::vector<CapturedRecord>;
  return *records;
}

// The level that ~Capture restores; there is one slot for the whole process, so a second live
// Capture would overwrite it.
Level previousLevel = Level::kInfo;

// Runs inside write while it holds outputMutex, so it appends without taking the lock.
void collect(Level level, const std::string& message) { captured().push_back({level, message}); }

}  // namespace

Capture::Capture() {
  {
    std::lock_guard lock(internal::outputMutex());
    captured().clear();
    internal::setRecordHook(collect);
  }
  previousLevel = level();
  setLevel(Level::kDebug);
}

Capture::~Capture() {
  setLevel(previousLevel);
  std::lock_guard lock(internal::outputMutex());
  internal::setRecordHook(nullptr);
  captured().clear();
}

std::vector<CapturedRecord> Capture::records() const {
  std::lock_guard lock(internal::outputMutex());
  return captured();
}

void Capture::clear() {
  std::lock_guard lock(internal::outputMutex());
  captured().clear();
}

}  // namespace tlog
