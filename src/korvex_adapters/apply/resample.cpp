// The passes are arranged so their inner loops vectorise (bilinear per
// channel count, the filters over interleaved row groups), but every output
// value is the same sum, taken in the same order, as the plain per-pixel
// form. Contraction is off for this library, so no multiply-add is fused.
#include "korvex_adapters/apply/resample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <unordered_map>

#include <fmt/format.h>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_base/text.hpp"
#include "korvex_spaces/scalar.hpp"

namespace korvex_adapters::apply {

namespace {

using korvex_spaces::saturating_f64_to_i64;

constexpr double kBaseSupport[] = {1.0, 2.0, 3.0, 0.5};

// Rows per task handed to the pool, and the output size below which the
// pool is not worth waking.
constexpr std::size_t kRowsPerTask = 8;
constexpr std::uint64_t kParallelMinValues = 1u << 15;

std::uint64_t clamp_index(std::int64_t v, std::uint64_t lo, std::uint64_t hi) {
  if (v < 0 || static_cast<std::uint64_t>(v) < lo) return lo;
  return std::min(static_cast<std::uint64_t>(v), hi);
}

double kernel(FilterKind kind, double x) {
  const double a = std::fabs(x);
  switch (kind) {
    case FilterKind::BilinearAa: return std::max(1.0 - a, 0.0);
    case FilterKind::BicubicAa:
      if (a < 1.0) return ((1.5 * a + (-2.5)) * a) * a + 1.0;
      if (a < 2.0) return ((((a + (-5.0)) * a) + 8.0) * a + (-4.0)) * (-0.5);
      return 0.0;
    case FilterKind::Lanczos3Aa: {
      if (!(a < 3.0)) return 0.0;
      const auto sinc = [](double t) {
        if (t == 0.0) return 1.0;
        const double pt = std::numbers::pi * t;
        return std::sin(pt) / pt;
      };
      return sinc(a) * sinc(a / 3.0);
    }
    case FilterKind::Area: break;
  }
  return 0.0;
}

// Runs body(first_row, end_row) over [0, rows), split over the pool when
// the image is large enough.
template <typename Body>
void for_rows(korvex_base::ParallelPool* pool, std::size_t rows, std::uint64_t values, Body&& body) {
  if (pool == nullptr || values < kParallelMinValues || rows <= kRowsPerTask) {
    body(std::size_t{0}, rows);
    return;
  }
  const std::size_t tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  pool->for_each_index(tasks, [&](std::size_t task) {
    const std::size_t begin = task * kRowsPerTask;
    body(begin, std::min(rows, begin + kRowsPerTask));
  });
}

// ---- the weight cache ------------------------------------------------------

struct CacheKey {
  std::uint64_t n, t, start, end;
  FilterKind kind;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t v : {k.n, k.t, k.start, k.end, static_cast<std::uint64_t>(k.kind)}) {
      h ^= v;
      h *= 1099511628211ull;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// Bounded so that a thread that sees many distinct sizes or zooms does not
// grow without limit: the oldest entries go first.
constexpr std::size_t kCacheMaxEntries = 64;
constexpr std::size_t kCacheMaxWeights = std::size_t{4} << 20;  // 32 MiB of f64

struct WeightCache {
  std::unordered_map<CacheKey, std::shared_ptr<const WeightList>, CacheKeyHash> entries;
  std::deque<CacheKey> order;
  std::size_t weights = 0;

  std::shared_ptr<const WeightList> get(const ResizeAxis& axis, FilterKind kind) {
    const CacheKey key{axis.n, axis.t, std::bit_cast<std::uint64_t>(axis.start),
                       std::bit_cast<std::uint64_t>(axis.end), kind};
    if (auto it = entries.find(key); it != entries.end()) return it->second;
    auto list = std::make_shared<const WeightList>(compute_weights(axis, kind));
    const std::size_t size = list->weights.size() + list->first.size();
    if (size > kCacheMaxWeights) return list;
    while (!order.empty() && (entries.size() >= kCacheMaxEntries || weights + size > kCacheMaxWeights)) {
      auto old = entries.find(order.front());
      weights -= old->second->weights.size() + old->second->first.size();
      entries.erase(old);
      order.pop_front();
    }
    entries.emplace(key, list);
    order.push_back(key);
    weights += size;
    return list;
  }
};

WeightCache& thread_cache() {
  thread_local WeightCache cache;
  return cache;
}

// ---- bilinear --------------------------------------------------------------

struct LinearTap {
  std::uint64_t i0, i1;
  double f, one_minus_f;
};

std::vector<LinearTap> linear_taps(const ResizeAxis& axis) {
  std::vector<LinearTap> taps(axis.t);
  const double scale = (axis.end - axis.start) / static_cast<double>(axis.t);
  for (std::uint64_t i = 0; i < axis.t; ++i) {
    const double src = ((static_cast<double>(i) + 0.5) * scale + axis.start) + (-0.5);
    const std::int64_t k = saturating_f64_to_i64(std::floor(src));
    const std::uint64_t i0 = k < 0 ? 0 : std::min(static_cast<std::uint64_t>(k), axis.n - 1);
    const std::uint64_t i1 = std::min(i0 + 1, axis.n - 1);
    const double f = std::clamp(src - static_cast<double>(i0), 0.0, 1.0);
    taps[i] = {i0, i1, f, 1.0 - f};
  }
  return taps;
}

template <std::size_t C>
void bilinear_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t channels, std::uint64_t width,
                   const std::vector<LinearTap>& ys, const std::vector<LinearTap>& xs, std::size_t row_begin,
                   std::size_t row_end) {
  const std::size_t ch = C == 0 ? channels : C;
  const std::size_t stride = width * ch;
  for (std::size_t y = row_begin; y < row_end; ++y) {
    const LinearTap& ty = ys[y];
    const std::uint8_t* r0 = src + ty.i0 * stride;
    const std::uint8_t* r1 = src + ty.i1 * stride;
    std::uint8_t* out = dst + y * xs.size() * ch;
    for (std::size_t x = 0; x < xs.size(); ++x) {
      const LinearTap& tx = xs[x];
      for (std::size_t c = 0; c < ch; ++c) {
        const double top = static_cast<double>(r0[tx.i0 * ch + c]) * tx.one_minus_f +
                           static_cast<double>(r0[tx.i1 * ch + c]) * tx.f;
        const double bottom = static_cast<double>(r1[tx.i0 * ch + c]) * tx.one_minus_f +
                              static_cast<double>(r1[tx.i1 * ch + c]) * tx.f;
        out[x * ch + c] = pixel_byte(top * ty.one_minus_f + bottom * ty.f);
      }
    }
  }
}

// ---- separable filters -----------------------------------------------------

// The hot loops are also built for AVX2 and chosen at run time. Wider
// vectors change nothing in the results: each element's sum is still taken
// in the same order, rounded after every operation, and never fused.
#define KORVEX_RESAMPLE_CLONES __attribute__((target_clones("avx2", "default")))

// Rows of the horizontal pass go through in groups that share their
// weights. A group is held interleaved (source column, row, channel), so the
// taps of one output column read one contiguous run per source column and
// the group's sums advance side by side as vectors.
constexpr std::size_t kRowGroup = 8;

// acc[j] += column[k][j] x taps[k] for k in order, for every j < n.
KORVEX_RESAMPLE_CLONES
void accumulate_taps(const double* __restrict columns, std::size_t n, const double* __restrict taps, std::size_t count,
                     double* __restrict acc) {
  for (std::size_t j = 0; j < n; ++j) acc[j] = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double w = taps[k];
    const double* q = columns + k * n;
    for (std::size_t j = 0; j < n; ++j) acc[j] += q[j] * w;
  }
}

// `rows` source rows, interleaved as above (each source column holds
// rows x channels values), through the horizontal weights; each result is
// clamped to [0, 255] and written to its row of the intermediate buffer.
void horizontal_group(const double* interleaved, std::size_t rows, std::size_t channels, const WeightList& wx,
                      double* const* out, double* acc) {
  const std::size_t n = rows * channels;
  for (std::size_t x = 0; x < wx.first.size(); ++x) {
    const auto taps = wx.taps(x);
    accumulate_taps(interleaved + wx.first[x] * n, n, taps.data(), taps.size(), acc);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < channels; ++c) out[r][x * channels + c] = std::min(std::max(acc[r * channels + c], 0.0), 255.0);
  }
}

