// The text model input: a string read from the observation, or the plan's
// fill when the observation lacks it.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters::apply {

// Absent when the source is missing and there is no fill. A source that
// holds anything but text is an error, never replaced by the fill.
tl::expected<std::optional<Value>, std::string> apply_text(const TextPlan& plan, const ObsMap& observation);

}  // namespace korvex_adapters::apply
