/*
 * Converts between FitMode values and their wire names through one name table indexed by the
 * enumerator's value.
 */
#include "korvex_adapters/spec/fit_mode.hpp"

#include <array>

namespace korvex_adapters::spec {
namespace {
// Must stay in FitMode's enumerator order.
constexpr std::array<std::string_view, 3> kNames{"stretch", "crop", "pad"};
}

std::string_view wire_name(FitMode m) { return kNames[static_cast<std::size_t>(m)]; }

std::optional<FitMode> fit_mode_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<FitMode>(i);
  return std::nullopt;
}

}  // namespace korvex_adapters::spec
