// Deciding once how each component of the environment's action vector is
// made from the model's: the slice with the same role, converted between
// encodings and ranges, scaled, inverted, thresholded and clipped, or a fill
// when the model does not output an optional role.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/spec/action.hpp"

namespace korvex_adapters::resolver {

// `env` is the joined layout (ranges completed from the action space). The
// model's actuators are checked first, then one segment per environment
// actuator in order; frame and reference notes are appended to `notes`.
tl::expected<ActionPlan, std::string> plan_action(const spec::Action& model, const spec::Action& env,
                                                  std::vector<Advisory>& notes);

}  // namespace korvex_adapters::resolver
