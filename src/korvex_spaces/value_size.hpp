// Payload size of a space value in bytes, the byte count attached to
// profiling phases of the step path.
#pragma once

#include <cstdint>

#include "korvex_spaces/value.hpp"

namespace korvex_spaces {

// A tensor's nbytes, 8 for a Discrete value, one byte per MultiBinary
// element, 8 per MultiDiscrete entry, the UTF-8 length of a text, and the sum
// over the entries of a Dict (keys not counted) or the items of a Tuple.
std::uint64_t space_value_size(const SpaceValue& value);

}  // namespace korvex_spaces
