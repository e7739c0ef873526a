// Small constructors of specs and values for the value, conformance and walk
// tests. Specs are assembled field by field, so tests can also build specs
// that validation would refuse.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex_spaces/tensor.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace value_fixtures {

namespace ks = korvex_spaces;

// Bounds may be std::nullopt, which leaves them unset in the spec.
inline ks::SpaceSpec box_spec(ks::Shape shape, ks::DType dtype, std::optional<ks::BoxBounds> bounds) {
  return ks::SpaceSpec(std::move(shape), dtype, ks::SpaceKind(ks::BoxSpec{std::move(bounds)}));
}
inline ks::SpaceSpec discrete_spec(std::int64_t n, std::int64_t start = 0) {
  return ks::SpaceSpec({}, ks::DType::Int64, ks::SpaceKind(ks::DiscreteSpec{n, start}));
}
inline ks::SpaceSpec multi_binary_spec(ks::Shape shape) {
  return ks::SpaceSpec(std::move(shape), ks::DType::Uint8, ks::SpaceKind(ks::MultiBinarySpec{}));
}
// Gives a rank-1 shape whose only dimension is the number of entries, so {3, 4, 5} yields shape
// {3}.
inline ks::SpaceSpec multi_discrete_spec(std::vector<std::int64_t> nvec) {
  // The size has to be read before nvec is moved into the spec below.
  ks::Shape shape{static_cast<std::int64_t>(nvec.size())};
  return ks::SpaceSpec(std::move(shape), ks::DType::Int64, ks::SpaceKind(ks::MultiDiscreteSpec{std::move(nvec)}));
}
inline ks::SpaceSpec text_spec(std::int64_t min_length, std::int64_t max_length, std::string charset = "") {
  return ks::SpaceSpec({}, ks::DType::Uint8, ks::SpaceKind(ks::TextSpec{min_length, max_length, std::move(charset)}));
}
// Entries in the given order, which need not be sorted.
inline ks::SpaceSpec dict_spec(std::vector<std::pair<std::string, ks::SpaceSpec>> entries) {
  ks::DictSpec d;
  // Each pass adds one key and one space, which keeps the two lists the same length. Repeated keys
  // are kept.
  for (auto& [key, spec] : entries) {
    d.keys.push_back(key);
    d.spaces.push_back(std::move(spec));
  }
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::SpaceKind(std::move(d)));
}
inline ks::SpaceSpec tuple_spec(std::vector<ks::SpaceSpec> items) {
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::SpaceKind(ks::TupleSpec{std::move(items)}));
}

// Copies the elements as they lie in memory, so T must be trivially copyable and the little-endian
// layout relies on a little-endian host.
template <typename T>
ks::Bytes le_bytes(const std::vector<T>& values) {
  ks::Bytes out(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Nothing ties T to dtype: the caller must pick a dtype as wide as T and a shape whose element
// count equals values.size(), since the result is dereferenced without a check.
template <typename T>
ks::Tensor tensor_of(const std::vector<T>& values, ks::Shape shape, ks::DType dtype) {
  auto t = ks::Tensor::from_vec(le_bytes(values), std::move(shape), dtype);
  return std::move(*t);
}

inline ks::SpaceValue f32_value(const std::vector<float>& values, ks::Shape shape) {
  return ks::SpaceValue::tensor(tensor_of(values, std::move(shape), ks::DType::Float32));
}

inline ks::SpaceValue dict_value(std::vector<std::pair<std::string, ks::SpaceValue>> entries) {
  ks::ValueMap m;
  // A repeated key keeps the last value given. The map sets the order, not the argument list.
  for (auto& [key, value] : entries) m.insert_or_assign(key, std::move(value));
  return ks::SpaceValue::dict(std::move(m));
}

}  // namespace value_fixtures
