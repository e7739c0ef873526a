/*
 * Names the kind of a space value, maps it to its space type, and renders the value as readable
 * text. The lookup tables depend on the variant's alternative order, since a kind is just the
 * variant index. The text form comes from one recursive writer that appends to a single string, so
 * nested Dict and Tuple values build no intermediate strings for their children.
 */
#include "korvex_spaces/value.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_base/text.hpp"

namespace korvex_spaces {

SpaceType SpaceValue::space_type() const {
  // Indexed by the variant's position, so its order must follow the alternatives of Value;
  // reordering one without the other silently gives wrong types.
  static constexpr std::array<SpaceType, 7> kTypes{SpaceType::Box,           SpaceType::Discrete, SpaceType::MultiBinary,
                                                   SpaceType::MultiDiscrete, SpaceType::Text,     SpaceType::Dict,
                                                   SpaceType::Tuple};
  return kTypes[value.index()];
}

std::string_view debug_name(SpaceValue::Kind k) {
  static constexpr std::array<std::string_view, 7> kNames{"Tensor", "Discrete", "MultiBinary", "MultiDiscrete",
                                                          "Text",   "Dict",     "Tuple"};
  auto i = static_cast<std::size_t>(k);
  // A Kind cast from a number outside the enum gives "?" instead of reading past the table.
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

namespace {

// The accessors are dereferenced without a null check because each case has already established
// which alternative is held.
void append_debug(std::string& out, const SpaceValue& v) {
  switch (v.kind()) {
    case SpaceValue::Kind::Tensor: {
      const Tensor& t = *v.as_tensor();
      fmt::format_to(std::back_inserter(out), "Tensor({}[{}])", debug_name(t.dtype()), fmt::join(t.shape(), ", "));
      return;
    }
    case SpaceValue::Kind::Discrete:
      fmt::format_to(std::back_inserter(out), "Discrete({})", *v.as_discrete());
      return;
    case SpaceValue::Kind::MultiBinary:
      fmt::format_to(std::back_inserter(out), "MultiBinary([{}])", fmt::join(*v.as_multi_binary(), ", "));
      return;
    case SpaceValue::Kind::MultiDiscrete:
      fmt::format_to(std::back_inserter(out), "MultiDiscrete([{}])", fmt::join(*v.as_multi_discrete(), ", "));
      return;
    case SpaceValue::Kind::Text:
      out += "Text(";
      out += korvex_base::quoted(*v.as_text());
      out += ')';
      return;
    case SpaceValue::Kind::Dict: {
      out += "Dict {";
      bool first = true;
      for (const auto& [key, item] : *v.as_dict()) {
        out += first ? " " : ", ";
        first = false;
        out += korvex_base::quoted(key);
        out += ": ";
        append_debug(out, item);
      }
      // An entry leaves a space before the brace, while an empty Dict closes at once as "Dict {}".
      out += first ? "}" : " }";
      return;
    }
    case SpaceValue::Kind::Tuple: {
      out += "Tuple(";
      bool first = true;
      for (const auto& item : *v.as_tuple()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ')';
      return;
    }
  }
}

}  // namespace

std::string debug_string(const SpaceValue& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace korvex_spaces
