/*
 * Turns tagged environment spaces and a model spec into a ResolvedAdapter, with the first failure
 * ending the call. The join result is the hub: its features fill three maps keyed by role, its
 * unknown features and its action go to the planners, and its advisories start the list the
 * planners extend. The model's input tree is flattened once, and the plans keep that leaf order,
 * which the stacked placements index into. The maps point into the join result and the flattened
 * leaves point into the model, so both must stay in place until planning ends.
 */
#include "korvex_adapters/resolver/resolve.hpp"

#include <set>

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/join.hpp"
#include "korvex_adapters/resolver/action_planning.hpp"
#include "korvex_adapters/resolver/image_planning.hpp"
#include "korvex_adapters/resolver/role_maps.hpp"
#include "korvex_adapters/resolver/state_planning.hpp"
#include "korvex_adapters/roles/registry.hpp"
#include "korvex_adapters/spec/gates.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::resolver {

using korvex_base::quoted;

namespace {

using Failure = tl::unexpected<std::string>;

// The leaf is borrowed from the model's input tree, which must outlive this record; the path is
// held by value.
struct PlacedLeaf {
  NodePath path;
  const spec::ModelLeaf* leaf = nullptr;
};

// The visitor reports success for every leaf, so it never cuts the walk short. The order gathered
// here becomes the order of the plans and decides which input's failure is reported first.
std::vector<PlacedLeaf> collect_leaves(const spec::InputNode& root) {
  std::vector<PlacedLeaf> out;
  spec::walk_leaves(root, NodePath::root(), [&](const spec::ModelLeaf& leaf, const NodePath& path) {
    out.push_back(PlacedLeaf{path, &leaf});
    return tl::expected<void, std::string>();
  });
  return out;
}

// Keeping one map per kind lets the same role string name both an image and a state without
// counting as a duplicate.
struct RoleMaps {
  ImageMap images;
  StateMap states;
  TextMap texts;
};

// Stores the address of `f`, so the caller must pass a feature that outlives the map, not a
// temporary.
template <typename Map, typename Feature>
tl::expected<void, std::string> add_role(Map& map, const Feature& f, std::string_view kind) {
  // A failed emplace leaves the earlier entry in place, and the second feature with that role
  // becomes an error rather than replacing the first.
  if (!map.emplace(f.role, &f).second) return Failure(fmt::format("duplicate {} role {}", kind, quoted(f.role)));
  return {};
}

// Three passes fix the order of the checks: a duplicate image role is reported before a duplicate
// state role, even when the state features come earlier in the list.
tl::expected<RoleMaps, std::string> role_maps(const EnvFeatures& joined) {
  RoleMaps maps;
  for (const auto& f : joined.features)
    if (const auto* image = std::get_if<ImageFeature>(&f))
      if (auto r = add_role(maps.images, *image, "env image"); !r) return Failure(r.error());
  for (const auto& f : joined.features)
    if (const auto* state = std::get_if<StateFeature>(&f))
      if (auto r = add_role(maps.states, *state, "env state"); !r) return Failure(r.error());
  for (const auto& f : joined.features)
    if (const auto* text = std::get_if<TextFeature>(&f))
      if (auto r = add_role(maps.texts, *text, "env text"); !r) return Failure(r.error());
  return maps;
}

// Picks the planner by the kind of leaf and wraps its result in the common ObsPlan. Of these
// branches only the state one appends to `notes`.
tl::expected<ObsPlan, std::string> plan_leaf(const PlacedLeaf& placed, const RoleMaps& maps,
                                             const UnknownRoles& unknown, bool trust_entrypoints,
                                             std::vector<Advisory>& notes) {
  const NodePath& path = placed.path;
  if (const auto* image = std::get_if<spec::Image>(placed.leaf)) {
    auto plan = plan_image(*image, path, maps.images, unknown);
    if (!plan) return Failure(std::move(plan.error()));
    return ObsPlan(std::move(*plan));
  }
  if (const auto* state = std::get_if<spec::State>(placed.leaf)) {
    auto plan = plan_state(*state, path, maps.states, unknown, notes);
    if (!plan) return Failure(std::move(plan.error()));
    return ObsPlan(std::move(*plan));
  }
  if (const auto* text = std::get_if<spec::Text>(placed.leaf)) {
    // The plan starts without a source, and one is set only when the env offers the role. The fill
    // is copied in either case, so a set source does not mean the fill is empty.
    TextPlan plan{path, std::nullopt, text->fill, text->container};
    if (auto it = maps.texts.find(text->role); it != maps.texts.end()) {
      plan.source = it->second->path;
    } else {
      // This check comes before the fill test, so when it fails the input is refused even if a
      // fill is set.
      if (auto r = reject_referenced_unknown(text->role, path, unknown); !r) return Failure(std::move(r.error()));
      if (!text->fill)
        return Failure(fmt::format("model input {} needs text role {} but the env offers {} and no fill is set",
                                   quoted_path(path), quoted(text->role), quoted_keys(maps.texts)));
    }
    return ObsPlan(std::move(plan));
  }
  if (const auto* custom = std::get_if<spec::Custom>(placed.leaf)) {
    // The permission is tested before a plan exists. The plan then carries the transform only by
    // name; nothing is imported here.
    if (!trust_entrypoints)
      return Failure(fmt::format(
          "custom input {} references entrypoint {}; pass resolve(..., trust_entrypoints=True) to allow importing it",
          quoted_path(path), quoted(custom->transform)));
    return ObsPlan(CustomPlan{path, to_string(path), custom->transform});
  }
  // Leaves of unknown kind get past the early grammar walk and are refused here. The std::get
  // relies on every other kind having returned above; a new leaf kind without its own branch would
  // throw instead of giving this message.
  return Failure(fmt::format("model input {} is of unrecognized kind {}; upgrade the runtime", quoted_path(path),
                             quoted(std::get<spec::UnknownInputLeaf>(*placed.leaf).kind)));
}

// Every role the model asks for that the environment does not offer.
std::set<std::string> missing_roles(const std::vector<PlacedLeaf>& leaves, const RoleMaps& maps,
                                    const spec::Action& model, const spec::Action& env) {
  // A set, so a role that several inputs ask for gives one entry, and the entries come out in
  // sorted order.
  std::set<std::string> out;
  for (const auto& placed : leaves) {
    if (const auto* image = std::get_if<spec::Image>(placed.leaf)) {
      if (!maps.images.contains(image->role)) out.insert(image->role);
    } else if (const auto* state = std::get_if<spec::State>(placed.leaf)) {
      for (const auto& part : state->components)
        if (part.role && !maps.states.contains(*part.role)) out.insert(*part.role);
    } else if (const auto* text = std::get_if<spec::Text>(placed.leaf)) {
      if (!maps.texts.contains(text->role)) out.insert(text->role);
    }
  }
  // Action roles are compared only with the env's action components, so an observation feature
  // with the same role string does not count as a match.
  std::set<std::string> env_roles;
  for (const auto& a : env.components)
    if (a.role) env_roles.insert(*a.role);
  for (const auto& a : model.components)
    if (a.role && !env_roles.contains(*a.role)) out.insert(*a.role);
  return out;
}

// Adds at most one note of each sort per state input, however many of its parts qualify. It reads
// the finished plans, so it must run before they are moved into the result.
void plan_notes(const std::vector<ObsPlan>& plans, const ActionPlan& action, std::vector<Advisory>& dropped) {
  for (const ObsPlan& plan : plans) {
    if (const auto* state = std::get_if<StatePlan>(&plan)) {
      bool unbounded = false, both = false;
      for (const auto& p : state->pieces) {
        // Constant and absent pieces carry a fill and have no env feature behind them, so they are
        // left out. What remains is a bound piece with a model range but no env range to map from.
        unbounded = unbounded || (!p.fill && p.range && !p.env_range);
        // The order matters to the value: if the range map gives 0.5, a scale of 2 and an offset
        // of 1 then make it 2.
        both = both || (p.range && (p.scale || p.offset));
      }
      if (unbounded)
        dropped.push_back(Advisory::info(fmt::format(
            "model input {}: a state range is set but the env feature is unbounded, so the range is a no-op (it "
            "remaps an env range, it does not clamp)",
            quoted_path(state->path))));
      if (both)
        dropped.push_back(Advisory::info(fmt::format(
            "model input {}: a state part sets both range and scale/offset; the range map runs first and the affine "
            "applies to its result",
            quoted_path(state->path))));
    } else if (const auto* image = std::get_if<ImagePlan>(&plan); image && image->rebound) {
      dropped.push_back(Advisory::caution(fmt::format(
          "model input {}: no env camera has role {}; bound to the env's                  only camera ({}) instead -- "
          "declare the matching role on one                  side to silence this",
          quoted_path(image->path), quoted(image->rebound->first), quoted(image->rebound->second))));
    }
  }
  for (const auto& s : action.segments)
    if (s.model_range && !s.env_range)
      dropped.push_back(Advisory::info(fmt::format(
          "model action (role {}): a range is set but the env actuator is unbounded, so the range is a no-op (it "
          "remaps into an env range, it does not clamp)",
          quoted(s.role.value_or("")))));
}

// Each entry keeps `i`, the position of its plan in `plans`, so the plans must not be reordered or
// filtered afterwards.
std::vector<StackedPlacement> stacked_placements(const std::vector<ObsPlan>& plans) {
  std::vector<StackedPlacement> out;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto* image = std::get_if<ImagePlan>(&plans[i]);
    // An input with a stack below 2 needs no history, so it gets no placement.
    if (!image || image->stack < 2) continue;
    // The span counts every step from the oldest frame to the current one, not just the frames
    // kept. Offsets -6, -3, 0 give 1 - (-6) = 7, while a plain stack of 4 gives 4. The first
    // offset is taken as the oldest, and the list must not be empty when present. The 64-bit step
    // keeps the subtraction from overflowing for the lowest 32-bit offset.
    const std::uint32_t span =
        image->offsets ? static_cast<std::uint32_t>(1 - std::int64_t{image->offsets->front()}) : image->stack;
    out.push_back(StackedPlacement{image->path, placement_key(image->path), image->offsets, i, image->frame_bytes,
                                   image->stack, span, image->stack_pad});
  }
  return out;
}

}  // namespace

