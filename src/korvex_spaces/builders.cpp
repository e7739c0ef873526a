/*
 * Turns builder values into space specs, which are returned only after validation. Each build
 * assembles a SpaceSpec and passes it to one shared check at the root path; Box first encodes
 * integer bounds into bytes of its dtype, and the matrix form of MultiDiscrete carries an early
 * error forward to its build. Most builds move the builder's contents out, so a builder is spent
 * afterwards.
 */
#include "korvex_spaces/builders.hpp"

#include <fmt/format.h>

#include "korvex_spaces/validate.hpp"

namespace korvex_spaces {
namespace {

// The common last step of the builds here: an invalid spec is dropped and only its error goes out.
SpecResult validated(SpaceSpec spec) {
  if (auto r = validate_space_at(spec, kRootPath); !r) return tl::unexpected(std::move(r.error()));
  return spec;
}

// Range-checks every value in order, then encodes them all.
tl::expected<Bytes, SpaceError> encode_int_bounds(std::span<const std::int64_t> values, DType dtype) {
  // The first value out of range decides the error, and nothing is encoded in that case.
  for (std::int64_t v : values)
    if (auto r = check_int_in_dtype_range(v, dtype); !r) return tl::unexpected(bound_encode_error(r.error()));
  auto bytes = encode_i64_scalars(values, dtype);
  if (!bytes) return tl::unexpected(bound_encode_error(bytes.error()));
  return std::move(*bytes);
}

// Both bound byte strings, low reported first when either failed.
template <typename Form>
tl::expected<BoxBounds, SpaceError> typed_pair(tl::expected<Bytes, SpaceError> low,
                                               tl::expected<Bytes, SpaceError> high) {
  // Both sides were already encoded as arguments, so this order alone decides which error is seen.
  if (!low) return tl::unexpected(std::move(low.error()));
  if (!high) return tl::unexpected(std::move(high.error()));
  return Form{std::move(*low), std::move(*high)};
}

// The stored bounds for a builder form; integer forms become typed bounds.
struct ResolveBounds {
  DType dtype;
  tl::expected<BoxBounds, SpaceError> operator()(BoxBuilderBounds::IntUniform& b) const {
    // A uniform bound is one value, viewed as a span of length one so that it shares the path of
    // the elementwise lists.
    return typed_pair<BoxBounds::TypedUniform>(encode_int_bounds(std::span(&b.low, 1), dtype),
                                               encode_int_bounds(std::span(&b.high, 1), dtype));
  }
  tl::expected<BoxBounds, SpaceError> operator()(BoxBuilderBounds::IntElementwise& b) const {
    return typed_pair<BoxBounds::TypedElementwise>(encode_int_bounds(b.low, dtype), encode_int_bounds(b.high, dtype));
  }
  tl::expected<BoxBounds, SpaceError> operator()(BoxBuilderBounds::UintUniform& b) const {
    return typed_pair<BoxBounds::TypedUniform>(encode_uint_bound(b.low, dtype), encode_uint_bound(b.high, dtype));
  }
  template <typename Stored>
  tl::expected<BoxBounds, SpaceError> operator()(Stored& b) const {
    return BoxBounds(std::move(b));
  }
};

}  // namespace

SpaceError bound_encode_error(const ScalarError& e) {
  return SpaceError::invalid("Box", fmt::format("cannot encode integer Box bounds: {}", to_string(e)));
}

tl::expected<Bytes, SpaceError> encode_uint_bound(std::uint64_t value, DType dtype) {
  // Checked while still unsigned, since the cast below turns large values negative.
  if (auto r = check_uint_in_dtype_range(value, dtype); !r) return tl::unexpected(bound_encode_error(r.error()));
  tl::expected<Bytes, ScalarError> bytes;
  if (is_float(dtype)) {
    const Scalar s = Scalar::Float(static_cast<double>(value));
    bytes = encode_scalars(std::span(&s, 1), dtype);
  } else {
    // The 64-bit pattern keeps uint64 values from 2^63 up exact.
    const auto pattern = static_cast<std::int64_t>(value);
    // For example 2^64 - 1 becomes -1, which has the same 64 bits set.
    bytes = encode_i64_scalars(std::span(&pattern, 1), dtype);
  }
  if (!bytes) return tl::unexpected(bound_encode_error(bytes.error()));
  return std::move(*bytes);
}

SpecResult BoxSpaceBuilder::build() && { return build_moved(); }

SpecResult BoxSpaceBuilder::build_moved() {
  // The form is passed as an lvalue, so the visitor can bind to it and move its contents out. The
  // dtype used for encoding is the one stored in the spec below, which keeps the bytes and the
  // type in step.
  auto bounds_ = std::visit(ResolveBounds{dtype}, bounds.form);
  if (!bounds_) return tl::unexpected(std::move(bounds_.error()));
  return validated(SpaceSpec(std::move(shape), dtype, BoxSpec{std::move(*bounds_)}));
}

// Moves nothing out of the builder, so it can be built again.
SpecResult DiscreteBuilder::build() const { return validated(SpaceSpec({}, dtype, DiscreteSpec{n, start})); }

MultiBinaryBuilder MultiBinaryBuilder::scalar(std::int64_t n) { return MultiBinaryBuilder{{n}, DType::Uint8}; }

SpecResult MultiBinaryBuilder::build() && { return validated(SpaceSpec(std::move(shape), dtype, MultiBinarySpec{})); }

// Flattens the rows one after another: {{2,3},{4,5}} gives nvec 2,3,4,5 and shape {2,2}. No rows
// give shape {0,0}. The first row sets the expected width.
MultiDiscreteBuilder MultiDiscreteBuilder::matrix(const std::vector<std::vector<std::int64_t>>& rows) {
  MultiDiscreteBuilder b;
  const std::size_t columns = rows.empty() ? 0 : rows.front().size();
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    total += rows[i].size();
    // Only the first uneven row is recorded. {{2,3},{4}} keeps "row 1 has 1 columns, expected 2",
    // while filling goes on with three values for shape {2,2}; build must therefore look at the
    // error first.
    if (!b.pending_error && rows[i].size() != columns)
      b.pending_error = SpaceError::invalid(
          "MultiDiscrete",
          fmt::format("matrix rows must be rectangular: row {} has {} columns, expected {}", i, rows[i].size(), columns));
  }
  b.nvec.reserve(total);
  for (const auto& row : rows) b.nvec.insert(b.nvec.end(), row.begin(), row.end());
  b.shape = {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(columns)};
  b.dtype = DType::Int64;
  return b;
}

