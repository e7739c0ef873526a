// State application: one model state input assembled from pieces of the
// environment observation (sliced, rotation-converted, range-mapped,
// scaled, all in f32), concatenated, padded, typed and shaped.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters::apply {

// A tensor (array container) or a flat list of numbers (list container).
tl::expected<Value, std::string> apply_state(const StatePlan& plan, const ObsMap& observation);

}  // namespace korvex_adapters::apply