// Source rows of bytes to the interleaved f64 layout, written in order.
template <std::size_t C>
void interleave_columns(const std::uint8_t* const* src, std::size_t rows, std::size_t width, std::size_t channels,
                        double* __restrict out) {
  const std::size_t ch = C == 0 ? channels : C;
  for (std::size_t j = 0; j < width; ++j)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < ch; ++c) *out++ = static_cast<double>(src[r][j * ch + c]);
}

void interleave_rows(const std::uint8_t* const* src, std::size_t rows, std::size_t width, std::size_t channels,
                     double* out) {
  switch (channels) {
    case 1: interleave_columns<1>(src, rows, width, channels, out); break;
    case 3: interleave_columns<3>(src, rows, width, channels, out); break;
    case 4: interleave_columns<4>(src, rows, width, channels, out); break;
    default: interleave_columns<0>(src, rows, width, channels, out); break;
  }
}

KORVEX_RESAMPLE_CLONES
void to_bytes(const double* __restrict values, std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) out[j] = pixel_byte(values[j]);
}

// Output rows of the vertical pass: each output row sums whole rows of the
// intermediate buffer, which lie one after another like the columns of a
// horizontal group.
void vertical_rows(const double* mid, std::size_t mid_first_row, std::uint8_t* dst, std::size_t row_len,
                   const WeightList& wy, std::size_t row_begin, std::size_t row_end) {
  const auto acc = std::make_unique_for_overwrite<double[]>(row_len);
  for (std::size_t y = row_begin; y < row_end; ++y) {
    const auto taps = wy.taps(y);
    const double* rows = taps.empty() ? mid : mid + (wy.first[y] - mid_first_row) * row_len;
    accumulate_taps(rows, row_len, taps.data(), taps.size(), acc.get());
    to_bytes(acc.get(), dst + y * row_len, row_len);
  }
}

