/*
 * Walks the observation tags and the observation space side by side, appending a feature for each
 * tagged leaf that fits, then divides the action space's width among the actuators in order. Both
 * halves share the same helpers for role widths and for completing ranges, and both stop at the
 * first misfit. Notes are added last, from the finished features and actuators, and do not make
 * the join fail. The remaining functions look up roles of unknown leaves and turn a JoinError into
 * text.
 */
#include "korvex_adapters/join.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/roles/registry.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters {

using korvex_base::quoted;
using JoinResult = tl::expected<void, JoinError>;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Takes any JoinError alternative. Returning tl::unexpected rather than a full result lets the
// same call serve functions whose success types differ.
tl::unexpected<JoinError> fail(auto variant) { return tl::unexpected(JoinError{std::move(variant)}); }

bool numeric(ViewKind k) {
  return k == ViewKind::Box || k == ViewKind::Discrete || k == ViewKind::MultiBinary || k == ViewKind::MultiDiscrete;
}

std::string space_of(const SpaceView& view) { return describe_space(view.shape.size(), view.kind); }

// One value for every element of [s, e): a single-value list, or a list
// whose elements there all equal the first (NaN never equals).
std::optional<double> uniform_over(const std::optional<std::vector<double>>& list, std::uint64_t s, std::uint64_t e) {
  if (!list) return std::nullopt;
  // A single value stands for all elements, so it is returned without looking at s and e.
  if (list->size() == 1) return list->front();
  // An empty span or a list that ends before e gives no value, which also keeps the indexing below
  // in range.
  if (e <= s || list->size() < e) return std::nullopt;
  // The loop starts at s, not s + 1, so the first element is compared with itself and a NaN there
  // is refused. With [0, 0, -1], the span [0, 2) gives 0 and [0, 3) gives nothing.
  const double first = (*list)[s];
  for (std::uint64_t i = s; i < e; ++i)
    if (!((*list)[i] == first)) return std::nullopt;
  return first;
}

// Both ends must be uniform and finite. A low of 0 with an infinite high gives no bounds at all,
// not half a range.
std::optional<spec::Range> finite_bounds(const SpaceView& view, std::uint64_t s, std::uint64_t e) {
  auto lo = uniform_over(view.low, s, e);
  auto hi = uniform_over(view.high, s, e);
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) return std::nullopt;
  return spec::Range{*lo, *hi};
}

// The tolerance is relative with a floor: 1e-6 for values up to 1 in size, 1e-3 around 1000. A
// bound that went through 32-bit floats, such as 0.10000000149 for 0.1, still agrees.
bool agrees(double bound, double declared) {
  return std::fabs(bound - declared) <= 1e-6 * std::max({std::fabs(bound), std::fabs(declared), 1.0});
}

// A declared range must agree with finite uniform bounds; an undeclared one
// is taken from them.
tl::expected<std::optional<spec::Range>, JoinError> complete_range(const std::optional<spec::Range>& declared,
                                                                     const SpaceView& view, std::uint64_t s,
                                                                     std::uint64_t e, const std::string& label) {
  auto bounds = finite_bounds(view, s, e);
  // Without usable bounds the declared range passes through unchecked, and an undeclared one stays
  // empty. An empty range is therefore a success, not an error.
  if (!bounds) return declared;
  if (declared) {
    // On agreement the declared numbers are kept, not the space's slightly different ones.
    if (agrees(bounds->min, declared->min) && agrees(bounds->max, declared->max)) return declared;
    return fail(JoinError::RangeMismatch{label, *declared, *bounds});
  }
  // An inverted range would only surface later as a nonsense remap.
  if (bounds->min > bounds->max) return fail(JoinError::InvertedBounds{label, *bounds});
  // Equal ends get this far and give a range of zero width.
  return std::optional<spec::Range>(*bounds);
}

