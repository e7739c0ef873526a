// The strictness gates over parsed adapter documents: refusing kept keys that
// are not marked ignorable and leaves of unknown kinds, applying a role
// policy, and requiring frames and references where the role registry asks
// for them. Each returns the first violation in depth-first order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/path.hpp"
#include "korvex_adapters/spec/actuator.hpp"
#include "korvex_adapters/spec/document.hpp"
#include "korvex_adapters/spec/extras.hpp"

namespace korvex_adapters::spec {

using GateResult = tl::expected<void, std::string>;

enum class RolePolicy { Passthrough, Strict, Forbid };

// Keys starting "x-" or "ext." (byte-wise, case-sensitive).
bool is_ignorable_key(std::string_view key);

// The first kept key, in byte order, that is not ignorable, named under
// `label`; success when there is none.
GateResult bare_field_at(const Extras& kept, std::string_view label);
// Under the label of a leaf: feature "{path}".
GateResult bare_field(const Extras& kept, const NodePath& path);
// "{what} "{path}" declares unrecognized kind "{kind}"; ...".
std::string unknown_kind_msg(std::string_view what, const NodePath& path, std::string_view kind);

// Kept keys of every leaf, state part and split field under `node`; leaves
// of unknown kinds refused only when asked.
GateResult walk_input(const InputNode& node, const NodePath& path, bool reject_unknown_kinds);
GateResult walk_obs(const ObsNode& node, const NodePath& path, bool reject_unknown_kinds);
// Kept keys of every actuator, in order.
GateResult reject_action(std::span<const Actuator> components);

// The tree from its root with unknown kinds refused, then the action layout.
GateResult reject_unknowns_model(const ModelSpec& spec);
GateResult reject_unknowns_env(const EnvTags& tags);

// Every declared role of the tree, then of the action layout, under the
// policy: strict admits registry roles and the "x/" namespace, forbid only
// registry roles, passthrough everything.
GateResult reject_unsanctioned_roles_model(const ModelSpec& spec, RolePolicy policy);
GateResult reject_unsanctioned_roles_env(const EnvTags& tags, RolePolicy policy);

// When `required`: every registry role that needs a frame declares one, and
// every actuator whose role needs a reference declares one.
GateResult reject_unframed_roles_model(const ModelSpec& spec, bool required);
GateResult reject_unframed_roles_env(const EnvTags& tags, bool required);

// The publish gate: a spec shared as contract metadata may hold no custom
// input, since its entrypoint names code only the author's host can run.
// The first custom leaf in depth-first order is refused.
GateResult reject_custom_leaves(const InputNode& node);

}  // namespace korvex_adapters::spec
