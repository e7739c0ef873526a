// The frame and reference agreement between the two sides of one role, shared
// by action and state planning: values must come from the known vocabulary,
// and a value only the model declares is taken with a caution note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/advisory.hpp"

namespace korvex_adapters::resolver {

// Frame: "world", "robot_base". Reference: "current", "target".
enum class GeometryKind { Frame, Reference };

// The effective value (none when neither side declares one) or the message.
tl::expected<std::optional<std::string>, std::string> check_geometry(GeometryKind kind, const std::string& role,
                                                                     const std::optional<std::string>& env,
                                                                     const std::optional<std::string>& model,
                                                                     std::vector<Advisory>& notes);

}  // namespace korvex_adapters::resolver
