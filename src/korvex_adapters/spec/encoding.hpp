// The `encoding` field: a standard form (one rotation encoding on an
// actuator, an accept set of them on a model state part) or a custom
// encoding object; and the reading of a single rotation encoding name.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/accept_set.hpp"
#include "korvex_adapters/spec/custom_encoding.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

template <typename N>
using Encoding = std::variant<N, CustomEncoding>;

using ActuatorEncoding = Encoding<RotationEncoding>;
using StateEncoding = Encoding<AcceptSet<RotationEncoding>>;

// The rotation encoding an actuator's values are in: the named one, or a
// custom encoding's base; none when no encoding is declared.
std::optional<RotationEncoding> rotation_of(const std::optional<ActuatorEncoding>& encoding);

// A wire name, or a one-key object mapping a wire name to null. Unknown
// names give the unknown-variant message listing the six names.
tl::expected<RotationEncoding, std::string> de_rotation_encoding(const korvex_base::json::Value& v);

// A model state part's encoding: a name or a list of names (an accept set,
// unknown names kept) or a custom-encoding object with merged keys.
tl::expected<StateEncoding, std::string> de_state_encoding(const korvex_base::json::Value& v);

// An actuator's encoding from the text: null is none, a name must be known,
// an object is a custom encoding with repeated keys refused.
tl::expected<std::optional<ActuatorEncoding>, korvex_base::json::Error> read_actuator_encoding(
    korvex_base::json::Reader& reader);

}  // namespace korvex_adapters::spec
