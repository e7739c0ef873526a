/*
 * Checks parsed model and environment documents and returns the message of the first violation, or
 * success. The role and frame gates turn each leaf or actuator into Declaration values and run one
 * check over them through check_declarations; the kept-key gates visit the leaves directly, and
 * their messages come from bare_field_at. Where a gate covers both halves, the tree is finished
 * before the action components, so an action violation is reported only when the tree has none.
 * The gates hold no state and change nothing, and each can be run without the others.
 */
#include "korvex_adapters/spec/gates.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "korvex_adapters/roles/registry.hpp"
#include "korvex_adapters/spec/internal/overload.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

using korvex_base::quoted;

using internal::Overload;

// One role-bearing declaration: its role, and its frame and reference
// when the declaration can carry them.
struct Declaration {
  // Refers to the string inside the leaf or actuator, so a Declaration is valid only while that
  // document lives. The flags are filled by position in the brace lists below, so their order
  // matters.
  const std::string& role;
  bool has_frame_field = false;
  bool has_frame = false;
  bool has_reference_field = false;
  bool has_reference = false;
};

// Image and text roles leave has_frame_field false, which exempts them from the frame gate. Custom
// and unknown leaves yield an empty list, so the role and frame gates let them through.
std::vector<Declaration> declarations(const ModelLeaf& leaf) {
  std::vector<Declaration> out;
  std::visit(Overload{
                 [&](const Image& img) { out.push_back({img.role}); },
                 [&](const State& state) {
                   // A State leaf has one declaration per part with a role; parts without one are
                   // skipped, so three parts with two roles give two declarations in part order.
                   for (const ConcatPart& p : state.components)
                     if (p.role) out.push_back({*p.role, true, p.frame.has_value()});
                 },
                 [&](const Text& text) { out.push_back({text.role}); },
                 [](const Custom&) {},
                 [](const UnknownInputLeaf&) {},
             },
             leaf);
  return out;
}

// The observation counterpart, picked by overload on the leaf type in check_declarations. Unlike
// State, a StateTag carries one role itself, while a SplitLayout contributes one entry for each
// field that has a role.
std::vector<Declaration> declarations(const ObsLeaf& leaf) {
  std::vector<Declaration> out;
  std::visit(Overload{
                 [&](const ImageTag& tag) { out.push_back({tag.role}); },
                 [&](const StateTag& tag) { out.push_back({tag.role, true, tag.frame.has_value()}); },
                 [&](const SplitLayout& split) {
                   for (const Field& f : split.fields)
                     if (f.role) out.push_back({*f.role, true, f.frame.has_value()});
                 },
                 [&](const TextTag& tag) { out.push_back({tag.role}); },
                 [](const UnknownObsLeaf&) {},
             },
             leaf);
  return out;
}

// Requires a.role to be set, since it is dereferenced unchecked; check_declarations skips
// actuators without a role first. Only here is has_reference_field true, so only actuators can
// fail the reference check.
Declaration declaration(const Actuator& a) {
  return {*a.role, true, a.frame.has_value(), true, a.reference.has_value()};
}

std::string tree_label(std::string_view what, const NodePath& path) {
  return fmt::format("{} {}", what, quoted(to_string(path)));
}

std::string action_label(std::size_t i) { return fmt::format("action component[{}]", i); }

// A registered role passes under every policy. For an unregistered one such as `x/grip`,
// Passthrough and Strict accept it and Forbid refuses it; an unregistered `grip` is refused by
// both Strict and Forbid, with different advice in the tail.
GateResult check_role(const Declaration& d, const std::string& label, RolePolicy policy) {
  if (policy == RolePolicy::Passthrough || roles::role_def(d.role) != nullptr) return {};
  std::string_view tail;
  if (policy == RolePolicy::Strict) {
    if (roles::in_escape_namespace(d.role)) return {};
    tail = "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
  } else {
    tail = "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";
  }
  return tl::unexpected(fmt::format("{} declares unregistered role {}; {}", label, quoted(d.role), tail));
}

// An unregistered role passes here because there is no definition to say what it needs; refusing
// it is check_role's job. The frame is tested before the reference, so an actuator lacking both
// reports only the frame.
GateResult check_frame(const Declaration& d, const std::string& label) {
  const roles::RoleDef* def = roles::role_def(d.role);
  if (def == nullptr || !d.has_frame_field) return {};
  auto missing = [&](std::string_view what, std::string_view first, std::string_view second) {
    return tl::unexpected(fmt::format("{} declares role {} without a {}; this gate requires one of [{}, {}]", label,
                                      quoted(d.role), what, quoted(first), quoted(second)));
  };
  if (def->needs_frame && !d.has_frame) return missing("frame", "world", "robot_base");
  if (d.has_reference_field && def->needs_reference && !d.has_reference)
    return missing("reference", "current", "target");
  return {};
}

// `check` over the declarations of every leaf of `tree` (labelled by
// `what` and the leaf's path), then over every roled actuator.
template <typename Leaf, typename Check>
GateResult check_declarations(const Node<Leaf>& tree, std::string_view what, const Action& action, Check check) {
  auto leaves = walk_leaves(tree, NodePath(), [&](const Leaf& leaf, const NodePath& path) -> GateResult {
    const std::string label = tree_label(what, path);
    for (const Declaration& d : declarations(leaf))
      if (auto r = check(d, label); !r) return r;
    return {};
  });
  if (!leaves) return leaves;
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    const Actuator& a = action.components[i];
    // An actuator without a role has nothing to check, but it still counts in the index: if only
    // the second of two components has a role, it is reported as action component[1].
    if (!a.role) continue;
    if (auto r = check(declaration(a), action_label(i)); !r) return r;
  }
  return {};
}

