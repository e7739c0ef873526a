/*
 * Reads an action layout from JSON in two stages, attaching to each failure the path it belongs
 * to. read_action_wire takes either an object or a two-element array and lets read_actuator read
 * the components one by one; Action::try_from then checks the rules that span several fields or
 * several actuators. read_action runs the two in that order. The readers share one Reader that
 * moves forward through the text, so each value must be consumed whole before the next is read.
 */
#include "korvex_adapters/spec/action.hpp"

#include <array>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/forms.hpp"
#include "korvex_base/json/record.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using json::Reader;
using json::Token;

// Passed to the unknown-field error only. The loop in read_action_wire compares keys on its own,
// so a new key has to be added in both places.
constexpr std::array<std::string_view, 2> kActionWireFields{"components", "clip"};

tl::unexpected<ReadError> fail(json::Error e, const NodePath& path) {
  return tl::unexpected(ReadError{std::move(e), path});
}

tl::expected<std::vector<Actuator>, ReadError> read_components(Reader& r, const NodePath& at) {
  auto token = r.peek();
  if (!token) return fail(token.error(), at);
  if (*token != Token::Array) return fail(json::invalid_type_error(r, "a sequence"), at);
  if (auto ok = r.begin_array(); !ok) return fail(ok.error(), at);
  std::vector<Actuator> out;
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return fail(more.error(), at);
    if (!*more) break;
    auto a = read_actuator(r, at.push_index(i));
    // read_actuator has already paired its error with a path, so it is passed on as it is;
    // wrapping it in fail would lose the more exact path.
    if (!a) return tl::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

tl::expected<std::optional<Range>, ReadError> read_clip(Reader& r, const NodePath& at) {
  auto v = r.read_value();
  if (!v) return fail(v.error(), at);
  auto range = de_opt_range(*v);
  if (!range) return fail(r.error_here(std::move(range.error())), at);
  return *range;
}

// Optional members count as soon as they hold a value, flags only when true: "scale": 0 counts as
// an option, "invert": false does not. Neither dim, fill nor extras is looked at.
bool sets_any_option(const Actuator& a) {
  return a.encoding || a.range || a.scale || a.invert || a.threshold || a.binary || a.clip || a.optional || a.frame ||
         a.reference;
}

}  // namespace

tl::expected<Action, std::string> Action::try_from(ActionWire wire) {
  // The views point into the role strings of wire.components, so that vector must not be changed
  // or moved before the loop is done.
  std::set<std::string_view> roles;
  for (const Actuator& a : wire.components) {
    if (!std::isfinite(a.fill))
      return tl::unexpected(fmt::format("actuator {} fill must be finite", internal::optional_role_text(a.role)));
    if (!a.role) {
      if (sets_any_option(a))
        return tl::unexpected(std::string(
            "a role-less (opaque) actuator carries only dim and fill; drop "
            "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an opaque actuator is "
            "already always filled)"));
      // Role-less actuators may occur many times and may carry any finite fill, so the two checks
      // below do not concern them.
      continue;
    }
    if (!roles.insert(*a.role).second)
      return tl::unexpected(
          fmt::format("an action layout declares role {} more than once", korvex_base::quoted(*a.role)));
    // A written fill of 0 looks the same as an absent one and passes. A fill of 0.5 on a roled
    // actuator passes only with optional set.
    if (a.fill != 0.0 && !a.optional)
      return tl::unexpected(fmt::format(
          "actuator {}: fill applies only to a role-less (opaque) or optional actuator; a roled, non-optional "
          "actuator takes its values from the model",
          korvex_base::quoted(*a.role)));
  }
  // Action declares clip before components, the reverse of ActionWire, and this initialisation
  // goes by position.
  return Action{wire.clip, std::move(wire.components)};
}

tl::expected<ActionWire, ReadError> read_action_wire(Reader& r, const NodePath& at) {
  auto token = r.peek();
  if (!token) return fail(token.error(), at);
  ActionWire wire;
  if (*token == Token::Array) {
    if (auto ok = r.begin_array(); !ok) return fail(ok.error(), at);
    const std::string expected = json::struct_with_elements("ActionWire", 2);
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error(), at);
      // The array form needs both elements: one holding just the components fails here with length
      // 1, while the object form may leave out clip.
      if (!*more) return fail(r.error_here(json::invalid_length(i, expected)), at);
      if (i == 0) {
        auto c = read_components(r, at.push_index(0));
        if (!c) return tl::unexpected(std::move(c.error()));
        wire.components = std::move(*c);
      } else {
        auto c = read_clip(r, at.push_index(1));
        if (!c) return tl::unexpected(std::move(c.error()));
        wire.clip = *c;
      }
    }
    // This further call has to find the end of the array; a third element is refused.
    auto more = r.next_element();
    if (!more) return fail(more.error(), at);
    if (*more) return fail(r.error_here("trailing characters"), at);
    return wire;
  }
  if (*token != Token::Object) return fail(json::invalid_type_error(r, "struct ActionWire"), at);
  if (auto ok = r.begin_object(); !ok) return fail(ok.error(), at);
  bool seen_components = false;
  bool seen_clip = false;
  while (true) {
    auto key = r.next_key();
    if (!key) return fail(key.error(), at);
    if (!*key) break;
    const std::string& k = **key;
    if (k == "components") {
      if (seen_components) return fail(r.error_here(json::duplicate_field(k)), at);
      seen_components = true;
      auto c = read_components(r, at.push_key(k));
      if (!c) return tl::unexpected(std::move(c.error()));
      wire.components = std::move(*c);
    } else if (k == "clip") {
      if (seen_clip) return fail(r.error_here(json::duplicate_field(k)), at);
      seen_clip = true;
      auto c = read_clip(r, at.push_key(k));
      if (!c) return tl::unexpected(std::move(c.error()));
      wire.clip = *c;
    } else {
      // Unknown keys are an error at this level, whereas read_actuator keeps them in extras.
      return fail(r.error_here(json::unknown_field(k, kActionWireFields)), at);
    }
  }
  if (!seen_components) return fail(r.error_here(json::missing_field("components")), at);
  return wire;
}

tl::expected<Action, ReadError> read_action(Reader& r, const NodePath& at) {
  auto wire = read_action_wire(r, at);
  if (!wire) return tl::unexpected(std::move(wire.error()));
  auto action = Action::try_from(std::move(*wire));
  if (!action) return fail(r.error_here(std::move(action.error())), at);
  return std::move(*action);
}

}  // namespace korvex_adapters::spec
