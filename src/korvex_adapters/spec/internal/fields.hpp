// Readers of the plain fields of leaf records (texts, flags, floats, unit
// enums, bytes) over the JSON value of one field, each returning the value or
// the message text in the JSON reader's wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvex_adapters/spec/numbers.hpp"

namespace korvex_adapters::spec::internal {

// A JSON string; anything else names "a string".
Read<std::string> de_string(const Value& v);
// A JSON string, or null for none.
Read<std::optional<std::string>> de_opt_string(const Value& v);
// true or false; anything else names "a boolean".
Read<bool> de_bool(const Value& v);
// Any JSON number as a double; anything else (null too) names "f64".
Read<double> de_f64(const Value& v);
// An integer from 0 to 255: a larger or negative one is out of range, a
// float the wrong type.
Read<std::uint8_t> de_u8(const Value& v);

// A unit enum: one of `names` as a string, or a one-key object mapping one
// of them to null. The result is the name's position in `names`.
Read<std::size_t> de_unit_variant(const Value& v, std::span<const std::string_view> names);

// "{name} must be between 1 and {max}, got {value}".
std::string between_message(std::string_view name, std::uint64_t max, std::uint64_t value);

}  // namespace korvex_adapters::spec::internal
