// Builders that assemble a space spec from its parts, fix the fields the kind
// determines (empty shape, dtype) and validate the result at "$": `build`
// yields a well-formed spec or the first error, never an invalid spec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

using SpecResult = tl::expected<SpaceSpec, SpaceError>;

// Integer bound forms a Box builder turns into typed bounds.
namespace box_builder_bounds_form {

struct IntUniform {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
struct IntElementwise {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> high;
};
struct UintUniform {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

}  // namespace box_builder_bounds_form

// The bounds a Box builder accepts: the five stored forms as they are, or
// integer bounds that become exact typed bounds of the dtype.
struct BoxBuilderBounds {
  using IntUniform = box_builder_bounds_form::IntUniform;
  using IntElementwise = box_builder_bounds_form::IntElementwise;
  using UintUniform = box_builder_bounds_form::UintUniform;

  using Form = std::variant<BoxBounds::Unbounded, BoxBounds::Uniform, BoxBounds::Elementwise, BoxBounds::TypedUniform,
                            BoxBounds::TypedElementwise, IntUniform, IntElementwise, UintUniform>;
  Form form;

  BoxBuilderBounds() = default;  // Unbounded{false}
  template <typename T>
    requires std::is_constructible_v<Form, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, BoxBuilderBounds>)
  BoxBuilderBounds(T&& f) : form(std::forward<T>(f)) {}
};

struct BoxSpaceBuilder {
  Shape shape;
  BoxBuilderBounds bounds;
  DType dtype = DType::Unspecified;

  SpecResult build() &&;
  SpecResult build() const& { return BoxSpaceBuilder(*this).build_moved(); }

 private:
  SpecResult build_moved();
};

// One u64 bound as a typed element of the dtype (range-checked first); float
// dtypes get the nearest float.
tl::expected<Bytes, SpaceError> encode_uint_bound(std::uint64_t value, DType dtype);
// "Box: cannot encode integer Box bounds: {scalar error}".
SpaceError bound_encode_error(const ScalarError& e);

struct DiscreteBuilder {
  std::int64_t n = 0;
  std::int64_t start = 0;
  DType dtype = DType::Int64;

  SpecResult build() const;
};

struct MultiBinaryBuilder {
  Shape shape;
  DType dtype = DType::Uint8;

  // Shape (n,), dtype uint8.
  static MultiBinaryBuilder scalar(std::int64_t n);
  SpecResult build() &&;
  SpecResult build() const& { return MultiBinaryBuilder(*this).build(); }
};

struct MultiDiscreteBuilder {
  Shape shape;
  std::vector<std::int64_t> nvec;
  std::optional<SpaceError> pending_error;  // returned by build before anything else
  DType dtype = DType::Int64;

  // Shape (rows, columns), nvec the rows concatenated, dtype int64; ragged
  // rows leave a pending "matrix rows must be rectangular" error.
  static MultiDiscreteBuilder matrix(const std::vector<std::vector<std::int64_t>>& rows);
  SpecResult build() &&;
  SpecResult build() const& { return MultiDiscreteBuilder(*this).build(); }
};

struct TextBuilder {
  std::string charset;  // empty: no restriction
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;

  SpecResult build() &&;
  SpecResult build() const& { return TextBuilder(*this).build(); }
};

// Entries ordered by key; a repeated key keeps the last spec given.
struct DictSpaceBuilder {
  std::map<std::string, SpaceSpec> entries;

  DictSpaceBuilder& extend(std::vector<std::pair<std::string, SpaceSpec>> items) &;
  DictSpaceBuilder&& extend(std::vector<std::pair<std::string, SpaceSpec>> items) &&;
  // Keys ascending.
  SpecResult build() &&;
  SpecResult build() const& { return DictSpaceBuilder(*this).build(); }
};

struct TupleSpaceBuilder {
  std::vector<SpaceSpec> spaces;

  TupleSpaceBuilder& with(SpaceSpec spec) &;
  TupleSpaceBuilder&& with(SpaceSpec spec) &&;
  SpecResult build() &&;
  SpecResult build() const& { return TupleSpaceBuilder(*this).build(); }
};

}  // namespace korvex_spaces
