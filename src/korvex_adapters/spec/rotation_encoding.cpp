/*
 * Converts encodings to wire names and widths by using the enumerator value as an array index, and
 * names back to encodings by linear search.
 */
#include "korvex_adapters/spec/rotation_encoding.hpp"

namespace korvex_adapters::spec {

std::string_view wire_name(RotationEncoding e) { return kRotationEncodingNames[static_cast<std::size_t>(e)]; }

std::size_t width(RotationEncoding e) {
  // Indexed like kRotationEncodingNames, so a moved enumerator changes both tables.
  constexpr std::array<std::size_t, 6> kWidths{4, 4, 3, 6, 6, 3};
  return kWidths[static_cast<std::size_t>(e)];
}

std::optional<RotationEncoding> rotation_encoding_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kRotationEncodingNames.size(); ++i)
    if (kRotationEncodingNames[i] == text) return static_cast<RotationEncoding>(i);
  return std::nullopt;
}

}  // namespace korvex_adapters::spec
