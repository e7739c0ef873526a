/*
 * Reads the role-carrying leaves of an observation tag from JSON object entries. One template
 * walks the entries, takes the role itself and hands every other key to a small reader supplied by
 * the leaf kind. That reader answers true for a key it consumed, false for one it does not know,
 * or an error that ends the read. Unknown keys are kept in the tag's extras instead of being
 * refused.
 */
#include "korvex_adapters/spec/tags.hpp"

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/record_reading.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using internal::assign;

// Reads the entries of a tag with a required role: `field` takes each
// entry other than the role and returns false for a key it does not know,
// which then goes to the tag's extras.
template <typename Tag, typename FieldReader>
Read<Tag> read_roled(const json::Object& entries, FieldReader field) {
  Tag tag;
  // Tracks the presence of the key, since an empty tag.role could not tell a missing role from an
  // empty one.
  bool has_role = false;
  for (const json::Member& m : entries) {
    // Starts true so that the role entry, which never reaches `field`, is not copied into the
    // extras as well.
    tl::expected<bool, std::string> known = true;
    if (m.key == "role") {
      has_role = true;
      if (auto ok = assign(internal::de_string(m.value), tag.role); !ok) return tl::unexpected(std::move(ok.error()));
    } else {
      known = field(m, tag);
    }
    if (!known) return tl::unexpected(std::move(known.error()));
    if (!*known) tag.extras.insert_or_assign(m.key, m.value);
  }
  // Checked after the loop, so a bad value under another key is reported ahead of a missing role.
  if (!has_role) return tl::unexpected(json::missing_field("role"));
  return tag;
}

// A successful read becomes true, meaning the key is consumed; a failed one keeps its message.
tl::expected<bool, std::string> read_known(tl::expected<void, std::string> read) {
  if (!read) return tl::unexpected(std::move(read.error()));
  return true;
}

}  // namespace

Read<std::optional<AcceptSet<RotationEncoding>>> de_env_encoding(const Value& v) {
  // Null is a successful read that yields an empty optional, distinct from the error returned
  // below.
  if (v.is_null()) return std::optional<AcceptSet<RotationEncoding>>{};
  auto set = AcceptSet<RotationEncoding>::read(v);
  if (!set) return tl::unexpected(std::move(set.error()));
  return std::optional<AcceptSet<RotationEncoding>>(std::move(*set));
}

Read<ImageTag> read_image_tag(const json::Object& entries) {
  return read_roled<ImageTag>(entries, [](const json::Member& m, ImageTag& tag) -> tl::expected<bool, std::string> {
    if (m.key == "layout") return read_known(assign(de_image_layout(m.value), tag.layout));
    if (m.key == "upside_down") return read_known(assign(internal::de_bool(m.value), tag.upside_down));
    return false;
  });
}

Read<StateTag> read_state_tag(const json::Object& entries) {
  return read_roled<StateTag>(entries, [](const json::Member& m, StateTag& tag) -> tl::expected<bool, std::string> {
    if (m.key == "encoding") return read_known(assign(de_env_encoding(m.value), tag.encoding));
    if (m.key == "range") return read_known(assign(de_opt_range(m.value), tag.range));
    if (m.key == "frame") return read_known(assign(internal::de_opt_string(m.value), tag.frame));
    return false;
  });
}

Read<TextTag> read_text_tag(const json::Object& entries) {
  return read_roled<TextTag>(entries, [](const json::Member&, TextTag&) -> tl::expected<bool, std::string> {
    return false;
  });
}

}  // namespace korvex_adapters::spec
