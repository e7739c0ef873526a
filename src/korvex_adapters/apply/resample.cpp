// Both resamplers run as two passes over rows of f64 values: a horizontal
// pass turns each source row the output needs into a row of target width,
// and a vertical pass combines those rows into output bytes. Every output
// value is still the same sum, taken in the same order and rounded after
// each operation, as the plain per-pixel form; the passes only decide which
// values are computed once and shared, and how many lanes compute them side
// by side. Contraction is off for this library, so no multiply-add is fused.
#include "korvex_adapters/apply/resample.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <numbers>
#include <optional>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// ---- the weight caches ----------------------------------------------------

struct CacheKey {
  std::uint64_t n, t, start, end;
  std::uint8_t kind;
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

// One per thread and per kind of list; `Build` computes a list for an axis
// and `Size` counts the values it holds.
template <typename List>
struct AxisCache {
  std::unordered_map<CacheKey, std::shared_ptr<const List>, CacheKeyHash> entries;
  std::deque<CacheKey> order;
  std::size_t weights = 0;

  template <typename Build, typename Size>
  std::shared_ptr<const List> get(const ResizeAxis& axis, std::uint8_t kind, Build&& build, Size&& size_of) {
    const CacheKey key{axis.n, axis.t, std::bit_cast<std::uint64_t>(axis.start),
                       std::bit_cast<std::uint64_t>(axis.end), kind};
    if (auto it = entries.find(key); it != entries.end()) return it->second;
    auto list = std::make_shared<const List>(build());
    const std::size_t size = size_of(*list);
    if (size > kCacheMaxWeights) return list;
    while (!order.empty() && (entries.size() >= kCacheMaxEntries || weights + size > kCacheMaxWeights)) {
      auto old = entries.find(order.front());
      weights -= size_of(*old->second);
      entries.erase(old);
      order.pop_front();
    }
    entries.emplace(key, list);
    order.push_back(key);
    weights += size;
    return list;
  }

  void clear() {
    entries.clear();
    order.clear();
    weights = 0;
  }
};

using WeightCache = AxisCache<WeightList>;

WeightCache& thread_cache() {
  thread_local WeightCache cache;
  return cache;
}

std::shared_ptr<const WeightList> cached_weights(const ResizeAxis& axis, FilterKind kind) {
  return thread_cache().get(
      axis, static_cast<std::uint8_t>(kind), [&] { return compute_weights(axis, kind); },
      [](const WeightList& l) { return l.weights.size() + l.first.size(); });
}

// The plain bilinear entry of one output index: its two source indices and
// their weights.
struct LinearTap {
  std::uint64_t i0, i1;
  double one_minus_f, f;
};
using LinearTaps = std::vector<LinearTap>;

LinearTaps linear_taps(const ResizeAxis& axis) {
  LinearTaps taps(axis.t);
  const double scale = (axis.end - axis.start) / static_cast<double>(axis.t);
  for (std::uint64_t i = 0; i < axis.t; ++i) {
    const double src = ((static_cast<double>(i) + 0.5) * scale + axis.start) + (-0.5);
    const std::int64_t k = saturating_f64_to_i64(std::floor(src));
    const std::uint64_t i0 = k < 0 ? 0 : std::min(static_cast<std::uint64_t>(k), axis.n - 1);
    const double f = std::clamp(src - static_cast<double>(i0), 0.0, 1.0);
    taps[i] = {i0, std::min(i0 + 1, axis.n - 1), 1.0 - f, f};
  }
  return taps;
}

std::shared_ptr<const LinearTaps> cached_linear_taps(const ResizeAxis& axis) {
  thread_local AxisCache<LinearTaps> cache;
  return cache.get(axis, 0, [&] { return linear_taps(axis); }, [](const LinearTaps& l) { return 4 * l.size(); });
}

// ---- row kernels -----------------------------------------------------------
//
// Each kernel has a plain form that works for any channel count, and, on
// x86-64 processors with AVX2, a vector form: the horizontal kernels hold
// the 3 or 4 channels of one pixel in the lanes of one vector, the vertical
// ones run along whole rows. Both forms take the same operations on the same
// values in the same order, so the bytes are the same whichever runs. The
// vector forms are built without FMA, so nothing is fused.

std::atomic<bool> g_vector_kernels{true};

bool vector_kernels() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && g_vector_kernels.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

bool vector_pixels(std::size_t channels) { return (channels == 3 || channels == 4) && vector_kernels(); }

// Zero values after a widened row: a 3-channel pixel's vector reads one past
// its pixel, and a pixel's taps padded to four (FourTaps) may read up to
// three pixels past the row's last.
constexpr std::size_t kRowPad = 16;

// A horizontal filter whose pixels all have at most four taps, each pixel's
// taps padded to exactly four with zero weights after its own. A padded tap
// adds +0 (a widened byte times +0) to a sum that is never -0, so the sums
// are the same, and the pixel loop runs without a loop of its own per pixel.
struct FourTaps {
  std::vector<std::uint64_t> first;
  std::vector<double> weights;  // 4 per pixel
};

std::optional<FourTaps> four_taps(const WeightList& wx) {
  const std::size_t t = wx.first.size();
  FourTaps taps;
  taps.first = wx.first;
  taps.weights.assign(4 * t, 0.0);
  for (std::size_t x = 0; x < t; ++x) {
    const auto w = wx.taps(x);
    if (w.size() > 4) return std::nullopt;
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (!std::isfinite(w[k])) return std::nullopt;
      taps.weights[4 * x + k] = w[k];
    }
  }
  return taps;
}