// The kept keys of each item of a leaf's list, labelled "{leaf label} {what}[{i}]".
template <typename Items>
GateResult bare_fields_of(const Items& items, const NodePath& at, std::string_view what) {
  const std::string label = tree_label("feature", at);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto r = bare_field_at(items[i].extras, fmt::format("{} {}[{}]", label, what, i)); !r) return r;
  return {};
}

}  // namespace

// The test is on the prefix alone: `x-note` and `ext.a` are ignorable, `X-note` and the role
// prefix `x/` are not.
bool is_ignorable_key(std::string_view key) { return key.starts_with("x-") || key.starts_with("ext."); }

GateResult bare_field_at(const Extras& kept, std::string_view label) {
  for (const auto& [key, value] : kept) {
    if (is_ignorable_key(key)) continue;
    return tl::unexpected(fmt::format(
        "{} declares unrecognized field {}; upgrade the runtime or drop the field (or prefix it `x-` to mark it "
        "ignorable)",
        label, quoted(key)));
  }
  return {};
}

GateResult bare_field(const Extras& kept, const NodePath& path) {
  return bare_field_at(kept, tree_label("feature", path));
}

std::string unknown_kind_msg(std::string_view what, const NodePath& path, std::string_view kind) {
  return fmt::format(
      "{} {} declares unrecognized kind {}; this core cannot build it (upgrade the runtime, or this spec cannot be "
      "published here)",
      what, quoted(to_string(path)), quoted(kind));
}

GateResult walk_input(const InputNode& node, const NodePath& path, bool reject_unknown_kinds) {
  return walk_leaves(node, path, [&](const ModelLeaf& leaf, const NodePath& at) -> GateResult {
    return std::visit(
        Overload{
            [&](const Image& img) { return bare_field(img.extras, at); },
            [&](const State& state) -> GateResult {
              // The leaf's own keys come before those of its parts, so a stray key on the leaf
              // hides one in a part.
              if (auto r = bare_field(state.extras, at); !r) return r;
              return bare_fields_of(state.components, at, "part");
            },
            [&](const Text& text) { return bare_field(text.extras, at); },
            [&](const Custom& custom) { return bare_field(custom.parameters, at); },
            [&](const UnknownInputLeaf& unknown) -> GateResult {
              // When tolerated, the leaf is passed whole: its keys are not judged, because without
              // a known kind there is no telling which are unrecognized.
              if (!reject_unknown_kinds) return {};
              return tl::unexpected(unknown_kind_msg("model input", at, unknown.kind));
            },
        },
        leaf);
  });
}

GateResult walk_obs(const ObsNode& node, const NodePath& path, bool reject_unknown_kinds) {
  return walk_leaves(node, path, [&](const ObsLeaf& leaf, const NodePath& at) -> GateResult {
    return std::visit(
        Overload{
            [&](const ImageTag& tag) { return bare_field(tag.extras, at); },
            [&](const StateTag& tag) { return bare_field(tag.extras, at); },
            [&](const SplitLayout& split) { return bare_fields_of(split.fields, at, "field"); },
            [&](const TextTag& tag) { return bare_field(tag.extras, at); },
            [&](const UnknownObsLeaf& unknown) -> GateResult {
              if (!reject_unknown_kinds) return {};
              return tl::unexpected(unknown_kind_msg("observation", at, unknown.kind));
            },
        },
        leaf);
  });
}

GateResult reject_action(std::span<const Actuator> components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Actuator& a = components[i];
    const std::string label = fmt::format("{} (role {})", action_label(i), quoted(a.role ? *a.role : "opaque"));
    if (auto r = bare_field_at(a.extras, label); !r) return r;
  }
  return {};
}

GateResult reject_unknowns_model(const ModelSpec& spec) {
  if (auto r = walk_input(spec.input, NodePath(), true); !r) return r;
  return reject_action(spec.output.components);
}

GateResult reject_unknowns_env(const EnvTags& tags) {
  if (auto r = walk_obs(tags.observation, NodePath(), true); !r) return r;
  return reject_action(tags.action.components);
}

GateResult reject_unsanctioned_roles_model(const ModelSpec& spec, RolePolicy policy) {
  return check_declarations(spec.input, "model input", spec.output,
                            [&](const Declaration& d, const std::string& label) { return check_role(d, label, policy); });
}

GateResult reject_unsanctioned_roles_env(const EnvTags& tags, RolePolicy policy) {
  return check_declarations(tags.observation, "observation", tags.action,
                            [&](const Declaration& d, const std::string& label) { return check_role(d, label, policy); });
}

GateResult reject_unframed_roles_model(const ModelSpec& spec, bool required) {
  if (!required) return {};
  return check_declarations(spec.input, "model input", spec.output, check_frame);
}

GateResult reject_unframed_roles_env(const EnvTags& tags, bool required) {
  if (!required) return {};
  return check_declarations(tags.observation, "observation", tags.action, check_frame);
}

// Only Custom leaves are refused; unknown kinds pass here and are left to walk_input. The message
// quotes the leaf's transform but gives no path.
GateResult reject_custom_leaves(const InputNode& node) {
  return walk_leaves(node, NodePath(), [](const ModelLeaf& leaf, const NodePath&) -> GateResult {
    const auto* custom = std::get_if<Custom>(&leaf);
    if (custom == nullptr) return {};
    return tl::unexpected(fmt::format(
        "custom input carries an entrypoint ({}) and cannot be published in v1 contract metadata; resolve the spec "
        "locally",
        quoted(custom->transform)));
  });
}

}  // namespace korvex_adapters::spec
