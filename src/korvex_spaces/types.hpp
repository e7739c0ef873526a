// The description of a space: `SpaceSpec` (shape, dtype, optional kind) with
// the payload of each kind, the forms of Box bounds and the `SpaceType` code
// that names a kind without its payload. Plain value types: deep copies,
// field-by-field equality.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/dtype.hpp"

namespace korvex_spaces {

using Shape = std::vector<std::int64_t>;

// Product of the extents (1 for an empty shape); none when an extent is
// negative or the product does not fit 64 bits.
std::optional<std::uint64_t> numel(std::span<const std::int64_t> shape);

// The forms of Box bounds, defined at namespace level so that they are complete
// (and default-constructible) wherever `BoxBounds` is used; spelled
// `BoxBounds::Uniform` and so on.
namespace box_bounds_form {

// No bounds. The flag travels unchanged to and from the wire; nothing reads it.
struct Unbounded {
  bool flag = false;
  bool operator==(const Unbounded&) const = default;
};
struct Uniform {
  double low = 0.0;
  double high = 0.0;
  bool operator==(const Uniform&) const = default;
};
// One pair per element, C order of the shape.
struct Elementwise {
  std::vector<double> low;
  std::vector<double> high;
  bool operator==(const Elementwise&) const = default;
};
// One element of the dtype each.
struct TypedUniform {
  Bytes low;
  Bytes high;
  bool operator==(const TypedUniform&) const = default;
};
// One element of the dtype per Box element, concatenated in element order.
struct TypedElementwise {
  Bytes low;
  Bytes high;
  bool operator==(const TypedElementwise&) const = default;
};

}  // namespace box_bounds_form

// Bounds of a Box. Uniform/Elementwise hold f64 bounds; the typed forms hold
// little-endian elements of the spec's dtype (exact for 64-bit integers).
struct BoxBounds {
  using Unbounded = box_bounds_form::Unbounded;
  using Uniform = box_bounds_form::Uniform;
  using Elementwise = box_bounds_form::Elementwise;
  using TypedUniform = box_bounds_form::TypedUniform;
  using TypedElementwise = box_bounds_form::TypedElementwise;

  using Form = std::variant<Unbounded, Uniform, Elementwise, TypedUniform, TypedElementwise>;
  Form form;

  BoxBounds() = default;  // Unbounded{false}
  BoxBounds(Unbounded b) : form(std::move(b)) {}
  BoxBounds(Uniform b) : form(std::move(b)) {}
  BoxBounds(Elementwise b) : form(std::move(b)) {}
  BoxBounds(TypedUniform b) : form(std::move(b)) {}
  BoxBounds(TypedElementwise b) : form(std::move(b)) {}

  // Same form and equal payload; f64 bounds compare as numbers (NaN never
  // equal, -0.0 == 0.0), byte strings byte for byte.
  bool operator==(const BoxBounds&) const = default;
};

struct SpaceSpec;

struct BoxSpec {
  std::optional<BoxBounds> bounds;  // absent is representable; validation rejects it
  bool operator==(const BoxSpec&) const = default;
};

struct DiscreteSpec {
  std::int64_t n = 0;      // number of values
  std::int64_t start = 0;  // smallest value
  bool operator==(const DiscreteSpec&) const = default;
};

struct MultiBinarySpec {
  bool operator==(const MultiBinarySpec&) const = default;
};

struct MultiDiscreteSpec {
  std::vector<std::int64_t> nvec;  // values per element, element order
  bool operator==(const MultiDiscreteSpec&) const = default;
};

struct TextSpec {
  std::int64_t min_length = 0;  // in characters
  std::int64_t max_length = 0;
  std::string charset;  // empty: no restriction
  bool operator==(const TextSpec&) const = default;
};

// Parallel lists: entry i is keys[i] with spaces[i]. Entry order matters.
struct DictSpec {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  bool operator==(const DictSpec& other) const;
};

struct TupleSpec {
  std::vector<SpaceSpec> spaces;  // item order
  bool operator==(const TupleSpec& other) const;
};

// Kind code without payload; the value codecs name kinds by its debug form.
enum class SpaceType : std::int32_t {
  Unspecified = 0,
  Box = 1,
  Discrete = 2,
  MultiBinary = 3,
  MultiDiscrete = 4,
  Text = 5,
  Dict = 10,
  Tuple = 11,
};

// "Unspecified", "Box", ... "Tuple"; "?" for a code that names nothing.
std::string_view debug_name(SpaceType t);

// The kind of a space with its payload; alternatives in the order Box,
// Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple.
struct SpaceKind {
  using Value = std::variant<BoxSpec, DiscreteSpec, MultiBinarySpec, MultiDiscreteSpec, TextSpec, DictSpec, TupleSpec>;
  Value value;

  SpaceKind(BoxSpec k) : value(std::move(k)) {}
  SpaceKind(DiscreteSpec k) : value(std::move(k)) {}
  SpaceKind(MultiBinarySpec k) : value(std::move(k)) {}
  SpaceKind(MultiDiscreteSpec k) : value(std::move(k)) {}
  SpaceKind(TextSpec k) : value(std::move(k)) {}
  SpaceKind(DictSpec k) : value(std::move(k)) {}
  SpaceKind(TupleSpec k) : value(std::move(k)) {}

  SpaceType type() const;
  bool operator==(const SpaceKind& other) const;
};

struct SpaceSpec {
  Shape shape;                           // empty for Discrete, Text, Dict, Tuple
  DType dtype = DType::Unspecified;      // Unspecified for Dict and Tuple
  std::optional<SpaceKind> kind;         // absent: the space is not specified

  SpaceSpec() = default;
  SpaceSpec(Shape shape_, DType dtype_, SpaceKind kind_)
      : shape(std::move(shape_)), dtype(dtype_), kind(std::in_place, std::move(kind_)) {}
  // A spec without kind (not specified).
  SpaceSpec(Shape shape_, DType dtype_, std::nullopt_t) : shape(std::move(shape_)), dtype(dtype_) {}

  // SpaceType::Unspecified when the kind is absent.
  SpaceType type() const;

  // The payload when the spec is of that kind, else nullptr.
  const BoxSpec* as_box() const { return get<BoxSpec>(); }
  const DiscreteSpec* as_discrete() const { return get<DiscreteSpec>(); }
  const MultiBinarySpec* as_multi_binary() const { return get<MultiBinarySpec>(); }
  const MultiDiscreteSpec* as_multi_discrete() const { return get<MultiDiscreteSpec>(); }
  const TextSpec* as_text() const { return get<TextSpec>(); }
  const DictSpec* as_dict() const { return get<DictSpec>(); }
  const TupleSpec* as_tuple() const { return get<TupleSpec>(); }

  // Shapes, then dtypes, then kinds (both absent, or the same variant with
  // equal payloads).
  bool operator==(const SpaceSpec& other) const;

 private:
  template <typename T>
  const T* get() const {
    return kind ? std::get_if<T>(&kind->value) : nullptr;
  }
};

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::SpaceType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(korvex_spaces::SpaceType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::debug_name(t), ctx);
  }
};