// The output's element count, or an error when it cannot be addressed.
tl::expected<std::size_t, std::string> output_size(std::uint64_t rows, std::uint64_t cols, std::uint64_t channels) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n) || __builtin_mul_overflow(n, channels, &n) ||
      n > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(double)) {
    return tl::unexpected(fmt::format("cannot resize to {}x{} with {} channel(s): the image is too large", rows, cols,
                                      channels));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

tl::expected<ImageDims, std::string> image_dims(std::span<const std::int64_t> shape) {
  if (shape.size() != 3) {
    return tl::unexpected(fmt::format("expected an HWC image with 3 axes, got shape [{}]", fmt::join(shape, ", ")));
  }
  const auto dim = [](std::int64_t d) { return d < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d); };
  return ImageDims{dim(shape[0]), dim(shape[1]), dim(shape[2])};
}

WeightList compute_weights(const ResizeAxis& axis, FilterKind kind) {
  WeightList list;
  list.first.resize(axis.t);
  list.begin.reserve(axis.t + 1);
  list.begin.push_back(0);
  const double scale = (axis.end - axis.start) / static_cast<double>(axis.t);
  const double fs = kind == FilterKind::Area ? scale : (std::isnan(scale) ? 1.0 : std::max(scale, 1.0));
  const double support = fs * kBaseSupport[static_cast<int>(kind)];
  for (std::uint64_t i = 0; i < axis.t; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale + axis.start;
    std::int64_t lo_raw = 0, hi_raw = 0;
    if (kind == FilterKind::Area) {
      lo_raw = saturating_f64_to_i64(std::floor(centre - support));
      hi_raw = saturating_f64_to_i64(std::ceil(centre + support));
    } else {
      lo_raw = saturating_f64_to_i64((centre - support) + 0.5);
      hi_raw = saturating_f64_to_i64((centre + support) + 0.5);
    }
    const std::uint64_t lo = clamp_index(lo_raw, 0, axis.n);
    const std::uint64_t hi = clamp_index(hi_raw, lo, axis.n);
    const std::size_t at = list.weights.size();
    double sum = -0.0;
    for (std::uint64_t j = lo; j < hi; ++j) {
      const double jd = static_cast<double>(j);
      double w = 0;
      if (kind == FilterKind::Area) {
        w = std::max(std::min(centre + fs * 0.5, jd + 1.0) - std::max(centre - fs * 0.5, jd), 0.0);
      } else {
        w = kernel(kind, ((jd + 0.5) - centre) / fs);
      }
      list.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0) {
      for (std::size_t k = at; k < list.weights.size(); ++k) list.weights[k] /= sum;
    }
    list.first[i] = lo;
    list.begin.push_back(list.weights.size());
  }
  return list;
}

