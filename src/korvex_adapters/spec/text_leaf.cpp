/*
 * Reads a text leaf in one pass over its entries, keeping unknown keys in the extras, and maps the
 * container enum to and from its wire name. The first bad value ends the read; a missing role is
 * reported only after the loop.
 */
#include "korvex_adapters/spec/text_leaf.hpp"

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/record_reading.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {

// The name table must keep the enumerators' order, here and for the cast in read_text: "list" at
// index 1 is TextContainer::List.
std::string_view wire_name(TextContainer c) { return kTextContainerNames[static_cast<std::size_t>(c)]; }

Read<Text> read_text(const korvex_base::json::Object& entries) {
  using internal::assign;
  Text text;
  bool has_role = false;
  for (const korvex_base::json::Member& m : entries) {
    tl::expected<void, std::string> ok;
    if (m.key == "role") {
      has_role = true;
      ok = assign(internal::de_string(m.value), text.role);
    } else if (m.key == "container") {
      ok = assign(internal::de_unit_variant(m.value, kTextContainerNames).map([](std::size_t i) {
        return static_cast<TextContainer>(i);
      }),
                  text.container);
    } else if (m.key == "fill") {
      ok = assign(internal::de_opt_string(m.value), text.fill);
    } else {
      text.extras.insert_or_assign(m.key, m.value);
    }
    if (!ok) return tl::unexpected(std::move(ok.error()));
  }
  if (!has_role) return tl::unexpected(korvex_base::json::missing_field("role"));
  return text;
}

}  // namespace korvex_adapters::spec
