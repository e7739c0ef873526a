// How an image is brought to a model's size: stretched, cropped or padded.
// A closed vocabulary read through accept sets.
#pragma once

#include <optional>
#include <string_view>

#include "korvex_adapters/spec/accept_set.hpp"

namespace korvex_adapters::spec {

enum class FitMode { Stretch, Crop, Pad };

std::string_view wire_name(FitMode m);
std::optional<FitMode> fit_mode_from_wire(std::string_view text);

template <>
struct WireVocab<FitMode> {
  static std::optional<FitMode> from_wire(std::string_view t) { return fit_mode_from_wire(t); }
  static std::string_view wire_name(FitMode m) { return spec::wire_name(m); }
};

}  // namespace korvex_adapters::spec