// Measures the first encoding in the set that is known. Without a set, or with no known entry in
// it, there is no width to compare and the state passes.
JoinResult check_state_encoding(const std::optional<spec::AcceptSet<spec::RotationEncoding>>& set,
                                std::uint32_t width, const std::string& path) {
  if (!set) return {};
  auto e = set->first_known();
  if (!e) return {};
  const auto n = static_cast<std::uint32_t>(spec::width(*e));
  if (n != width) return fail(JoinError::StateEncodingWidth{path, std::string(spec::wire_name(*e)), n, width});
  return {};
}

// Sizes that do not fit the 32-bit fields become 0: -1 and 4294967296 both do, while 4294967295 is
// kept. add_notes relies on this when it skips a dimension below 1.
std::uint32_t dim_of(std::int64_t d) {
  return d < 0 || static_cast<std::uint64_t>(d) > kU32Max ? 0 : static_cast<std::uint32_t>(d);
}

// Appends to the caller's EnvFeatures as it goes, so after an error that object holds the leaves
// visited before it; join then drops it. The reference must outlive the walk.
struct ObsWalk {
  EnvFeatures& out;

  JoinResult walk(const spec::ObsNode& node, const NodePath& path, const SpaceView& view) {
    if (const auto* dict = node.dict()) {
      if (view.kind != ViewKind::Dict) return fail(JoinError::KindMismatch{to_string(path), "a Dict space", space_of(view)});
      for (const auto& child : *dict) {
        NodePath sub = path.push_key(child.key);
        // Children are matched by key, so tags and space may list them in different orders. Space
        // keys that no tag names are not looked at: tagging just "b" of a space with keys a and b
        // passes, with index 1.
        auto it = std::find(view.keys.begin(), view.keys.end(), child.key);
        const auto index = static_cast<std::size_t>(it - view.keys.begin());
        // The keys and children are separate lists, so a key found beyond the end of the children
        // is also treated as unresolved.
        if (it == view.keys.end() || index >= view.children.size())
          return fail(JoinError::UnresolvedKey{to_string(sub)});
        if (auto r = walk(child.node, sub, view.children[index]); !r) return r;
      }
      return {};
    }
    if (const auto* tuple = node.tuple()) {
      if (view.kind != ViewKind::Tuple) return fail(JoinError::KindMismatch{to_string(path), "a Tuple space", space_of(view)});
      // Tuple items pair up by position, so unlike a Dict the two sides must have the same length.
      if (tuple->size() != view.children.size())
        return fail(JoinError::TupleArity{to_string(path), tuple->size(), view.children.size()});
      for (std::size_t i = 0; i < tuple->size(); ++i)
        if (auto r = walk((*tuple)[i], path.push_index(i), view.children[i]); !r) return r;
      return {};
    }
    // A node that is neither dict nor tuple is a leaf, hence the unchecked dereference. The visit
    // picks one of the leaf overloads below by tag type, and a new tag type needs an overload of
    // its own.
    return std::visit([&](const auto& leaf) { return this->leaf(leaf, path, view); }, *node.leaf());
  }

  // An unknown kind is recorded, not refused, and its space is not examined. It matters later if a
  // model input needs its role; see reject_referenced_unknown.
  JoinResult leaf(const spec::UnknownObsLeaf& leaf, const NodePath& path, const SpaceView&) {
    out.unknown.push_back(UnknownFeature{path, leaf.kind, leaf.role});
    return {};
  }

  JoinResult leaf(const spec::ImageTag& tag, const NodePath& path, const SpaceView& view) {
    // The rank test must come first, because the three shape entries are read by index below.
    if (view.kind != ViewKind::Box || view.shape.size() != 3)
      return fail(JoinError::KindMismatch{to_string(path), "an image (3-D Box)", space_of(view)});
    ImageFeature f;
    // Missing bounds are no error for an image; the field just stays empty.
    f.bounds = finite_bounds(view, 0, view_width(view));
    f.path = path;
    f.role = tag.role;
    const std::uint32_t a = dim_of(view.shape[0]), b = dim_of(view.shape[1]), c = dim_of(view.shape[2]);
    // The layout decides which entry is which: [480, 640, 3] is height 480, width 640, 3 channels
    // under Hwc, but 480 channels, height 640 and width 3 otherwise.
    if (tag.layout == spec::ImageLayout::Hwc) {
      f.height = a, f.width = b, f.channels = c;
    } else {
      f.channels = a, f.height = b, f.width = c;
    }
    f.layout = tag.layout;
    f.upside_down = tag.upside_down;
    out.features.emplace_back(std::move(f));
    return {};
  }