// One source row (bytes) through the horizontal filter weights, each value
// clamped to [0, 255] and kept as an f64. C is the channel count when the
// caller knows it, 0 for any.
template <std::size_t C>
void filter_row_plain(const std::uint8_t* row, std::size_t channels, const WeightList& wx, double* out) {
  const std::size_t ch = C == 0 ? channels : C;
  const std::size_t t = wx.first.size();
  const std::uint64_t* first = wx.first.data();
  const std::size_t* begin = wx.begin.data();
  const double* weights = wx.weights.data();
  for (std::size_t x = 0; x < t; ++x) {
    const double* w = weights + begin[x];
    const std::size_t count = begin[x + 1] - begin[x];
    const std::uint8_t* p = row + first[x] * ch;
    for (std::size_t c = 0; c < ch; ++c) {
      double acc = 0.0;
      for (std::size_t k = 0; k < count; ++k) acc += static_cast<double>(p[k * ch + c]) * w[k];
      out[x * ch + c] = std::min(std::max(acc, 0.0), 255.0);
    }
  }
}

// One source row (bytes) through the plain bilinear weights.
template <std::size_t C>
void linear_row_plain(const std::uint8_t* row, std::size_t channels, const LinearTaps& tx, double* out) {
  const std::size_t ch = C == 0 ? channels : C;
  const std::size_t t = tx.size();
  const LinearTap* taps = tx.data();
  for (std::size_t x = 0; x < t; ++x) {
    const LinearTap& tap = taps[x];
    const std::uint8_t* p0 = row + tap.i0 * ch;
    const std::uint8_t* p1 = row + tap.i1 * ch;
    for (std::size_t c = 0; c < ch; ++c)
      out[x * ch + c] = static_cast<double>(p0[c]) * tap.one_minus_f + static_cast<double>(p1[c]) * tap.f;
  }
}

// Output bytes of rows[0..count) combined with `taps`, the sum starting
// from 0.0 (the filters' vertical pass), for elements [from, n).
void filter_column_plain(const double* const* rows, const double* taps, std::size_t count, std::uint8_t* out,
                         std::size_t from, std::size_t n) {
  for (std::size_t j = from; j < n; ++j) {
    double acc = 0.0;
    for (std::size_t k = 0; k < count; ++k) acc += rows[k][j] * taps[k];
    out[j] = pixel_byte(acc);
  }
}

// Output bytes of top x (1 - f) + bottom x f (bilinear's vertical step),
// for elements [from, n).
void linear_column_plain(const double* top, const double* bottom, double one_minus_f, double f, std::uint8_t* out,
                         std::size_t from, std::size_t n) {
  for (std::size_t j = from; j < n; ++j) out[j] = pixel_byte(top[j] * one_minus_f + bottom[j] * f);
}

#if defined(__x86_64__)
#define KORVEX_AVX2 __attribute__((target("avx2")))

