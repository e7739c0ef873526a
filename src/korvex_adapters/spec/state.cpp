/*
 * Reads the state input of a model spec: an ordered list of parts plus settings for the whole.
 * read_state passes each key to read_state_field, which sends the entries of "components" through
 * de_concat_part, so a part is fully checked before the next is read. ConcatPart::try_from holds
 * the rules within one part and State::try_from those across parts. Unknown keys go into extras at
 * both levels and are not errors.
 */
#include "korvex_adapters/spec/state.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/forms.hpp"
#include "korvex_adapters/spec/internal/record_reading.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using internal::assign;

Read<std::optional<std::uint32_t>> opt_count(const Value& v) { return de_opt<std::uint32_t>(v, de_count); }

// Stores one member into p and checks only its own type. Rules between keys wait for
// ConcatPart::try_from, because members may come in any order.
tl::expected<void, std::string> read_part_field(const json::Member& m, ConcatPartWire& p) {
  const std::string& k = m.key;
  const Value& v = m.value;
  if (k == "role") return assign(internal::de_opt_string(v), p.role);
  if (k == "encoding") {
    if (v.is_null()) return {};
    // The reader yields a plain encoding while the field is optional, so map wraps the value and
    // leaves an error untouched.
    return assign(de_state_encoding(v).map([](StateEncoding e) { return std::optional(std::move(e)); }), p.encoding);
  }
  if (k == "dim") return assign(opt_count(v), p.dim);
  if (k == "index") return assign(opt_count(v), p.index);
  if (k == "range") return assign(de_opt_range(v), p.range);
  if (k == "optional") return assign(internal::de_bool(v), p.optional);
  if (k == "fill") return assign(internal::de_f64(v), p.fill);
  if (k == "post_rotate") return assign(de_post_rotate(v), p.post_rotate);
  if (k == "scale") return assign(de_opt_number(v), p.scale);
  if (k == "offset") return assign(de_opt_number(v), p.offset);
  if (k == "frame") return assign(internal::de_opt_string(v), p.frame);
  p.extras.insert_or_assign(k, v);
  return {};
}

tl::expected<void, std::string> read_state_field(const json::Member& m, StateWire& s, bool& has_components) {
  const std::string& k = m.key;
  const Value& v = m.value;
  if (k == "components") {
    // Recorded apart from the list because an empty "components" and an absent one get different
    // messages.
    has_components = true;
    const auto* items = v.as_array();
    if (items == nullptr) return tl::unexpected(json::invalid_type(json::found_text(v), "a sequence"));
    s.components.reserve(items->size());
    for (const Value& item : *items) {
      auto part = de_concat_part(item);
      if (!part) return tl::unexpected(std::move(part.error()));
      s.components.push_back(std::move(*part));
    }
    return {};
  }
  if (k == "pad_to") return assign(opt_count(v), s.pad_to);
  if (k == "dtype") return assign(internal::de_string(v), s.dtype);
  if (k == "reshape") return assign(de_opt_dims(v), s.reshape);
  if (k == "container") {
    auto i = internal::de_unit_variant(v, kStateContainerNames);
    if (!i) return tl::unexpected(std::move(i.error()));
    // The index found in kStateContainerNames is used as the enumerator, as wire_name does in
    // reverse, so names and enumerators must stay in the same order.
    s.container = static_cast<StateContainer>(*i);
    return {};
  }
  s.extras.insert_or_assign(k, v);
  return {};
}

}  // namespace

std::string_view wire_name(StateContainer c) { return kStateContainerNames[static_cast<std::size_t>(c)]; }

std::string default_float32() { return "float32"; }

