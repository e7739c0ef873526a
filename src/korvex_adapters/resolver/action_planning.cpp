/*
 * Lays out the model's action vector first, giving each role an offset, then walks the
 * environment's actuators in order and emits one segment for each. A segment is either a slice of
 * the model vector paired by role or a constant fill. The pairing step checks encodings, widths,
 * clipping, thresholds and geometry before it fills the segment, so a failed check returns a
 * message and no plan. Notes already appended by then stay in the caller's list.
 */
#include "korvex_adapters/resolver/action_planning.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_adapters/resolver/geometry_check.hpp"
#include "korvex_adapters/roles/registry.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::resolver {

using korvex_base::quoted;

namespace {

// Where a role's slice starts in the model vector. The actuator pointer borrows from the model's
// component list, so a slot must not outlive the planning call.
struct ModelSlot {
  std::uint32_t offset = 0;
  const spec::Actuator* actuator = nullptr;
};

// Start and end stay 0 here, since no model output is read; the width comes from the environment
// actuator's dim.
ActionSegment fill_segment(const spec::Actuator& a) {
  ActionSegment s;
  s.fill = SegmentFill{a.dim, a.fill};
  s.role = a.role;
  return s;
}

tl::expected<ActionSegment, std::string> paired_segment(const std::string& r, const spec::Actuator& env,
                                                        const ModelSlot& slot, std::vector<Advisory>& notes) {
  const spec::Actuator& m = *slot.actuator;
  auto failure = [&](std::string_view what) { return tl::unexpected(fmt::format("action role {}: {}", quoted(r), what)); };

  // Only the model's dim is held to the role's fixed width here; the environment's dim is checked
  // against the model's or its encoding's width below.
  if (const roles::RoleDef* def = roles::role_def(r);
      def && def->dim_rule.kind == roles::DimRule::Kind::Fixed && m.dim != def->dim_rule.n)
    return failure(fmt::format("model declares {} dims but the role is {}-D by convention", m.dim, def->dim_rule.n));
  if (m.encoding)
    if (const auto* custom = std::get_if<spec::CustomEncoding>(&*m.encoding)) {
      if (!custom->to_base) return failure("an action custom encoding needs to_base");
      const auto base_width = spec::width(custom->base);
      if (base_width != m.dim)
        return failure(fmt::format("a custom encoding preserves its base width {} but the actuator declares dim {}",
                                   base_width, m.dim));
    }
  // After the first test both sides have a rotation encoding or neither does. Equal encodings, or
  // none on both sides, need equal dims. Different ones need each dim to match its own encoding's
  // width, and only that branch dereferences both, which is valid because two unequal optionals
  // that agree on having a value must both hold one.
  const auto me = spec::rotation_of(m.encoding);
  const auto ee = spec::rotation_of(env.encoding);
  if (me.has_value() != ee.has_value()) {
    return failure(fmt::format("cannot convert encoding {} to {}; both sides must declare a rotation encoding",
                               quoted_encoding(me), quoted_encoding(ee)));
  } else if (me == ee) {
    if (m.dim != env.dim) return failure(fmt::format("model outputs {} dims but the env expects {}", m.dim, env.dim));
  } else if (m.dim != spec::width(*me) || env.dim != spec::width(*ee)) {
    return failure(fmt::format("dims {}->{} do not match encodings {}->{}", m.dim, env.dim, quoted_encoding(me),
                               quoted_encoding(ee)));
  }
  if (m.clip) return failure("clip is an env-side clamp; declare it on the env actuator");
  // Either side can make the component binary, so a threshold on one side is accepted when only
  // the other side sets the flag.
  const bool binary = m.binary || env.binary;
  if ((m.threshold || env.threshold) && !binary)
    return failure("threshold requires a binary component (set binary=true)");

  ActionSegment s;
  if (env.clip) {
    if (!env.range) return failure("clip=true clamps to range, but no range is declared");
    s.clip = env.range;
  }
  auto frame = check_geometry(GeometryKind::Frame, r, env.frame, m.frame, notes);
  if (!frame) return tl::unexpected(std::move(frame.error()));
  auto reference = check_geometry(GeometryKind::Reference, r, env.reference, m.reference, notes);
  if (!reference) return tl::unexpected(std::move(reference.error()));

  // Ranges are stored as a pair or not at all. Equal ranges, or none on both sides, leave both
  // fields empty; if only one side declares a range, that one is set and the other stays empty.
  if (m.range != env.range) {
    s.model_range = m.range;
    s.env_range = env.range;
  }
  s.model_scale = m.scale;
  s.model_threshold = m.threshold;
  s.env_scale = env.scale;
  s.env_threshold = env.threshold;
  s.role = r;
  s.frame = std::move(*frame);
  s.reference = std::move(*reference);
  s.start = slot.offset;
  s.end = slot.offset + m.dim;  // within the model width, which was summed without overflow
  s.model_invert = m.invert;
  s.env_invert = env.invert;
  s.binary = binary;
  s.model_encoding = me;
  s.env_encoding = ee;
  return s;
}

}  // namespace

tl::expected<ActionPlan, std::string> plan_action(const spec::Action& model, const spec::Action& env,
                                                  std::vector<Advisory>& notes) {
  if (model.clip)
    return tl::unexpected(std::string("clip is an env-side actuator clamp; the model action declaration must leave it unset"));
  std::map<std::string, ModelSlot> slots;
  std::uint32_t offset = 0;
  for (const auto& m : model.components) {
    // Components without a role get no slot but still advance the offset: dims 3, 2 and 1 with the
    // middle one unnamed put the last slice at 5 to 6.
    if (m.role && !slots.emplace(*m.role, ModelSlot{offset, &m}).second)
      return tl::unexpected(fmt::format("duplicate model action role {}", quoted(*m.role)));
    // The running sum is also the end of the current slice, so checking it here keeps the end
    // computed for each paired segment within 32 bits.
    if (__builtin_add_overflow(offset, m.dim, &offset))
      return tl::unexpected(std::string("model action component dims overflow u32"));
  }

  ActionPlan plan;
  plan.clip = env.clip;
  plan.model_width = offset;
  plan.segments.reserve(env.components.size());
  std::set<std::string> seen;
  for (const auto& a : env.components) {
    if (!a.role) {
      plan.segments.push_back(fill_segment(a));
      continue;
    }
    const std::string& r = *a.role;
    // Tested before the slot lookup so that a repeated optional role is rejected even when the
    // model does not output it and both would be fills.
    if (!seen.insert(r).second) return tl::unexpected(fmt::format("duplicate env action role {}", quoted(r)));
    auto slot = slots.find(r);
    if (slot == slots.end()) {
      if (!a.optional)
        return tl::unexpected(
            fmt::format("env action needs role {} but the model only outputs {}", quoted(r), quoted_keys(slots)));
      // An optional role the model lacks keeps its name in the segment, unlike an actuator that
      // declared no role.
      plan.segments.push_back(fill_segment(a));
      continue;
    }
    auto segment = paired_segment(r, a, slot->second, notes);
    if (!segment) return tl::unexpected(std::move(segment.error()));
    plan.segments.push_back(std::move(*segment));
  }
  return plan;
}

}  // namespace korvex_adapters::resolver