// Bytes as exact f64 lanes: each byte becomes the low bits of 2^52's
// mantissa, and subtracting 2^52 leaves the byte's value.
KORVEX_AVX2 inline __m256d widen_4_avx2(std::uint32_t word) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000);
  const __m256i lanes = _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(word))), magic);
  return _mm256_sub_pd(_mm256_castsi256_pd(lanes), _mm256_castsi256_pd(magic));
}

// The 4 bytes at p as f64 lanes (a 3-channel pixel's fourth lane is the
// next byte; callers make sure it is readable).
KORVEX_AVX2 inline __m256d pixel_avx2(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return widen_4_avx2(word);
}

// A source row as f64 values, with kRowPad zero values after it for the
// lane a 3-channel pixel reads past its own.
KORVEX_AVX2 void widen_row_avx2(const std::uint8_t* src, std::size_t n, double* out) {
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    std::uint32_t word;
    std::memcpy(&word, src + j, sizeof word);
    _mm256_storeu_pd(out + j, widen_4_avx2(word));
  }
  for (; j < n; ++j) out[j] = static_cast<double>(src[j]);
  for (std::size_t k = 0; k < kRowPad; ++k) out[n + k] = 0.0;
}

// pixel_byte on four lanes, as 32-bit integers for the saturating packs
// below: a value from 255 up becomes 255 (min keeps a NaN), the conversion
// rounds to the nearest integer with ties to even (the rounding mode all of
// this arithmetic runs in, as pixel_byte's own rounding does), and NaN,
// which converts to the smallest integer, and values below 0 become 0 in
// the packs.
KORVEX_AVX2 inline __m128i bytes_avx2(__m256d v) {
  return _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_set1_pd(255.0), v));
}

KORVEX_AVX2 inline void store_16_bytes(std::uint8_t* out, __m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i lo = _mm_packus_epi32(a, b);
  const __m128i hi = _mm_packus_epi32(c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
}

KORVEX_AVX2 inline void store_4_bytes(std::uint8_t* out, __m128i a) {
  const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(a, a), a);
  const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
  std::memcpy(out, &word, sizeof word);
}

// Stores the pixel at out; for 3 channels its fourth lane lands on the next
// pixel's first value, which that pixel's own store overwrites, so the row's
// last pixel stores its 3 lanes alone.
template <std::size_t C>
KORVEX_AVX2 inline void store_pixel(double* out, __m256d v) {
  _mm256_storeu_pd(out, v);
}

template <std::size_t C>
KORVEX_AVX2 inline void store_last_pixel(double* out, __m256d v) {
  if constexpr (C == 4) {
    _mm256_storeu_pd(out, v);
  } else {
    _mm256_maskstore_pd(out, _mm256_set_epi64x(0, -1, -1, -1), v);
  }
}

// min(max(acc, 0), 255) with std::max's and std::min's operand order:
// (0 > acc) ? 0 : acc, then (255 < v) ? 255 : v.
KORVEX_AVX2 inline __m256d clamp_to_bytes_avx2(__m256d acc) {
  return _mm256_min_pd(_mm256_set1_pd(255.0), _mm256_max_pd(_mm256_setzero_pd(), acc));
}

template <std::size_t C>
KORVEX_AVX2 inline __m256d filter_pixel_avx2(const double* p, const double* w, std::size_t count) {
  __m256d acc = _mm256_setzero_pd();
  for (std::size_t k = 0; k < count; ++k)
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(p + k * C), _mm256_broadcast_sd(w + k)));
  return clamp_to_bytes_avx2(acc);
}

template <std::size_t C>
KORVEX_AVX2 void filter_row_avx2(const double* row, const WeightList& wx, double* out) {
  const std::size_t t = wx.first.size();
  if (t == 0) return;
  const std::uint64_t* first = wx.first.data();
  const std::size_t* begin = wx.begin.data();
  const double* weights = wx.weights.data();
  for (std::size_t x = 0; x + 1 < t; ++x) {
    store_pixel<C>(out + x * C,
                   filter_pixel_avx2<C>(row + first[x] * C, weights + begin[x], begin[x + 1] - begin[x]));
  }
  const std::size_t x = t - 1;
  store_last_pixel<C>(out + x * C,
                      filter_pixel_avx2<C>(row + first[x] * C, weights + begin[x], begin[x + 1] - begin[x]));
}