// The order of the steps decides which message a caller sees when several things are wrong, so
// moving a check changes the reported failure.
tl::expected<ResolvedAdapter, std::string> resolve(const spec::EnvTags& env_tags, const SpaceView& observation,
                                                   const SpaceView& action, const spec::ModelSpec& model,
                                                   bool trust_entrypoints) {
  // 1. Fields the grammar does not know; leaves of unknown kinds pass here.
  if (auto r = spec::walk_obs(env_tags.observation, NodePath::root(), false); !r) return Failure(r.error());
  if (auto r = spec::reject_action(env_tags.action.components); !r) return Failure(r.error());
  if (auto r = spec::walk_input(model.input, NodePath::root(), false); !r) return Failure(r.error());
  if (auto r = spec::reject_action(model.output.components); !r) return Failure(r.error());

  // 2-4. The tags tied to the spaces, then the role maps.
  auto joined = join(env_tags, observation, action);
  if (!joined) return Failure(to_string(joined.error()));
  auto maps = role_maps(*joined);
  if (!maps) return Failure(std::move(maps.error()));
  const UnknownRoles unknown = unknown_roles(joined->unknown);

  // 5-6. Every model input, in leaf order.
  const std::vector<PlacedLeaf> leaves = collect_leaves(model.input);
  // Starts from a copy of the join's advisories; the state planner and the action planner append
  // to the same list. Notes about unused features and ineffective settings go to `dropped`
  // instead.
  std::vector<Advisory> advisories = joined->advisories;
  std::vector<ObsPlan> plans;
  plans.reserve(leaves.size());
  for (const auto& placed : leaves) {
    auto plan = plan_leaf(placed, *maps, unknown, trust_entrypoints, advisories);
    if (!plan) return Failure(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }

  // 7. Environment features no input can use.
  std::vector<Advisory> dropped;
  // An unknown env feature is only noted here, because an input that could not do without it has
  // already ended the call in the loop above.
  for (const auto& u : joined->unknown)
    dropped.push_back(Advisory::info(fmt::format("env feature {} (role {}): unrecognized kind {}; ignored (no model input requires it)",
                                                 quoted_path(u.path), quoted(u.role.value_or("<none>")), quoted(u.kind))));

  // 8. The action plan.
  auto action_plan = plan_action(model.output, joined->action, advisories);
  if (!action_plan) return Failure(std::move(action_plan.error()));

  // 9. Roles the model names that match nothing and are not marked as such.
  for (const auto& role : missing_roles(leaves, *maps, model.output, joined->action))
    if (!roles::role_def(role) && !roles::in_escape_namespace(role))
      dropped.push_back(Advisory::info(fmt::format(
          "model declares ad-hoc role {} that this env does not: an ad-hoc role matches only on the exact string, so "
          "it resolves to a fill here -- use a registered role, or the {} namespace to mark it intentionally "
          "non-standard",
          quoted(role), quoted("x/"))));

  // 10-12.
  plan_notes(plans, *action_plan, dropped);
  // Both lists must be complete before sorting, since a note added later would fall outside the
  // order.
  sort_by_message(dropped);
  sort_by_message(advisories);
  // Has to be built before the next statement moves `plans` away.
  std::vector<StackedPlacement> stacked = stacked_placements(plans);
  return ResolvedAdapter(std::move(plans), std::move(*action_plan), std::move(stacked), std::move(dropped),
                         std::move(advisories));
}

}  // namespace korvex_adapters::resolver
