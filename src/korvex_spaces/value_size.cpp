// Payload size of space values.
#include "korvex_spaces/value_size.hpp"

namespace korvex_spaces {

// Recurses through containers, so only leaf payloads count: a Dict holding Discrete(3) and
// Text("xy") gives 8 + 2 = 10, and an empty container gives 0.
std::uint64_t space_value_size(const SpaceValue& value) {
  switch (value.kind()) {
    case SpaceValue::Kind::Tensor: return value.as_tensor()->nbytes();
    case SpaceValue::Kind::Discrete: return 8;
    case SpaceValue::Kind::MultiBinary: return value.as_multi_binary()->size();
    // The count is widened first so the multiplication runs in 64 bits.
    case SpaceValue::Kind::MultiDiscrete: return 8 * static_cast<std::uint64_t>(value.as_multi_discrete()->size());
    case SpaceValue::Kind::Text: return value.as_text()->size();
    case SpaceValue::Kind::Dict: {
      std::uint64_t total = 0;
      for (const auto& [key, entry] : *value.as_dict()) total += space_value_size(entry);
      return total;
    }
    case SpaceValue::Kind::Tuple: {
      std::uint64_t total = 0;
      for (const auto& item : *value.as_tuple()) total += space_value_size(item);
      return total;
    }
  }
  // Reached only if the kind matches none of the cases above.
  return 0;
}

}  // namespace korvex_spaces
