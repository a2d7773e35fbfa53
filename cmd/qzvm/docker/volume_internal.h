// Pieces of the volume operations that are worth testing on their own: the
// default snapshot cache size and the volume-name pipeline of the list
// operation. Private to cmd/qzvm/docker.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

// The default cache size of a snapshot: 30 percent of the source volume's
// listed length, fraction dropped, as a decimal text. Computed so that it
// cannot overflow for any non-negative length.
std::string snapCacheSize(int64_t length);

// The shell line that prints, one a line, the names of the volumes of
// `diskGroup` whose record shows a block-device number.
std::string volumeNamePipeline(const std::string& diskGroup);


}  // namespace korvalent
