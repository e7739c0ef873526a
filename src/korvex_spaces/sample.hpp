// Random values of a space spec, drawn from a caller-owned ChaCha12 generator
// in a fixed order, so one generator state always gives one value: random
// observations and actions for tests and for the Python space's `sample`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/chacha.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/typed_bound.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_spaces {

// A random value of `spec`, every leaf drawn from `rng` in walk order (Dict
// entries in key-list order, Tuple items and Box elements in order). The
// first failure ends the call with an error at "$"; the generator keeps the
// draws made before it. Expects a valid spec, but refuses rather than
// misbehaves on shapes whose element count is negative or overflows.
tl::expected<SpaceValue, SpaceError> sample_with(const SpaceSpec& spec, korvex_base::ChaCha12& rng);

// Per-element f64 bounds of a Box for sampling, `n` lows and `n` highs; an
// infinite or NaN entry means no bound on that side. Bounds that do not match
// `n` elements count as absent on their side.
struct SampleBounds {
  std::vector<double> lows;
  std::vector<double> highs;
};
SampleBounds box_bounds(const std::optional<BoxBounds>& bounds, std::size_t n, DType dtype);

// One Box element of `dtype` drawn between `low` and `high` (inclusive):
// - integer dtypes: a uniform integer between the rounded-in bounds, an absent
//   side taking the dtype's default range (0..2^53 for uint64, ±2^53 for
//   int64), the range kept inside the dtype's own range;
// - bool, float and unspecified dtypes: uniform when both sides are bounded,
//   an exponential variate of rate 1 beyond a single bound, a standard normal
//   without bounds; bool rounds the draw to the nearest integer (halves away
//   from zero) and is true when that is not 0. A float32 or float16 element is
//   kept inside its bounds after narrowing to its storage precision.
tl::expected<Scalar, SpaceError> sample_box_scalar(korvex_base::ChaCha12& rng, DType dtype, double low, double high);

}  // namespace korvex_spaces
