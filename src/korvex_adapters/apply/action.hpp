// The action transform: one model action, in the model's layout, mapped
// segment by segment to the environment's flat float32 action vector.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_adapters/plans.hpp"

namespace korvex_adapters::apply {

// A float32 tensor of shape [n], n the segments' widths summed. All
// arithmetic is in f32. A clip whose lower end lies above its upper end
// (possible when bounds come from an action space) is an error, not a clamp.
tl::expected<Tensor, std::string> transform_action(const ActionPlan& plan, const Value& action);

}  // namespace korvex_adapters::apply