Tensor finish_pixels(std::span<const double> values, std::vector<std::int64_t> shape) {
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bytes[i] = pixel_byte(values[i]);
  return tensor_from_u8(std::move(bytes), std::move(shape));
}

namespace {

struct ResizeShape {
  ImageDims dims;
  std::size_t size = 0;  // output elements
};

// The source's dimensions and the output's element count, or the error of a
// source that is not a uint8 HWC image.
tl::expected<ResizeShape, std::string> resize_shape(const Tensor& tensor, const ResizeAxis& vertical,
                                                    const ResizeAxis& horizontal) {
  if (tensor.dtype() != korvex_spaces::DType::Uint8) return tl::unexpected(std::string("resize expects uint8 image data"));
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  auto size = output_size(vertical.t, horizontal.t, dims->d2);
  if (!size) return tl::unexpected(std::move(size.error()));
  return ResizeShape{*dims, *size};
}

}  // namespace

tl::expected<Tensor, std::string> resize_bilinear(const Tensor& tensor, const ResizeAxis& vertical,
                                                  const ResizeAxis& horizontal, korvex_base::ParallelPool* pool) {
  auto shape = resize_shape(tensor, vertical, horizontal);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  const ImageDims* dims = &shape->dims;
  const std::size_t channels = dims->d2;
  const std::size_t* size = &shape->size;
  const auto bytes = tensor.to_contiguous_bytes();
  const auto ys = linear_taps(vertical);
  const auto xs = linear_taps(horizontal);
  std::vector<std::uint8_t> out(*size);
  auto rows = [&](std::size_t b, std::size_t e) {
    switch (channels) {
      case 1: bilinear_rows<1>(bytes.data(), out.data(), channels, dims->d1, ys, xs, b, e); break;
      case 3: bilinear_rows<3>(bytes.data(), out.data(), channels, dims->d1, ys, xs, b, e); break;
      case 4: bilinear_rows<4>(bytes.data(), out.data(), channels, dims->d1, ys, xs, b, e); break;
      default: bilinear_rows<0>(bytes.data(), out.data(), channels, dims->d1, ys, xs, b, e); break;
    }
  };
  if (!out.empty()) for_rows(pool, ys.size(), *size, rows);
  return tensor_from_u8(std::move(out), {static_cast<std::int64_t>(vertical.t), static_cast<std::int64_t>(horizontal.t),
                                         static_cast<std::int64_t>(channels)});
}