template <std::size_t C>
KORVEX_AVX2 inline __m256d four_tap_pixel_avx2(const double* p, const double* w) {
  __m256d acc = _mm256_setzero_pd();
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(p), _mm256_broadcast_sd(w)));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(p + C), _mm256_broadcast_sd(w + 1)));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(p + 2 * C), _mm256_broadcast_sd(w + 2)));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(p + 3 * C), _mm256_broadcast_sd(w + 3)));
  return clamp_to_bytes_avx2(acc);
}

// filter_row_avx2 over FourTaps: two pixels a turn, whose sums are
// independent, so one's additions run while the other's wait.
template <std::size_t C>
KORVEX_AVX2 void four_tap_row_avx2(const double* row, const FourTaps& taps, double* out) {
  const std::size_t t = taps.first.size();
  if (t == 0) return;
  const std::uint64_t* first = taps.first.data();
  const double* weights = taps.weights.data();
  std::size_t x = 0;
  for (; x + 2 < t; x += 2) {
    const __m256d a = four_tap_pixel_avx2<C>(row + first[x] * C, weights + 4 * x);
    const __m256d b = four_tap_pixel_avx2<C>(row + first[x + 1] * C, weights + 4 * x + 4);
    store_pixel<C>(out + x * C, a);
    store_pixel<C>(out + (x + 1) * C, b);
  }
  for (; x + 1 < t; ++x) store_pixel<C>(out + x * C, four_tap_pixel_avx2<C>(row + first[x] * C, weights + 4 * x));
  store_last_pixel<C>(out + x * C, four_tap_pixel_avx2<C>(row + first[x] * C, weights + 4 * x));
}

template <std::size_t C>
KORVEX_AVX2 inline __m256d linear_pixel_avx2(const std::uint8_t* row, const LinearTap& tap) {
  const __m256d a = _mm256_mul_pd(pixel_avx2(row + tap.i0 * C), _mm256_broadcast_sd(&tap.one_minus_f));
  const __m256d b = _mm256_mul_pd(pixel_avx2(row + tap.i1 * C), _mm256_broadcast_sd(&tap.f));
  return _mm256_add_pd(a, b);
}

template <std::size_t C>
KORVEX_AVX2 void linear_row_avx2(const std::uint8_t* row, const LinearTaps& tx, double* out) {
  const std::size_t t = tx.size();
  if (t == 0) return;
  const LinearTap* taps = tx.data();
  std::size_t x = 0;
  for (; x + 2 < t; x += 2) {
    store_pixel<C>(out + x * C, linear_pixel_avx2<C>(row, taps[x]));
    store_pixel<C>(out + (x + 1) * C, linear_pixel_avx2<C>(row, taps[x + 1]));
  }
  for (; x + 1 < t; ++x) store_pixel<C>(out + x * C, linear_pixel_avx2<C>(row, taps[x]));
  store_last_pixel<C>(out + x * C, linear_pixel_avx2<C>(row, taps[x]));
}

// Two source rows through the same weights at once: each pixel's weights
// and offsets are read once for both.
template <std::size_t C>
KORVEX_AVX2 inline void linear_pixel_pair_avx2(const std::uint8_t* row_a, const std::uint8_t* row_b,
                                               const LinearTap& tap, double* out_a, double* out_b, bool last) {
  const std::uint64_t o0 = tap.i0 * C, o1 = tap.i1 * C;
  const __m256d w0 = _mm256_broadcast_sd(&tap.one_minus_f);
  const __m256d w1 = _mm256_broadcast_sd(&tap.f);
  const __m256d a = _mm256_add_pd(_mm256_mul_pd(pixel_avx2(row_a + o0), w0), _mm256_mul_pd(pixel_avx2(row_a + o1), w1));
  const __m256d b = _mm256_add_pd(_mm256_mul_pd(pixel_avx2(row_b + o0), w0), _mm256_mul_pd(pixel_avx2(row_b + o1), w1));
  if (last) {
    store_last_pixel<C>(out_a, a);
    store_last_pixel<C>(out_b, b);
  } else {
    store_pixel<C>(out_a, a);
    store_pixel<C>(out_b, b);
  }
}

