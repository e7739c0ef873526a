/*
 * Splits a custom leaf's entries into the required transform name and free parameters, which are
 * stored unchecked under their own keys.
 */
#include "korvex_adapters/spec/custom_leaf.hpp"

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {

Read<Custom> read_custom(const korvex_base::json::Object& entries) {
  Custom custom;
  bool has_transform = false;
  for (const korvex_base::json::Member& m : entries) {
    if (m.key != "transform") {
      custom.parameters.insert_or_assign(m.key, m.value);
      continue;
    }
    auto t = internal::de_string(m.value);
    if (!t) return tl::unexpected(std::move(t.error()));
    custom.transform = std::move(*t);
    // Presence is tracked apart from the text, so the missing-field error depends on the key
    // alone.
    has_transform = true;
  }
  if (!has_transform) return tl::unexpected(korvex_base::json::missing_field("transform"));
  return custom;
}

}  // namespace korvex_adapters::spec