  JoinResult leaf(const spec::StateTag& tag, const NodePath& path, const SpaceView& view) {
    if (!numeric(view.kind)) return fail(JoinError::KindMismatch{to_string(path), "a numeric state", space_of(view)});
    const std::uint32_t w = view_width(view);
    // The encoding is checked before the role's own width, so if both disagree with the space the
    // encoding error is the one reported.
    if (auto r = check_state_encoding(tag.encoding, w, to_string(path)); !r) return r;
    if (auto r = check_role_dim_law(tag.role, w, to_string(path)); !r) return r;
    auto range = complete_range(tag.range, view, 0, w, to_string(path));
    if (!range) return tl::unexpected(std::move(range.error()));
    // The empty offset marks a feature that covers the whole leaf, in contrast to the fields of a
    // split layout.
    out.features.emplace_back(StateFeature{*range, path, tag.role, tag.encoding, tag.frame, std::nullopt, w});
    return {};
  }

  JoinResult leaf(const spec::SplitLayout& split, const NodePath& path, const SpaceView& view) {
    const std::string label = to_string(path);
    if (!numeric(view.kind)) return fail(JoinError::KindMismatch{label, "a numeric state", space_of(view)});
    const std::uint32_t w = view_width(view);
    std::uint32_t sum = 0;
    // Without the overflow test the sum could wrap and match by accident: dims of 4294967295 and 2
    // would add up to 1 and fit a state of width 1.
    for (const auto& field : split.fields)
      if (__builtin_add_overflow(sum, field.dim, &sum)) return fail(JoinError::SplitOverflow{label});
    if (sum != w) return fail(JoinError::SplitWidth{label, sum, w});
    // Tracks roles within this one layout; the same role on another leaf is not noticed here.
    std::set<std::string> seen;
    std::uint32_t offset = 0;
    for (const auto& field : split.fields) {
      const std::uint32_t at = offset;
      // The offset moves on before role-less fields are skipped, so they still take up their
      // place. With a role-less field of 3 followed by a roled one of 4, the second covers
      // elements [3, 7).
      offset += field.dim;
      if (!field.role) continue;
      if (auto r = check_state_encoding(field.encoding, field.dim, label); !r) return r;
      if (auto r = check_role_dim_law(*field.role, field.dim, label); !r) return r;
      if (!seen.insert(*field.role).second) return fail(JoinError::SplitDuplicateRole{label, *field.role});
      // The range is completed from this field's own slice of the bounds, so fields with different
      // limits can each get one even when the whole vector has no uniform bounds.
      auto range = complete_range(field.range, view, at, std::uint64_t{at} + field.dim, label);
      if (!range) return tl::unexpected(std::move(range.error()));
      out.features.emplace_back(StateFeature{*range, path, *field.role, field.encoding, field.frame, at, field.dim});
    }
    return {};
  }

  JoinResult leaf(const spec::TextTag& tag, const NodePath& path, const SpaceView& view) {
    if (view.kind != ViewKind::Text) return fail(JoinError::KindMismatch{to_string(path), "a text space", space_of(view)});
    out.features.emplace_back(TextFeature{path, tag.role});
    return {};
  }
};