template <std::size_t C>
KORVEX_AVX2 void linear_rows_avx2(const std::uint8_t* row_a, const std::uint8_t* row_b, const LinearTaps& tx,
                                  double* out_a, double* out_b) {
  const std::size_t t = tx.size();
  if (t == 0) return;
  const LinearTap* taps = tx.data();
  for (std::size_t x = 0; x + 1 < t; ++x) linear_pixel_pair_avx2<C>(row_a, row_b, taps[x], out_a + x * C, out_b + x * C, false);
  linear_pixel_pair_avx2<C>(row_a, row_b, taps[t - 1], out_a + (t - 1) * C, out_b + (t - 1) * C, true);
}

// One channel: four source rows side by side, the four values of each
// source column in the lanes of one vector, so that a tap is one vector
// operation for four output values. `wide` holds 4 x width values.
KORVEX_AVX2 void filter_rows_gray_avx2(const std::uint8_t* const* rows, std::size_t width, const WeightList& wx,
                                       double* wide, double* const* out) {
  std::size_t j = 0;
  for (; j + 4 <= width; j += 4) {
    __m128i lanes[4];
    for (int r = 0; r < 4; ++r) {
      std::uint32_t word;
      std::memcpy(&word, rows[r] + j, sizeof word);
      lanes[r] = _mm_cvtsi32_si128(static_cast<int>(word));
    }
    // Columns j..j+3, each as the bytes of rows 0..3.
    const __m128i columns = _mm_unpacklo_epi16(_mm_unpacklo_epi8(lanes[0], lanes[1]), _mm_unpacklo_epi8(lanes[2], lanes[3]));
    _mm256_storeu_pd(wide + 4 * j, widen_4_avx2(static_cast<std::uint32_t>(_mm_extract_epi32(columns, 0))));
    _mm256_storeu_pd(wide + 4 * j + 4, widen_4_avx2(static_cast<std::uint32_t>(_mm_extract_epi32(columns, 1))));
    _mm256_storeu_pd(wide + 4 * j + 8, widen_4_avx2(static_cast<std::uint32_t>(_mm_extract_epi32(columns, 2))));
    _mm256_storeu_pd(wide + 4 * j + 12, widen_4_avx2(static_cast<std::uint32_t>(_mm_extract_epi32(columns, 3))));
  }
  for (; j < width; ++j)
    for (int r = 0; r < 4; ++r) wide[4 * j + r] = static_cast<double>(rows[r][j]);
  const std::size_t t = wx.first.size();
  const std::uint64_t* first = wx.first.data();
  const std::size_t* begin = wx.begin.data();
  const double* weights = wx.weights.data();
  alignas(32) double values[4];
  for (std::size_t x = 0; x < t; ++x) {
    _mm256_store_pd(values, filter_pixel_avx2<4>(wide + first[x] * 4, weights + begin[x], begin[x + 1] - begin[x]));
    for (int r = 0; r < 4; ++r) out[r][x] = values[r];
  }
}

KORVEX_AVX2 void filter_column_avx2(const double* const* rows, const double* taps, std::size_t count,
                                    std::uint8_t* out, std::size_t n) {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t k = 0; k < count; ++k) {
      const double* q = rows[k] + j;
      const __m256d w = _mm256_broadcast_sd(taps + k);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(q), w));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(q + 4), w));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(q + 8), w));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(q + 12), w));
    }
    store_16_bytes(out + j, bytes_avx2(a0), bytes_avx2(a1), bytes_avx2(a2), bytes_avx2(a3));
  }
  for (; j + 4 <= n; j += 4) {
    __m256d a = _mm256_setzero_pd();
    for (std::size_t k = 0; k < count; ++k)
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(rows[k] + j), _mm256_broadcast_sd(taps + k)));
    store_4_bytes(out + j, bytes_avx2(a));
  }
  // The remainder runs in SSE code: leave the upper halves clean first, or
  // every SSE instruction after this (libm's too) pays for them.
  _mm256_zeroupper();
  filter_column_plain(rows, taps, count, out, j, n);
}

