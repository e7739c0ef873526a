/*
 * Reduces the two JSON spellings of a preference list, one string or an array of strings, to one
 * ordered list of distinct texts, leaving the vocabulary lookup to AcceptSet::read.
 */
#include "korvex_adapters/spec/accept_set.hpp"

#include <algorithm>

#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec::detail {

tl::expected<std::vector<std::string>, std::string> accept_set_texts(const korvex_base::json::Value& v) {
  using korvex_base::json::found_text;
  using korvex_base::json::invalid_type;
  if (const auto* s = v.as_string()) return std::vector<std::string>{*s};
  const auto* items = v.as_array();
  if (items == nullptr)
    return tl::unexpected(invalid_type(found_text(v), "an encoding name or a non-empty list of encoding names"));
  std::vector<std::string> texts;
  for (const auto& item : *items) {
    const auto* s = item.as_string();
    if (s == nullptr) return tl::unexpected(invalid_type(found_text(item), "a string"));
    if (std::find(texts.begin(), texts.end(), *s) == texts.end()) texts.push_back(*s);
  }
  // Only an empty array leads here, since each item either returns an error or has its text in the
  // list.
  if (texts.empty()) return tl::unexpected(std::string("an encoding preference list must name at least one encoding"));
  return texts;
}

}  // namespace korvex_adapters::spec::detail
