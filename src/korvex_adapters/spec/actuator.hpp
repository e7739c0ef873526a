// One component of an action layout: a consecutive slice of `dim` elements
// of the flat action vector, optionally tagged with a role and carrying an
// encoding, a range and per-component options. Keys it does not know are
// kept with their JSON values in `extras`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/encoding.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/read_error.hpp"
#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// Declaration order, which is also the canonical writing order.
inline constexpr std::array<std::string_view, 13> kActuatorFields{
    "role", "dim",  "encoding", "range",    "binary", "scale",    "invert",
    "threshold", "clip", "fill", "optional", "frame",  "reference"};

struct Actuator {
  std::optional<std::string> role;  // none: a role-less (opaque) actuator
  std::uint32_t dim = 0;
  std::optional<ActuatorEncoding> encoding;
  std::optional<Range> range;
  bool binary = false;
  std::optional<double> scale;
  bool invert = false;
  std::optional<double> threshold;
  bool clip = false;
  double fill = 0;
  bool optional = false;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  // Unknown keys in byte order of the key; a repeated one keeps its last value.
  std::map<std::string, korvex_base::json::Value> extras;

  friend bool operator==(const Actuator&, const Actuator&) = default;
};

// One actuator object from the text, keys in document order: a known key
// given twice is refused, a missing `dim` is refused, other keys go to
// `extras`. Errors name the actuator's path, or the field's for a bad value.
tl::expected<Actuator, ReadError> read_actuator(korvex_base::json::Reader& reader, const NodePath& at);

}  // namespace korvex_adapters::spec