KORVEX_AVX2 inline __m128i linear_bytes_avx2(const double* top, const double* bottom, __m256d w0, __m256d w1) {
  return bytes_avx2(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(top), w0), _mm256_mul_pd(_mm256_loadu_pd(bottom), w1)));
}

KORVEX_AVX2 void linear_column_avx2(const double* top, const double* bottom, double one_minus_f, double f,
                                    std::uint8_t* out, std::size_t n) {
  const __m256d w0 = _mm256_set1_pd(one_minus_f), w1 = _mm256_set1_pd(f);
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    store_16_bytes(out + j, linear_bytes_avx2(top + j, bottom + j, w0, w1),
                   linear_bytes_avx2(top + j + 4, bottom + j + 4, w0, w1),
                   linear_bytes_avx2(top + j + 8, bottom + j + 8, w0, w1),
                   linear_bytes_avx2(top + j + 12, bottom + j + 12, w0, w1));
  }
  for (; j + 4 <= n; j += 4) store_4_bytes(out + j, linear_bytes_avx2(top + j, bottom + j, w0, w1));
  _mm256_zeroupper();  // as above
  linear_column_plain(top, bottom, one_minus_f, f, out, j, n);
}
#endif

// Per task: whether the filters' horizontal pass takes its vector form, and
// then the source row it reads, widened to f64 once (each value is read by
// several output pixels), with kRowPad values after it.
struct WideRow {
  WideRow(std::size_t values, std::size_t channels)
      : values(values),
        vector(vector_pixels(channels)),
        wide(vector ? std::make_unique<double[]>(values + kRowPad) : nullptr) {}
  std::size_t values;
  bool vector;
  std::unique_ptr<double[]> wide;
};

void filter_row(const std::uint8_t* row, std::size_t channels, const WeightList& wx, const FourTaps* four,
                WideRow& scratch, double* out) {
#if defined(__x86_64__)
  if (scratch.vector) {
    widen_row_avx2(row, scratch.values, scratch.wide.get());
    if (four != nullptr) {
      if (channels == 3) return four_tap_row_avx2<3>(scratch.wide.get(), *four, out);
      return four_tap_row_avx2<4>(scratch.wide.get(), *four, out);
    }
    if (channels == 3) return filter_row_avx2<3>(scratch.wide.get(), wx, out);
    return filter_row_avx2<4>(scratch.wide.get(), wx, out);
  }
#endif
  switch (channels) {
    case 1: return filter_row_plain<1>(row, channels, wx, out);
    case 3: return filter_row_plain<3>(row, channels, wx, out);
    case 4: return filter_row_plain<4>(row, channels, wx, out);
    default: return filter_row_plain<0>(row, channels, wx, out);
  }
}

// Per task: whether plain bilinear's horizontal step takes its vector form,
// which reads each of a pixel's two taps straight from the source bytes, 4
// bytes for a 3-channel pixel; the image's last row is then read from a copy
// with room after it.
struct ByteRows {
  ByteRows(const std::uint8_t* bytes, std::uint64_t rows, std::size_t stride, std::size_t channels)
      : bytes(bytes), rows(rows), stride(stride), vector(vector_pixels(channels)) {}
  const std::uint8_t* row(std::uint64_t r) {
    if (!vector || r + 1 != rows) return bytes + r * stride;
    if (!last) {
      last = std::make_unique<std::uint8_t[]>(stride + 4);
      std::memcpy(last.get(), bytes + r * stride, stride);
    }
    return last.get();
  }
  const std::uint8_t* bytes;
  std::uint64_t rows;
  std::size_t stride;
  bool vector;
  std::unique_ptr<std::uint8_t[]> last;
};

// Rows a and b; when both are needed at once the vector form computes them
// in one sweep.
void linear_rows(ByteRows& source, std::uint64_t a, std::uint64_t b, std::size_t channels, const LinearTaps& tx,
                 double* out_a, double* out_b);

void linear_row(ByteRows& source, std::uint64_t r, std::size_t channels, const LinearTaps& tx, double* out) {
#if defined(__x86_64__)
  if (source.vector) {
    if (channels == 3) return linear_row_avx2<3>(source.row(r), tx, out);
    return linear_row_avx2<4>(source.row(r), tx, out);
  }
#endif
  switch (channels) {
    case 1: return linear_row_plain<1>(source.row(r), channels, tx, out);
    case 3: return linear_row_plain<3>(source.row(r), channels, tx, out);
    case 4: return linear_row_plain<4>(source.row(r), channels, tx, out);
    default: return linear_row_plain<0>(source.row(r), channels, tx, out);
  }
}

