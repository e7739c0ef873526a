/*
 * Formats numbers, lists of doubles and optional roles as text for messages, without changing or
 * checking them.
 */
#include "korvex_adapters/spec/internal/forms.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec::internal {

// Any kind other than the three numeric ones gives an empty string rather than an error.
std::string number_text(const korvex_base::json::Value& v) {
  using korvex_base::json::Kind;
  switch (v.kind()) {
    case Kind::UInt: return fmt::format("{}", std::get<std::uint64_t>(v.data));
    case Kind::Int: return fmt::format("{}", std::get<std::int64_t>(v.data));
    case Kind::Float: return korvex_base::float_text(std::get<double>(v.data));
    default: return {};
  }
}

std::string values_text(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives [].
    if (i > 0) out += ", ";
    out += korvex_base::float_debug_text(values[i]);
  }
  out += "]";
  return out;
}

std::string optional_role_text(const std::optional<std::string>& role) {
  if (!role) return "None";
  return "Some(" + korvex_base::quoted(*role) + ")";
}

}  // namespace korvex_adapters::spec::internal
