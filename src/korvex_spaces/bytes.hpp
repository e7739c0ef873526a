// Owned byte strings and read-only byte views: the form every typed buffer of
// the space model takes (typed Box bounds, metadata bytes, codec output).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvex_spaces {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A view of the bytes of a text buffer (protobuf bytes fields are std::string).
inline ByteSpan as_byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace korvex_spaces
