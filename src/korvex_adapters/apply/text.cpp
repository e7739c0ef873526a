/*
 * Resolves a text plan to a string taken from the observation or the plan's fill, then wraps it as
 * a bare text value or a one-item list.
 */
#include "korvex_base/text.hpp"
#include "korvex_adapters/apply/text.hpp"

#include <fmt/format.h>

namespace korvex_adapters::apply {

using korvex_base::escaped_in_place;

tl::expected<std::optional<Value>, std::string> apply_text(const TextPlan& plan, const ObsMap& observation) {
  std::optional<std::string> text;
  if (plan.source) {
    // A lookup failure means the observation lacks the entry: the fill stands in.
    if (auto found = resolve_in_obs(observation, *plan.source)) {
      const auto* s = (*found)->as_text();
      if (s == nullptr)
        return tl::unexpected(fmt::format("text input '{}' resolved to '{}', but {} is not a string",
                                          escaped_in_place(to_string(plan.path)),
                                          escaped_in_place(to_string(*plan.source)), debug_string(**found)));
      text = *s;
    }
  }
  // Reached with no text when the plan has no source or the lookup failed. An empty string found
  // in the observation counts as text, so it is kept and the fill is not used.
  if (!text) text = plan.fill;
  if (!text) return std::optional<Value>{};
  if (plan.container == spec::TextContainer::List) {
    ValueList items;
    items.push_back(Value::text(std::move(*text)));
    return std::optional<Value>{Value::list(std::move(items))};
  }
  return std::optional<Value>{Value::text(std::move(*text))};
}

}  // namespace korvex_adapters::apply
