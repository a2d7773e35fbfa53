// Pieces of the volume operations that are worth testing on their own: the
// joining of command words, the default snapshot cache size, the volume-name
// pipeline of the list operation. Private to cmd/qzvm/docker.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

// Joins command words with single blanks. An empty word (an empty value made
// into a shell word) adds nothing, not even a blank.
inline std::string commandLine(std::initializer_list<std::string> words) {
  std::string line;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// The default cache size of a snapshot: 30 percent of the source volume's
// listed length, fraction dropped, as a decimal text. Computed so that it
// cannot overflow for any non-negative length.
std::string snapCacheSize(int64_t length);

// The shell line that prints, one a line, the names of the volumes of
// `diskGroup` whose record shows a block-device number.
std::string volumeNamePipeline(const std::string& diskGroup);


}  // namespace korvalent
