// Well-formedness checks of space specs. Every spec from a builder or from the
// wire passes through here; the first violation is returned with the path of
// the spec that failed ("$", "$.obs", "$.obs[1]"). Never changes the spec.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

using SpaceCheck = tl::expected<void, SpaceError>;

// The whole tree from the root path "$".
SpaceCheck validate_space(const SpaceSpec& spec);
// A spec found at `path`; dispatches by kind ("spec must be set" without one).
SpaceCheck validate_space_at(const SpaceSpec& spec, std::string_view path);

// Rules of one kind. Given a spec of another kind they validate it as what it is.
SpaceCheck validate_box_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_discrete_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_multibinary_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_multidiscrete_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_text_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_dict_at(const SpaceSpec& spec, std::string_view path);
SpaceCheck validate_tuple_at(const SpaceSpec& spec, std::string_view path);

// Typed byte bounds holding `count` elements of `dtype` each: lengths, then per
// element NaN and low > high under the exact typed comparison.
SpaceCheck validate_typed_bounds(ByteSpan low, ByteSpan high, std::uint64_t count, DType dtype,
                                 std::string_view path);

// Typed bound bytes as scalars.
tl::expected<std::vector<Scalar>, ScalarError> decode_typed(ByteSpan bytes, DType dtype);

// An f64 bound (`name` "low" or "high") of a Box with an integer dtype must be
// finite, whole, and must not saturate to a different admitted set. Bool and
// float dtypes accept every value.
SpaceCheck reject_non_integral_int_bound(double bound, std::string_view name, DType dtype, std::string_view path);

}  // namespace korvex_spaces
