// Text forms of values inside adapter messages: numbers in decimal (floats
// never in exponent form), value lists, and the optional form of a role.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec::internal {

// Integers as written; floats in their shortest positional form ("2", "-0").
std::string number_text(const korvex_base::json::Value& v);

// "[1.0, 0.5, 1e-5]": each item with at least one fractional digit, in
// exponent form below 1e-4 and from 1e16.
std::string values_text(std::span<const double> values);

// Some("role") or None.
std::string optional_role_text(const std::optional<std::string>& role);

}  // namespace korvex_adapters::spec::internal