SpecResult MultiDiscreteBuilder::build() && {
  // Comes before validation so that the caller sees the row that was uneven, not a mismatch
  // between shape and values.
  if (pending_error) return tl::unexpected(std::move(*pending_error));
  return validated(SpaceSpec(std::move(shape), dtype, MultiDiscreteSpec{std::move(nvec)}));
}

SpecResult TextBuilder::build() && {
  return validated(SpaceSpec({}, DType::Uint8, TextSpec{min_length, max_length, std::move(charset)}));
}

DictSpaceBuilder& DictSpaceBuilder::extend(std::vector<std::pair<std::string, SpaceSpec>> items) & {
  // A repeated key replaces the earlier space: "a" given twice keeps the second.
  for (auto& [key, spec] : items) entries.insert_or_assign(std::move(key), std::move(spec));
  return *this;
}

DictSpaceBuilder&& DictSpaceBuilder::extend(std::vector<std::pair<std::string, SpaceSpec>> items) && {
  // Inside the method *this is an lvalue, so this calls the overload above and does not recurse.
  extend(std::move(items));
  return std::move(*this);
}

SpecResult DictSpaceBuilder::build() && {
  DictSpec dict;
  dict.keys.reserve(entries.size());
  dict.spaces.reserve(entries.size());
  // Both lists grow together, so keys[i] names spaces[i], in the iteration order of entries.
  for (auto& [key, spec] : entries) {
    dict.keys.push_back(key);
    dict.spaces.push_back(std::move(spec));
  }
  // The specs were moved from, so the leftover entries are removed rather than kept as hollow
  // values.
  entries.clear();
  return validated(SpaceSpec({}, DType::Unspecified, std::move(dict)));
}

TupleSpaceBuilder& TupleSpaceBuilder::with(SpaceSpec spec) & {
  spaces.push_back(std::move(spec));
  return *this;
}

TupleSpaceBuilder&& TupleSpaceBuilder::with(SpaceSpec spec) && {
  spaces.push_back(std::move(spec));
  return std::move(*this);
}

// Spaces keep the order in which they were added, which sets their positions in the tuple.
SpecResult TupleSpaceBuilder::build() && {
  return validated(SpaceSpec({}, DType::Unspecified, TupleSpec{std::move(spaces)}));
}

}  // namespace korvex_spaces
