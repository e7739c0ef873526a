/*
 * Builds the shared text forms as plain strings with no trailing punctuation, so callers can drop
 * them into a longer message. The quoting itself is left to korvex_base::quoted, and the list
 * forms add brackets and separators around it.
 */
#include "korvex_adapters/fmt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_base/float_text.hpp"

namespace korvex_adapters {
namespace {

template <typename Text>
std::string quoted_list_of(std::span<const Text> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += korvex_base::quoted(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string quoted_path(const NodePath& path) { return korvex_base::quoted(to_string(path)); }

std::string quoted_list(std::span<const std::string> texts) { return quoted_list_of(texts); }
std::string quoted_list(std::span<const std::string_view> texts) { return quoted_list_of(texts); }

// None is left unquoted, which keeps a missing encoding distinct from an encoding's name.
std::string quoted_encoding(std::optional<spec::RotationEncoding> encoding) {
  if (!encoding) return "None";
  return korvex_base::quoted(spec::wire_name(*encoding));
}

std::string quoted_accept_set(const spec::AcceptSet<spec::RotationEncoding>* set) {
  if (!set) return "None";
  std::vector<std::string> names = set->wire_names();
  // One name drops the brackets: "a" rather than ["a"]. An empty list of names still goes through
  // quoted_list and gives [].
  if (names.size() == 1) return korvex_base::quoted(names.front());
  return quoted_list(names);
}

std::string int_list(std::span<const std::int32_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

std::string pair_text(const spec::Range& range) {
  return fmt::format("({}, {})", korvex_base::float_debug_text(range.min), korvex_base::float_debug_text(range.max));
}

}  // namespace korvex_adapters
