// The resamplers of the image pipeline: plain bilinear and four separable
// filters (triangle, cubic, Lanczos-3, box overlap) that widen when they
// shrink, each defined down to the order of its f64 operations so results
// are the same bytes on every machine, and the centre zoom that resamples a
// region of interest to the whole target.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/image.hpp"
#include "korvex_base/parallel.hpp"
#include "korvex_spaces/tensor.hpp"

namespace korvex_adapters::apply {

using korvex_spaces::Tensor;

// One axis of a resize: the source size, the region of interest [start, end)
// on it, and the target size.
struct ResizeAxis {
  std::uint64_t n = 0;
  double start = 0;
  double end = 0;
  std::uint64_t t = 0;
};

enum class FilterKind : std::uint8_t { BilinearAa = 0, BicubicAa = 1, Lanczos3Aa = 2, Area = 3 };

// Per output index i, the taps weights[begin[i] .. begin[i + 1]) over the
// consecutive source indices from first[i].
struct WeightList {
  std::vector<std::uint64_t> first;
  std::vector<std::size_t> begin;
  std::vector<double> weights;

  std::span<const double> taps(std::size_t i) const {
    return {weights.data() + begin[i], begin[i + 1] - begin[i]};
  }
};

struct ImageDims {
  std::uint64_t d0 = 0, d1 = 0, d2 = 0;
};

// Exactly three axes, else "expected an HWC image with 3 axes, got shape
// [2, 3]"; a negative dimension reads as 0.
tl::expected<ImageDims, std::string> image_dims(std::span<const std::int64_t> shape);

// Where the passes over large images run: by default the process pool; a
// null pool keeps them on the calling thread.
inline korvex_base::ParallelPool* default_resize_pool() { return &korvex_base::ParallelPool::global(); }

// Resamples `tensor` (uint8, HWC) to th x tw. With `zoom` the centred
// region of `fraction` of each side is resampled to the whole target. A
// resize to the same size without zoom returns the tensor itself, whatever
// the resampler.
tl::expected<Tensor, std::string> resize_roi(const Tensor& tensor, std::uint32_t th, std::uint32_t tw, bool zoom,
                                             spec::Resample resample, double fraction,
                                             korvex_base::ParallelPool* pool = default_resize_pool());

tl::expected<Tensor, std::string> resize_bilinear(const Tensor& tensor, const ResizeAxis& vertical,
                                                  const ResizeAxis& horizontal,
                                                  korvex_base::ParallelPool* pool = default_resize_pool());

tl::expected<Tensor, std::string> resize_filter(const Tensor& tensor, const ResizeAxis& vertical,
                                                const ResizeAxis& horizontal, FilterKind kind,
                                                korvex_base::ParallelPool* pool = default_resize_pool());

// The weights of one axis, computed afresh (no cache).
WeightList compute_weights(const ResizeAxis& axis, FilterKind kind);

// Each value rounded half to even and clamped to a byte, as a uint8 tensor.
Tensor finish_pixels(std::span<const double> values, std::vector<std::int64_t> shape);

// Entries and weights held by the calling thread's weight cache.
struct WeightCacheStats {
  std::size_t entries = 0;
  std::size_t weights = 0;
};
WeightCacheStats weight_cache_stats();
void clear_weight_cache();

// Whether the passes may use their vector forms where the processor has
// them (the default). Both forms give the same bytes; turning the vector
// forms off lets a test compare them.
void set_vector_kernels(bool enabled);

}  // namespace korvex_adapters::apply
