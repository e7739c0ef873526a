// An action layout: the actuators of one side's flat action vector in
// declaration order, plus an optional action-wide clip. Read as an
// `ActionWire`, then validated into an `Action`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/actuator.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/read_error.hpp"
#include "korvex_base/json/reader.hpp"

namespace korvex_adapters::spec {

struct ActionWire {
  std::vector<Actuator> components;
  std::optional<Range> clip;
};

struct Action {
  std::optional<Range> clip;
  std::vector<Actuator> components;

  // Checks the actuators in order and reports the first failure: non-finite
  // fill, options on a role-less actuator, a repeated role, a fill on a
  // roled actuator that is not optional.
  static tl::expected<Action, std::string> try_from(ActionWire wire);

  friend bool operator==(const Action&, const Action&) = default;
};

// {"components": [...], "clip": [min, max]} or [components, clip].
tl::expected<ActionWire, ReadError> read_action_wire(korvex_base::json::Reader& reader, const NodePath& at);

// The wire form validated; a validation failure is reported at `at`.
tl::expected<Action, ReadError> read_action(korvex_base::json::Reader& reader, const NodePath& at);

}  // namespace korvex_adapters::spec