void linear_rows(ByteRows& source, std::uint64_t a, std::uint64_t b, std::size_t channels, const LinearTaps& tx,
                 double* out_a, double* out_b) {
#if defined(__x86_64__)
  if (source.vector) {
    const std::uint8_t* row_a = source.row(a);
    const std::uint8_t* row_b = source.row(b);
    if (channels == 3) return linear_rows_avx2<3>(row_a, row_b, tx, out_a, out_b);
    return linear_rows_avx2<4>(row_a, row_b, tx, out_a, out_b);
  }
#endif
  linear_row(source, a, channels, tx, out_a);
  linear_row(source, b, channels, tx, out_b);
}

void filter_column(const double* const* rows, const double* taps, std::size_t count, std::uint8_t* out,
                   std::size_t n) {
#if defined(__x86_64__)
  if (vector_kernels()) return filter_column_avx2(rows, taps, count, out, n);
#endif
  filter_column_plain(rows, taps, count, out, 0, n);
}

void linear_column(const double* top, const double* bottom, double one_minus_f, double f, std::uint8_t* out,
                   std::size_t n) {
#if defined(__x86_64__)
  if (vector_kernels()) return linear_column_avx2(top, bottom, one_minus_f, f, out, n);
#endif
  linear_column_plain(top, bottom, one_minus_f, f, out, 0, n);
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
  const ImageDims dims = shape->dims;
  const std::size_t channels = dims.d2;
  const auto bytes = tensor.to_contiguous_bytes();
  const auto ys = cached_linear_taps(vertical);
  const auto xs = cached_linear_taps(horizontal);
  const std::size_t row_len = horizontal.t * channels;
  const std::size_t src_stride = dims.d1 * channels;
  std::vector<std::uint8_t> out(shape->size);
  if (out.empty()) {
    return tensor_from_u8(std::move(out), {static_cast<std::int64_t>(vertical.t),
                                           static_cast<std::int64_t>(horizontal.t), static_cast<std::int64_t>(channels)});
  }
  // top and bottom of an output pixel are the horizontal step on its two
  // source rows; each source row's horizontal values are computed once per
  // run of output rows and kept while the following rows still read them.
  for_rows(pool, vertical.t, shape->size, [&](std::size_t b, std::size_t e) {
    ByteRows source(bytes.data(), dims.d0, src_stride, channels);
    const auto slots = std::make_unique<double[]>(2 * row_len);
    double* slot[2] = {slots.get(), slots.get() + row_len};
    std::uint64_t held[2] = {UINT64_MAX, UINT64_MAX};
    const auto source_row = [&](std::uint64_t r, std::uint64_t keep) -> const double* {
      for (int s = 0; s < 2; ++s)
        if (held[s] == r) return slot[s];
      const int s = held[0] == keep ? 1 : 0;
      linear_row(source, r, channels, *xs, slot[s]);
      held[s] = r;
      return slot[s];
    };
    for (std::size_t y = b; y < e; ++y) {
      const LinearTap& tap = (*ys)[y];
      if (tap.i0 != tap.i1 && held[0] != tap.i0 && held[1] != tap.i0 && held[0] != tap.i1 && held[1] != tap.i1) {
        linear_rows(source, tap.i0, tap.i1, channels, *xs, slot[0], slot[1]);
        held[0] = tap.i0;
        held[1] = tap.i1;
      }
      const double* top = source_row(tap.i0, tap.i1);
      const double* bottom = source_row(tap.i1, tap.i0);
      linear_column(top, bottom, tap.one_minus_f, tap.f, out.data() + y * row_len, row_len);
    }
  });
  return tensor_from_u8(std::move(out), {static_cast<std::int64_t>(vertical.t), static_cast<std::int64_t>(horizontal.t),
                                         static_cast<std::int64_t>(channels)});
}