// Checks the whole layout's width first, then each actuator that has a role. The output must start
// empty, since components are appended to it.
JoinResult join_action(const spec::Action& tags, const SpaceView& view, spec::Action& out) {
  if (view.kind != ViewKind::Box) return fail(JoinError::ActionNotBox{space_of(view)});
  const std::uint32_t width = view_width(view);
  std::uint32_t sum = 0;
  // As in a split layout, a wrapped sum could pass for the real width, so overflow is an error of
  // its own.
  for (const auto& a : tags.components)
    if (__builtin_add_overflow(sum, a.dim, &sum)) return fail(JoinError::ActionOverflow{});
  if (sum != width) return fail(JoinError::ActionWidth{sum, width});
  out.clip = tags.clip;
  out.components.reserve(tags.components.size());
  std::uint32_t offset = 0;
  for (const auto& a : tags.components) {
    // The tags are const, so the completed range goes into a copy.
    spec::Actuator copy = a;
    const std::uint32_t at = offset;
    offset += a.dim;
    if (a.role) {
      // An encoding that is not a rotation has no width to compare here and is passed over.
      if (auto e = spec::rotation_of(a.encoding)) {
        const auto n = static_cast<std::uint32_t>(spec::width(*e));
        if (n != a.dim)
          return fail(JoinError::ActuatorEncodingWidth{*a.role, std::string(spec::wire_name(*e)), n, a.dim});
      }
      if (auto r = check_role_dim_law(*a.role, a.dim, *a.role); !r) return r;
      // The role serves as the label in range errors, as an actuator has no path.
      auto range = complete_range(a.range, view, at, std::uint64_t{at} + a.dim, *a.role);
      if (!range) return tl::unexpected(std::move(range.error()));
      copy.range = *range;
    }
    // Role-less actuators are kept too, unchecked and unchanged, so the components still add up to
    // the full action width and later ones keep their offsets.
    out.components.push_back(std::move(copy));
  }
  return {};
}

std::string_view other_layout(spec::ImageLayout l) { return l == spec::ImageLayout::Hwc ? "chw" : "hwc"; }

// Must run after both halves of the join, as it reads the features and the completed action.
// Layout hints come before registry notes.
void add_notes(EnvFeatures& out) {
  for (const auto& f : out.features) {
    const auto* image = std::get_if<ImageFeature>(&f);
    if (!image || image->channels <= 4) continue;
    // Picks the dimension that would hold the channels under the other layout: the first for Hwc,
    // the last otherwise. A shape of [3, 224, 224] declared Hwc reads as height 3 with 224
    // channels, so the note suggests chw.
    const std::uint32_t small = image->layout == spec::ImageLayout::Hwc ? image->height : image->width;
    // Values from 1 to 4 are plausible channel counts; 0 means the shape gave no usable size, so
    // nothing is suggested.
    if (small < 1 || small > 4) continue;
    const std::string_view other = other_layout(image->layout);
    out.advisories.push_back(Advisory::info(fmt::format(
        "image {}: shape implies {} channels under layout={}; this looks like {} \u2014 declare layout=\"{}\" if so",
        quoted(image->role), image->channels, spec::wire_name(image->layout), other, other)));
  }
  // A role in the escape namespace is deliberately outside the registry and gets no note.
  auto registry_note = [&](const std::string& role) {
    if (roles::in_escape_namespace(role) || roles::role_def(role)) return;
    out.advisories.push_back(Advisory::info(fmt::format(
        "role {} is not in the role registry; it resolves only when the env and model agree on its exact string. "
        "Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no model "
        "reads -- use a role-less (opaque) actuator",
        quoted(role))));
  };
  // The generic visit relies on every EnvFeature alternative having a role member. Unknown leaves
  // are listed elsewhere and get no registry note.
  for (const auto& f : out.features) std::visit([&](const auto& feature) { registry_note(feature.role); }, f);
  for (const auto& a : out.action.components)
    if (a.role) registry_note(*a.role);
}

}  // namespace

UnknownRoles unknown_roles(const std::vector<UnknownFeature>& unknown) {
  UnknownRoles out;
  for (const auto& u : unknown)
    if (u.role) out.insert_or_assign(*u.role, u.kind);
  return out;
}

tl::expected<void, JoinError> check_role_dim_law(const std::string& role, std::uint32_t width,
                                                 const std::string& label) {
  // Unregistered roles and roles without a fixed width pass at any width. A role fixed at 3 on a
  // field of width 4 fails, and the label just tells the message where that was.
  const roles::RoleDef* def = roles::role_def(role);
  if (!def || def->dim_rule.kind != roles::DimRule::Kind::Fixed || def->dim_rule.n == width) return {};
  return fail(JoinError::RoleDimLaw{label, role, def->dim_rule.n, width});
}

