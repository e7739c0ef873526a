// A plan explaining itself: the describe text (one line per model input and
// per environment actuator, in a fixed notation) and the notes that follow
// from the plan's shape (blank frames, aspect crops and pads, zero-filled
// state parts, fabricated action dims).
#pragma once

#include <string>
#include <vector>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters {

// "observation:", its lines, "action:", its lines and the clip line; joined
// by line feeds, with no line feed at the end.
std::string describe_adapter(const ResolvedAdapter& plan);

// The derived notes: the input plans in order, then fabricated roled segments.
std::vector<Advisory> adapter_advisories(const ResolvedAdapter& plan);

}  // namespace korvex_adapters