// Checks the rules common to all parts first, then splits by role: a constant part may carry only
// dim and fill, a roled part has limits on fill and post_rotate. The first broken rule is the one
// reported.
tl::expected<ConcatPart, std::string> ConcatPart::try_from(ConcatPartWire wire) {
  const std::string optional_role = internal::optional_role_text(wire.role);
  // Tests presence, not value, so an index of 0 also conflicts with dim.
  if (wire.dim && wire.index)
    return tl::unexpected(fmt::format(
        "state part {} sets both dim and index; index selects one element and dim truncates to the leading N -- "
        "set one, not both",
        optional_role));
  // Runs before fill is compared with 0, so a NaN is reported as not finite and not as a misplaced
  // fill.
  if (!std::isfinite(wire.fill)) return tl::unexpected(fmt::format("state part {} fill must be finite", optional_role));
  if (!wire.role) {
    // With no role there is no env value to take a length from: {"dim": 2, "fill": 1} is complete,
    // {"fill": 1} is not.
    if (!wire.dim) return tl::unexpected(std::string("a constant (role-less) state part needs dim to size itself"));
    if (wire.encoding || wire.index || wire.range || wire.optional || wire.post_rotate || wire.scale || wire.offset ||
        wire.frame)
      return tl::unexpected(std::string(
          "a constant (role-less) state part carries only dim and fill; drop "
          "encoding/index/range/optional/post_rotate/scale/offset/frame"));
  } else {
    const std::string role = korvex_base::quoted(*wire.role);
    // Only the value is looked at, so a written fill of 0 is accepted on a required part, while
    // 0.5 needs optional to be true.
    if (wire.fill != 0.0 && !wire.optional)
      return tl::unexpected(fmt::format(
          "state part {}: fill applies only to a constant (role-less) or optional part; a roled, non-optional part "
          "takes its values from the env",
          role));
    if (wire.post_rotate && !wire.encoding)
      return tl::unexpected(fmt::format("state part {}: post_rotate needs a rotation encoding", role));
    // Dereferencing encoding relies on the check just above, which has already refused post_rotate
    // without one.
    if (wire.post_rotate && std::holds_alternative<CustomEncoding>(*wire.encoding))
      return tl::unexpected(fmt::format(
          "state part {}: post_rotate cannot combine with a custom encoding; fold the rotation into the repack", role));
  }
  ConcatPart part;
  static_cast<ConcatPartWire&>(part) = std::move(wire);
  return part;
}

// Skips try_from: with only a role set and the other members at their defaults, there is no
// combination of keys to check.
ConcatPart ConcatPart::of_role(std::string role) {
  ConcatPart part;
  part.role = std::move(role);
  return part;
}

tl::expected<State, std::string> State::try_from(StateWire wire) {
  // Has to precede the next check, since none_of is true for an empty list and would blame
  // constant parts that do not exist.
  if (wire.components.empty()) return tl::unexpected(std::string("a state input needs at least one component"));
  // One roled part is enough; constants may stand beside it.
  if (std::none_of(wire.components.begin(), wire.components.end(), [](const ConcatPart& p) { return p.role; }))
    return tl::unexpected(std::string(
        "a state input of only constant parts reads nothing from the env; give it at least one roled part"));
  State state;
  static_cast<StateWire&>(state) = std::move(wire);
  return state;
}

Read<ConcatPart> de_concat_part(const Value& v) {
  // A bare string is shorthand for a part with just a role, so "gripper" reads like {"role":
  // "gripper"}.
  if (const auto* role = v.as_string()) return ConcatPart::of_role(*role);
  const auto* members = v.as_object();
  if (members == nullptr)
    return tl::unexpected(json::invalid_type(json::found_text(v), "a role name (string) or a state-part object"));
  ConcatPartWire wire;
  // Stops at the first member that fails, so the rules between keys see only fully read parts.
  for (const json::Member& m : *members)
    if (auto ok = read_part_field(m, wire); !ok) return tl::unexpected(std::move(ok.error()));
  return ConcatPart::try_from(std::move(wire));
}

Read<State> read_state(const json::Object& entries) {
  StateWire wire;
  bool has_components = false;
  for (const json::Member& m : entries)
    if (auto ok = read_state_field(m, wire, has_components); !ok) return tl::unexpected(std::move(ok.error()));
  // Needed before try_from, which sees only an empty list and could not tell a missing key from
  // [].
  if (!has_components) return tl::unexpected(json::missing_field("components"));
  return State::try_from(std::move(wire));
}

}  // namespace korvex_adapters::spec