tl::expected<Tensor, std::string> resize_filter(const Tensor& tensor, const ResizeAxis& vertical,
                                                const ResizeAxis& horizontal, FilterKind kind,
                                                korvex_base::ParallelPool* pool) {
  auto shape = resize_shape(tensor, vertical, horizontal);
  if (!shape) return tl::unexpected(std::move(shape.error()));
  const ImageDims dims = shape->dims;
  const std::size_t channels = dims.d2;
  const auto wx = cached_weights(horizontal, kind);
  const auto wy = cached_weights(vertical, kind);

  // Only the source rows some output row reads go through the horizontal
  // pass; the others would be computed and never used.
  std::uint64_t first_row = dims.d0, end_row = 0;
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
  const std::size_t src_stride = dims.d1 * channels;
  // Every value of both buffers is written before it is read, so neither is
  // zero-filled first (that fill cost as much as a pass).
  const auto mid = std::make_unique_for_overwrite<double[]>(*mid_size);
  std::vector<std::uint8_t> out(shape->size);
  std::optional<FourTaps> four;
  if (vector_pixels(channels)) four = four_taps(*wx);
  if (row_len != 0) {
    // Whether the pool is worth waking is the output's size for both passes:
    // a small output from a larger frame is still quicker on one thread.
    for_rows(pool, end_row - first_row, shape->size, [&](std::size_t b, std::size_t e) {
      WideRow scratch(src_stride, channels);
      std::size_t r = b;
#if defined(__x86_64__)
      if (channels == 1 && vector_kernels()) {
        const auto wide = std::make_unique_for_overwrite<double[]>(4 * src_stride);
        for (; r + 4 <= e; r += 4) {
          const std::uint8_t* in[4];
          double* to[4];
          for (std::size_t g = 0; g < 4; ++g) {
            in[g] = bytes.data() + (first_row + r + g) * src_stride;
            to[g] = mid.get() + (r + g) * row_len;
          }
          filter_rows_gray_avx2(in, src_stride, *wx, wide.get(), to);
        }
      }
#endif
      for (; r < e; ++r)
        filter_row(bytes.data() + (first_row + r) * src_stride, channels, *wx, four ? &*four : nullptr, scratch,
                   mid.get() + r * row_len);
    });
    for_rows(pool, vertical.t, shape->size, [&](std::size_t b, std::size_t e) {
      std::vector<const double*> rows;
      for (std::size_t y = b; y < e; ++y) {
        const auto taps = wy->taps(y);
        rows.clear();
        for (std::size_t k = 0; k < taps.size(); ++k) rows.push_back(mid.get() + (wy->first[y] + k - first_row) * row_len);
        filter_column(rows.data(), taps.data(), taps.size(), out.data() + y * row_len, row_len);
      }
    });
  }
  return tensor_from_u8(std::move(out), {static_cast<std::int64_t>(vertical.t), static_cast<std::int64_t>(horizontal.t),
                                         static_cast<std::int64_t>(channels)});
}

tl::expected<Tensor, std::string> resize_roi(const Tensor& tensor, std::uint32_t th, std::uint32_t tw, bool zoom,
                                             spec::Resample resample, double fraction,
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
  switch (resample) {
    case spec::Resample::Bilinear: return resize_bilinear(tensor, vertical, horizontal, pool);
    case spec::Resample::BilinearAa: return resize_filter(tensor, vertical, horizontal, FilterKind::BilinearAa, pool);
    case spec::Resample::BicubicAa: return resize_filter(tensor, vertical, horizontal, FilterKind::BicubicAa, pool);
    case spec::Resample::Lanczos3Aa: return resize_filter(tensor, vertical, horizontal, FilterKind::Lanczos3Aa, pool);
    case spec::Resample::Area: return resize_filter(tensor, vertical, horizontal, FilterKind::Area, pool);
  }
  return tl::unexpected(std::string("unknown resampler"));  // unreachable: every kind is handled above
}

WeightCacheStats weight_cache_stats() {
  const auto& cache = thread_cache();
  return {cache.entries.size(), cache.weights};
}

void clear_weight_cache() { thread_cache().clear(); }

void set_vector_kernels(bool enabled) { g_vector_kernels.store(enabled, std::memory_order_relaxed); }

}  // namespace korvex_adapters::apply