tl::expected<Tensor, std::string> resize_filter(const Tensor& tensor, const ResizeAxis& vertical,
                                                const ResizeAxis& horizontal, FilterKind kind,
                                                korvex_base::ParallelPool* pool) {
  auto shape = resize_shape(tensor, vertical, horizontal);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  const ImageDims* dims = &shape->dims;
  const std::size_t channels = dims->d2;
  const std::size_t* size = &shape->size;
  auto& cache = thread_cache();
  const auto wx = cache.get(horizontal, kind);
  const auto wy = cache.get(vertical, kind);

  // Only the source rows some output row reads go through the horizontal
  // pass; the others would be computed and never used.
  std::uint64_t first_row = dims->d0, end_row = 0;
  for (std::size_t y = 0; y < wy->first.size(); ++y) {
    const std::size_t taps = wy->begin[y + 1] - wy->begin[y];
    if (taps == 0) continue;
    first_row = std::min(first_row, wy->first[y]);
    end_row = std::max(end_row, wy->first[y] + taps);
  }
  if (end_row < first_row) end_row = first_row;
  const std::size_t row_len = horizontal.t * channels;
  auto mid_size = output_size(end_row - first_row, horizontal.t, channels);
  if (!mid_size) return tl::unexpected(std::move(mid_size.error()));

  const auto bytes = tensor.to_contiguous_bytes();
  const std::size_t src_stride = dims->d1 * channels;
  // Every value of both buffers is written before it is read, so neither is
  // zero-filled first (that fill cost as much as a pass).
  const auto mid = std::make_unique_for_overwrite<double[]>(*mid_size);
  if (row_len != 0) {
    for_rows(pool, end_row - first_row, *mid_size, [&](std::size_t b, std::size_t e) {
      const auto interleaved = std::make_unique_for_overwrite<double[]>(dims->d1 * kRowGroup * channels);
      std::vector<double> acc(kRowGroup * channels);
      const std::uint8_t* in[kRowGroup];
      double* out[kRowGroup];
      for (std::size_t r = b; r < e; r += kRowGroup) {
        const std::size_t rows = std::min(kRowGroup, e - r);
        for (std::size_t g = 0; g < rows; ++g) {
          in[g] = bytes.data() + (first_row + r + g) * src_stride;
          out[g] = mid.get() + (r + g) * row_len;
        }
        interleave_rows(in, rows, dims->d1, channels, interleaved.get());
        horizontal_group(interleaved.get(), rows, channels, *wx, out, acc.data());
      }
    });
  }
  std::vector<std::uint8_t> out(*size);
  if (row_len != 0) {
    for_rows(pool, vertical.t, *size, [&](std::size_t b, std::size_t e) {
      vertical_rows(mid.get(), first_row, out.data(), row_len, *wy, b, e);
    });
  }
  return tensor_from_u8(std::move(out), {static_cast<std::int64_t>(vertical.t), static_cast<std::int64_t>(horizontal.t),
                                         static_cast<std::int64_t>(channels)});
}

tl::expected<Tensor, std::string> resize_roi(const Tensor& tensor, std::uint32_t th, std::uint32_t tw, bool zoom,
                                             std::string_view resample, double fraction,
                                             korvex_base::ParallelPool* pool) {
  auto dims = image_dims(tensor.shape());
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const std::uint64_t h = dims->d0, w = dims->d1;
  if (th == 0 || tw == 0 || h == 0 || w == 0) {
    return tl::unexpected(fmt::format("cannot resize an image with a zero dimension (source {}x{}, target {}x{})", h, w,
                                      th, tw));
  }
  const auto axis = [&](std::uint64_t n, std::uint32_t t) {
    const double nd = static_cast<double>(n);
    if (!zoom) return ResizeAxis{n, 0.0, nd, t};
    const double d = nd * fraction;
    const double start = (nd - d) * 0.5;
    return ResizeAxis{n, start, d + start, t};
  };
  const ResizeAxis vertical = axis(h, th);
  const ResizeAxis horizontal = axis(w, tw);
  const auto identity = [](const ResizeAxis& a) {
    return a.end == static_cast<double>(a.n) && a.start == 0.0 && a.t == a.n;
  };
  if (identity(vertical) && identity(horizontal)) return tensor;
  if (resample == "bilinear") return resize_bilinear(tensor, vertical, horizontal, pool);
  if (resample == "bilinear_aa") return resize_filter(tensor, vertical, horizontal, FilterKind::BilinearAa, pool);
  if (resample == "bicubic_aa") return resize_filter(tensor, vertical, horizontal, FilterKind::BicubicAa, pool);
  if (resample == "lanczos3_aa") return resize_filter(tensor, vertical, horizontal, FilterKind::Lanczos3Aa, pool);
  if (resample == "area") return resize_filter(tensor, vertical, horizontal, FilterKind::Area, pool);
  return tl::unexpected(fmt::format("unsupported resample {}", korvex_base::quoted(resample)));
}

WeightCacheStats weight_cache_stats() {
  const auto& cache = thread_cache();
  return {cache.entries.size(), cache.weights};
}

void clear_weight_cache() {
  auto& cache = thread_cache();
  cache.entries.clear();
  cache.order.clear();
  cache.weights = 0;
}

}  // namespace korvex_adapters::apply
