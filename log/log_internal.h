// What the log's own source files share with each other and nothing else:
// strict UTF-8 decoding, the output lock and the record hook used by Capture.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tlog::internal {

// One step of strict UTF-8 decoding at s[i]. `valid` is false for a byte that
// doesn't start a well-formed sequence (overlong form, surrogate, beyond
// U+10FFFF, truncated, stray continuation byte); that byte then stands alone
// and `length` is 1.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
Decoded decodeUtf8(std::string_view s, std::size_t i);

// Characters as the coloured form counts them: one per code point, one per
// invalid byte.
std::size_t countCharacters(std::string_view s);

// Serialises writes to the output and every use of the record hook.
std::mutex& outputMutex();

// Receives the level and filled message of every record that is written.
// Called with outputMutex() held.
using RecordHook = void (*)(Level level, const std::string& message);
// Must be called with outputMutex() held; nullptr removes the hook.
void setRecordHook(RecordHook hook);

}  // namespace tlog::internal
