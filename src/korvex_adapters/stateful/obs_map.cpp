/*
 * Converts an observation value into apply values by walking it and its space side by side, since
 * the space supplies the shape, dtype and child spaces used on the way. space_value_to_obs_map
 * handles the top level and its key filter, then passes each chosen entry to space_value_to_value,
 * which recurses through dicts and tuples down to the leaves. The first failure at any depth ends
 * the conversion, and its message travels up unchanged.
 */
#include "korvex_adapters/stateful/obs_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvex_spaces/scalar.hpp"

namespace korvex_adapters::stateful {

namespace {

namespace ks = korvex_spaces;
using apply::Value;

constexpr const char* kNoDictSpace = "dict observation value without a dict space";

tl::expected<Value, std::string> leaf_tensor(ks::Bytes bytes, const ks::SpaceSpec& space, const char* what) {
  auto t = ks::Tensor::from_vec(std::move(bytes), space.shape, space.dtype);
  if (!t) return tl::unexpected(fmt::format("{} observation leaf: {}", what, ks::to_string(t.error())));
  return Value::tensor(std::move(*t));
}

}  // namespace

tl::expected<apply::ObsMap, std::string> space_value_to_obs_map(const ks::SpaceValue& observation,
                                                                const ks::SpaceSpec& space,
                                                                const std::set<std::string, std::less<>>& keys) {
  apply::ObsMap out;
  const auto* entries = std::get_if<ks::ValueMap>(&observation.value);
  // Anything but a dict is converted whole, and `keys` is not consulted.
  if (entries == nullptr) {
    auto whole = space_value_to_value(observation, space);
    if (!whole) return tl::unexpected(std::move(whole.error()));
    out.emplace(std::string(apply::kWholeObservationKey), std::move(*whole));
    return out;
  }
  const auto* dict = space.as_dict();
  if (dict == nullptr) return tl::unexpected(std::string(kNoDictSpace));
  // Keys and spaces are parallel arrays, so the shorter one bounds the index: 3 keys with 2 spaces
  // give n = 2, and the third key is ignored.
  const std::size_t n = std::min(dict->keys.size(), dict->spaces.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& key = dict->keys[i];
    // Filtering comes before conversion, so an entry nobody asked for cannot fail the call.
    if (!keys.contains(key)) continue;
    auto it = entries->find(key);
    // A listed key the observation lacks is left out of the result without an error.
    if (it == entries->end()) continue;
    // Checked after both filters, so the reserved name is an error only when it is requested,
    // listed and present.
    if (key == apply::kWholeObservationKey)
      return tl::unexpected(std::string(
          "env observation has a top-level key '<obs>', which collides with the reserved whole-observation envelope "
          "key; rename the env key"));
    auto value = space_value_to_value(it->second, dict->spaces[i]);
    if (!value) return tl::unexpected(std::move(value.error()));
    out.insert_or_assign(key, std::move(*value));
  }
  return out;
}

tl::expected<Value, std::string> space_value_to_value(const ks::SpaceValue& value, const ks::SpaceSpec& space) {
  switch (value.kind()) {
    case ks::SpaceValue::Kind::Tensor:
      return Value::tensor(std::get<ks::Tensor>(value.value));
    case ks::SpaceValue::Kind::Discrete:
      // A double holds integers exactly up to 2^53 in magnitude; 9007199254740993 would become
      // 9007199254740992.
      return Value::number(static_cast<double>(std::get<std::int64_t>(value.value)));
    case ks::SpaceValue::Kind::MultiBinary:
      return leaf_tensor(std::get<ks::Bytes>(value.value), space, "multibinary");
    case ks::SpaceValue::Kind::MultiDiscrete: {
      // The integers are first encoded in the space's dtype, because leaf_tensor builds its tensor
      // from raw bytes of that dtype.
      auto bytes = ks::encode_i64_scalars(std::get<std::vector<std::int64_t>>(value.value), space.dtype);
      if (!bytes) return tl::unexpected(fmt::format("multidiscrete observation leaf: {}", ks::to_string(bytes.error())));
      return leaf_tensor(std::move(*bytes), space, "multidiscrete");
    }
    case ks::SpaceValue::Kind::Text:
      return Value::text(std::get<std::string>(value.value));
    case ks::SpaceValue::Kind::Dict: {
      const auto* dict = space.as_dict();
      if (dict == nullptr) return tl::unexpected(std::string(kNoDictSpace));
      const auto& entries = std::get<ks::ValueMap>(value.value);
      apply::ValueMap out;
      const std::size_t n = std::min(dict->keys.size(), dict->spaces.size());
      // Iteration follows the space, so entries it does not list are dropped.
      for (std::size_t i = 0; i < n; ++i) {
        auto it = entries.find(dict->keys[i]);
        if (it == entries.end()) continue;
        auto converted = space_value_to_value(it->second, dict->spaces[i]);
        if (!converted) return tl::unexpected(std::move(converted.error()));
        out.insert_or_assign(dict->keys[i], std::move(*converted));
      }
      return Value::map(std::move(out));
    }
    case ks::SpaceValue::Kind::Tuple: {
      const auto* tuple = space.as_tuple();
      if (tuple == nullptr) return tl::unexpected(std::string("tuple observation value without a tuple space"));
      const auto& items = std::get<ks::ValueList>(value.value);
      apply::ValueList out;
      // Items pair with spaces by position, and the surplus on either side is dropped: 3 items
      // against 2 spaces yield 2 elements.
      const std::size_t n = std::min(items.size(), tuple->spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto converted = space_value_to_value(items[i], tuple->spaces[i]);
        if (!converted) return tl::unexpected(std::move(converted.error()));
        out.push_back(std::move(*converted));
      }
      return Value::list(std::move(out));
    }
  }
  return tl::unexpected(std::string("unknown observation value kind"));
}

}  // namespace korvex_adapters::stateful