tl::expected<void, std::string> reject_referenced_unknown(const std::string& role, const NodePath& path,
                                                          const UnknownRoles& unknown) {
  // Looks in the unknown roles alone and does not see whether a known feature also provides the
  // role, so a caller has to settle that first.
  auto it = unknown.find(role);
  if (it == unknown.end()) return {};
  return tl::unexpected(fmt::format(
      "model input {} needs role {} but the env declares it as unrecognized observation kind {}; upgrade the runtime",
      quoted_path(path), quoted(role), quoted(it->second)));
}

tl::expected<EnvFeatures, JoinError> join(const spec::EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action) {
  // Filled by the two steps below and returned once both succeed; on an error it is discarded with
  // whatever was gathered.
  EnvFeatures out;
  ObsWalk walk{out};
  if (auto r = walk.walk(tags.observation, NodePath::root(), observation); !r) return tl::unexpected(r.error());
  if (auto r = join_action(tags.action, action, out.action); !r) return tl::unexpected(r.error());
  add_notes(out);
  return out;
}

std::string to_string(const JoinError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, JoinError::UnresolvedKey>) {
          return fmt::format("observation key {} does not resolve to a leaf of the observation space", quoted(v.path));
        } else if constexpr (std::is_same_v<V, JoinError::KindMismatch>) {
          return fmt::format("observation {} is tagged as {} but the space is {}", quoted(v.path), v.tagged, v.space);
        } else if constexpr (std::is_same_v<V, JoinError::TupleArity>) {
          return fmt::format("observation tuple at {} declares {} item(s) but the space has {}", quoted(v.path), v.declared,
                             v.actual);
        } else if constexpr (std::is_same_v<V, JoinError::StateEncodingWidth>) {
          return fmt::format("state {} declares encoding {} ({} dims) but the space width is {}", quoted(v.path), v.encoding,
                             v.n, v.width);
        } else if constexpr (std::is_same_v<V, JoinError::SplitWidth>) {
          return fmt::format("state layout for {} sums to {} dims but the space width is {}", quoted(v.path), v.sum, v.width);
        } else if constexpr (std::is_same_v<V, JoinError::SplitOverflow>) {
          return fmt::format("state layout for {} declares dims that overflow u32", quoted(v.path));
        } else if constexpr (std::is_same_v<V, JoinError::SplitDuplicateRole>) {
          return fmt::format("state layout for {} declares role {} more than once", quoted(v.path), quoted(v.role));
        } else if constexpr (std::is_same_v<V, JoinError::RangeMismatch>) {
          return fmt::format("{} tag range {} disagrees with the space's finite bounds {}", quoted(v.label),
                             pair_text(v.range), pair_text(v.bounds));
        } else if constexpr (std::is_same_v<V, JoinError::InvertedBounds>) {
          return fmt::format("{} takes its range from the space's finite bounds {}, but low is above high",
                             quoted(v.label), pair_text(v.bounds));
        } else if constexpr (std::is_same_v<V, JoinError::ActionNotBox>) {
          return fmt::format("the action space must be a flat Box but it is {}", v.space);
        } else if constexpr (std::is_same_v<V, JoinError::ActionWidth>) {
          return fmt::format("action component dims sum to {} but the action space width is {}", v.sum, v.width);
        } else if constexpr (std::is_same_v<V, JoinError::ActionOverflow>) {
          return "action component dims overflow u32";
        } else if constexpr (std::is_same_v<V, JoinError::ActuatorEncodingWidth>) {
          return fmt::format("action component {} declares encoding {} ({} dims) but its dim is {}", quoted(v.role),
                             v.encoding, v.n, v.dim);
        } else {
          // Reached by elimination for RoleDimLaw. A new alternative needs its own branch above,
          // or it lands here and compiles only if it has the same members.
          return fmt::format("{} declares role {}, which is {}-D by convention, but its width is {}", quoted(v.label),
                             quoted(v.role), v.n, v.width);
        }
      },
      e.kind);
}

}  // namespace korvex_adapters
