/*
 * Turns a model's answer into actions the environment can take, in two independent stages.
 * split_chunk cuts a chunk into steps, calling itself through split_map for maps, so nested maps
 * split too. apply_actions then takes one step through the host's re-packing and the plan's
 * transform, and converts the numeric result by the kind of the action space. Failures come back
 * as messages.
 */
#include "korvex_adapters/stateful/chunks.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"

namespace korvex_adapters::stateful {

namespace {

using apply::Value;
using apply::ValueList;
using apply::ValueMap;
namespace ks = korvex_spaces;

using Steps = tl::expected<std::vector<Value>, std::string>;

// Splits each field on its own, then regroups the pieces by step: {a: [a0, a1], b: [b0, b1]}
// becomes {a: a0, b: b0} and {a: a1, b: b1}.
Steps split_map(ValueMap fields) {
  std::vector<std::pair<std::string, std::vector<Value>>> split;
  split.reserve(fields.size());
  for (auto& [key, field] : fields) {
    auto steps = split_chunk(std::move(field));
    if (!steps) return tl::unexpected(std::move(steps.error()));
    // The first field sets the horizon. A scalar field counts as one step and is not repeated, so
    // beside an 8-step tensor it is refused as 8 vs 1.
    if (!split.empty() && steps->size() != split.front().second.size())
      return tl::unexpected(fmt::format("action chunk fields disagree on horizon: {} vs {}",
                                        split.front().second.size(), steps->size()));
    split.emplace_back(key, std::move(*steps));
  }
  std::vector<Value> out;
  // A map without fields has no horizon and gives zero steps, not one empty step.
  if (split.empty()) return out;
  const std::size_t horizon = split.front().second.size();
  out.reserve(horizon);
  for (std::size_t i = 0; i < horizon; ++i) {
    ValueMap step;
    for (auto& [key, steps] : split) step.emplace(key, steps[i]);
    out.push_back(Value::map(std::move(step)));
  }
  return out;
}

// Whole and finite, else the kind's integer message; saturated to i64.
tl::expected<std::int64_t, std::string> whole(double v, const char* kind) {
  // The finite test covers infinity, which trunc returns unchanged and which would otherwise pass
  // as whole.
  if (!std::isfinite(v) || std::trunc(v) != v)
    return tl::unexpected(fmt::format("{} action must be an integer, got {}", kind, korvex_base::float_text(v)));
  // 2^63 is exactly representable; every double below it converts exactly.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Converting a double outside the int64 range is undefined, so the limits are handled before the
  // cast. The lower test is strict because -2^63 itself fits.
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

Steps split_chunk(Value chunk) {
  switch (chunk.kind()) {
    case Value::Kind::Tensor: {
      const auto& tensor = *chunk.as_tensor();
      // A tensor without axes has nothing to split along, so it leaves the switch and becomes a
      // single step.
      if (tensor.ndim() == 0) break;
      auto parts = tensor.unstack();
      if (!parts) return tl::unexpected(fmt::format("action chunk split failed: {}", ks::to_string(parts.error())));
      std::vector<Value> out;
      out.reserve(parts->size());
      for (auto& t : *parts) out.push_back(Value::tensor(std::move(t)));
      return out;
    }
    case Value::Kind::List:
      return std::move(std::get<ValueList>(chunk.value));
    case Value::Kind::Map:
      return split_map(std::move(std::get<ValueMap>(chunk.value)));
    default:
      break;
  }
  std::vector<Value> one;
  one.push_back(std::move(chunk));
  return one;
}

tl::expected<ks::SpaceValue, std::string> apply_actions(const ResolvedAdapter& plan, Value action,
                                                        const ks::SpaceSpec& action_space,
                                                        const apply::EncodingTransform& encodings) {
  // Must come before the transform, which reads the re-packed action.
  if (auto failed = encodings.repack_action(action)) return tl::unexpected(std::move(*failed));
  auto t = plan.transform_action(action);
  if (!t) return tl::unexpected(std::move(t.error()));

  switch (action_space.type()) {
    case ks::SpaceType::Unspecified:
      return tl::unexpected(std::string("action space spec is missing"));
    case ks::SpaceType::Box: {
      // The cast keeps the transform's shape; the space's shape is applied afterwards.
      auto cast = apply::cast(*t, action_space.dtype);
      if (!cast) return tl::unexpected(std::move(cast.error()));
      auto shaped = cast->reshape(action_space.shape);
      if (!shaped) return tl::unexpected(fmt::format("action reshape: {}", ks::to_string(shaped.error())));
      return ks::SpaceValue::tensor(std::move(*shaped));
    }
    case ks::SpaceType::Discrete: {
      const auto values = apply::to_f64_vec(*t);
      if (values.empty()) return tl::unexpected(std::string("Discrete action produced an empty vector"));
      // Every value must be whole although only the first is returned: [2, 7] gives 2, while [2,
      // 0.5] is refused. The loop also makes the unchecked dereference after it valid.
      for (double v : values)
        if (auto n = whole(v, "Discrete"); !n) return tl::unexpected(std::move(n.error()));
      return ks::SpaceValue::discrete(*whole(values.front(), "Discrete"));
    }
    case ks::SpaceType::MultiBinary: {
      ks::Bytes bits;
      // There is no threshold: 0.3 and -1 both become 1, and only zero becomes 0.
      for (double v : apply::to_f64_vec(*t)) bits.push_back(v != 0.0 ? 1 : 0);
      return ks::SpaceValue::multi_binary(std::move(bits));
    }
    case ks::SpaceType::MultiDiscrete: {
      std::vector<std::int64_t> out;
      for (double v : apply::to_f64_vec(*t)) {
        auto n = whole(v, "MultiDiscrete");
        if (!n) return tl::unexpected(std::move(n.error()));
        out.push_back(*n);
      }
      return ks::SpaceValue::multi_discrete(std::move(out));
    }
    // These kinds are listed instead of using a default, so compilers that warn about unhandled
    // enumerators can point out a new space type.
    case ks::SpaceType::Text:
    case ks::SpaceType::Dict:
    case ks::SpaceType::Tuple:
      break;
  }
  return tl::unexpected(std::string("a resolved adapter cannot produce a text/dict/tuple action"));
}

}  // namespace korvex_adapters::stateful
