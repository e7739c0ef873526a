/*
 * Turns single JSON values into plain C++ values or error text. Each reader tests the value's JSON
 * type, and a mismatch goes through type_error, which names what was found and what was expected.
 * de_unit_variant returns a position rather than an enum value, so callers that cast it must keep
 * their name list in enumerator order.
 */
#include "korvex_adapters/spec/internal/fields.hpp"

#include <fmt/format.h>

#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec::internal {
namespace {

namespace json = korvex_base::json;

tl::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
  return tl::unexpected(json::invalid_type(json::found_text(v), expected));
}

Read<std::size_t> variant_named(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return tl::unexpected(json::unknown_variant(text, names));
}

}  // namespace

Read<std::string> de_string(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return type_error(v, "a string");
}

Read<std::optional<std::string>> de_opt_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = de_string(v);
  if (!s) return tl::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Read<bool> de_bool(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return type_error(v, "a boolean");
}

Read<double> de_f64(const Value& v) {
  double d = 0;
  if (!v.to_double(d)) return type_error(v, "f64");
  return d;
}

// A UInt above 255, such as 300, falls through to the out-of-range message. Every Int is refused
// there as well, so a value such as 7 must be stored as UInt to be read.
Read<std::uint8_t> de_u8(const Value& v) {
  using json::Kind;
  switch (v.kind()) {
    case Kind::UInt:
      if (std::get<std::uint64_t>(v.data) <= 255) return static_cast<std::uint8_t>(std::get<std::uint64_t>(v.data));
      [[fallthrough]];
    case Kind::Int: return tl::unexpected(json::invalid_value(json::found_text(v), "u8"));
    default: return type_error(v, "u8");
  }
}

Read<std::size_t> de_unit_variant(const Value& v, std::span<const std::string_view> names) {
  if (const auto* s = v.as_string()) return variant_named(*s, names);
  if (const auto* members = v.as_object()) {
    // The size check also guards front() against an empty object. After it the name is judged
    // before the value, so an unknown name mapped to 1 reports the name.
    if (members->size() != 1) return tl::unexpected(json::invalid_value("map", "map with a single key"));
    const json::Member& m = members->front();
    auto index = variant_named(m.key, names);
    if (!index) return index;
    if (!m.value.is_null()) return type_error(m.value, "unit variant");
    return index;
  }
  return type_error(v, "string or map");
}

std::string between_message(std::string_view name, std::uint64_t max, std::uint64_t value) {
  return fmt::format("{} must be between 1 and {}, got {}", name, max, value);
}

}  // namespace korvex_adapters::spec::internal
