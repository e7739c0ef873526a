// A rotation representation of the model's own, based on a standard encoding
// and converted to and from it by host-side transforms named here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/read_error.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

// "custom": the name of a custom encoding that gives none.
std::string default_name();

struct CustomEncoding {
  RotationEncoding base = RotationEncoding::QuatXyzw;
  std::string name = default_name();
  std::optional<std::string> from_base;  // observation side: base -> custom
  std::optional<std::string> to_base;    // action side: custom -> base

  // At least one transform must be named.
  tl::expected<void, std::string> validate() const;

  friend bool operator==(const CustomEncoding&, const CustomEncoding&) = default;
};

inline constexpr std::array<std::string_view, 4> kCustomEncodingFields{"base", "name", "from_base", "to_base"};

// A custom-encoding object whose repeated keys were already merged (members
// taken in the order held).
tl::expected<CustomEncoding, std::string> de_custom_encoding(const korvex_base::json::Value& object);

// A custom-encoding object straight from the text: unknown keys are refused
// when met, repeated keys with "duplicate field".
tl::expected<CustomEncoding, korvex_base::json::Error> read_custom_encoding(korvex_base::json::Reader& reader);

}  // namespace korvex_adapters::spec
