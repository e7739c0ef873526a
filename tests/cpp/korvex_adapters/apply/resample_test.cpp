/*
 * Tests resize_roi against hand-worked values, hashes and a slow reference written in this file.
 * The reference has two routes: ref_bilinear blends four pixels, and ref_filter does the other
 * resamplers in a horizontal and then a vertical pass, with weights from ref_weights. Results are
 * compared byte for byte, so the order of arithmetic and the rounding in the reference matter. Two
 * pieces of state outlive a call, the vector-kernel switch and the per-thread weight cache, and
 * the tests that touch them put them back or clear them.
 */
#include "korvex_adapters/apply/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex_adapters/apply/value.hpp"

namespace {

using namespace korvex_adapters::apply;
using Bytes = std::vector<std::uint8_t>;

// The tests name resamplers as a model spec does.
korvex_adapters::spec::Resample kind(std::string_view name) { return *korvex_adapters::spec::resample_from_name(name); }

// Sides are given as height, width, channels, and the bytes must number h * w * c.
Tensor image(std::int64_t h, std::int64_t w, std::int64_t c, Bytes bytes) { return tensor_from_u8(std::move(bytes), {h, w, c}); }

Bytes bytes_of(const Tensor& t) {
  auto b = t.to_contiguous_bytes();
  return {b.data(), b.data() + b.size()};
}

// ---- an independent, straightforward reference --------------------------
// Per output pixel, every weight recomputed, every row of the source passed
// horizontally, rounding with std::nearbyint.

std::uint8_t ref_byte(double v) {
  // NaN has no integer value and converting it is undefined, so it is settled first.
  if (std::isnan(v)) return 0;
  // In the default rounding mode nearbyint takes exact halves to the even neighbour: 0.5 gives 0,
  // 1.5 gives 2 and 37.5 gives 38.
  const double r = std::nearbyint(v);
  // The limits are applied before the cast, because converting a double outside the byte range is
  // undefined.
  return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// A cast that saturates instead of being undefined for huge values. The upper literal is not
// representable as a double and becomes 2^63, the first value that does not fit, hence >= there.
std::int64_t ref_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// One axis of a resize: n source pixels, the region from start to end in source coordinates, and t
// output pixels. All are doubles so that the weight arithmetic needs no conversions.
struct RefAxis {
  double n, start, end, t;
};

// Weight at distance x from the centre, in kernel units. Names other than the first two fall
// through to Lanczos; "area" does not come here, since ref_weights measures overlap for it.
double ref_kernel(const std::string& name, double x) {
  const double a = std::fabs(x);
  if (name == "bilinear_aa") return std::max(1 - a, 0.0);
  if (name == "bicubic_aa") {
    // The cubic with parameter -0.5, in nested form. The two pieces meet at 0 when a is 1, and the
    // outer one reaches 0 again at 2.
    if (a < 1) return ((1.5 * a + (-2.5)) * a) * a + 1;
    if (a < 2) return ((((a + (-5)) * a) + 8) * a + (-4)) * (-0.5);
    return 0;
  }
  if (a >= 3) return 0;
  // At 0 the quotient would be 0/0, so the limit 1 is returned instead.
  auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); };
  return sinc(a) * sinc(a / 3);
}

// (first index, weights) of output index i.
std::pair<std::int64_t, std::vector<double>> ref_weights(const RefAxis& ax, const std::string& name, std::int64_t i) {
  // Source pixels per output pixel: above 1 when shrinking, below 1 when enlarging.
  const double scale = (ax.end - ax.start) / ax.t;
  const bool area = name == "area";
  // Shrinking widens the kernel by the scale so that no source pixel is skipped, while enlarging
  // leaves it at its natural width. Area follows the scale both ways. NaN is tested first because
  // std::max(NaN, 1.0) would return the NaN.
  const double fs = area ? scale : (std::isnan(scale) ? 1.0 : std::max(scale, 1.0));
  const double base = name == "bilinear_aa" ? 1.0 : name == "bicubic_aa" ? 2.0 : name == "lanczos3_aa" ? 3.0 : 0.5;
  const double support = fs * base;
  // Pixel i has its centre at i + 0.5. With scale 2 and start 0, output 0 is centred on source
  // position 1.
  const double centre = (i + 0.5) * scale + ax.start;
  // Area takes in each pixel that its window touches, even in part, hence floor and ceil. The
  // other kernels round both ends to the nearest pixel edge.
  std::int64_t lo = area ? ref_i64(std::floor(centre - support)) : ref_i64(std::trunc((centre - support) + 0.5));
  std::int64_t hi = area ? ref_i64(std::ceil(centre + support)) : ref_i64(std::trunc((centre + support) + 0.5));
  const auto n = static_cast<std::int64_t>(ax.n);
  // Limits the range to the source, with hi no lower than lo, so a window that lies outside gives
  // an empty list and not a negative count.
  lo = std::min(std::max(lo, std::int64_t{0}), n);
  hi = std::min(std::max(hi, lo), n);
  std::vector<double> w;
  double sum = -0.0;
  for (std::int64_t j = lo; j < hi; ++j) {
    double v = 0;
    if (area) {
      // The length of pixel [j, j + 1] that lies in the window. Going from 4 to 2, output 0 covers
      // 0 to 2, so pixels 0 and 1 each weigh 1, and 0.5 after normalizing.
      v = std::max(std::min(centre + fs * 0.5, j + 1.0) - std::max(centre - fs * 0.5, static_cast<double>(j)), 0.0);
    } else {
      v = ref_kernel(name, ((j + 0.5) - centre) / fs);
    }
    w.push_back(v);
    sum += v;
  }
  // Makes the weights add up to 1, so a flat image keeps its level even where the window is cut at
  // an edge. A sum that is zero, negative or NaN is not divided by.
  if (sum > 0)
    for (double& v : w) v /= sum;
  return {lo, w};
}

Bytes ref_filter(const Bytes& src, int H, int W, int C, const RefAxis& vy, const RefAxis& vx, const std::string& name) {
  const int th = static_cast<int>(vy.t), tw = static_cast<int>(vx.t);
  // The horizontal result for all H source rows, kept as doubles: rounding happens once, at the
  // end of the vertical pass.
  std::vector<double> mid(static_cast<std::size_t>(H) * tw * C, 0.0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < tw; ++x) {
      auto [lo, w] = ref_weights(vx, name, x);
      for (int c = 0; c < C; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < w.size(); ++k) acc += src[(y * W + lo + k) * C + c] * w[k];
        // Kernels with negative lobes can leave the byte range. The value is limited here, before
        // the vertical pass, but not rounded.
        mid[(y * tw + x) * C + c] = std::min(std::max(acc, 0.0), 255.0);
      }
    }
  Bytes out(static_cast<std::size_t>(th) * tw * C);
  for (int y = 0; y < th; ++y) {
    auto [lo, w] = ref_weights(vy, name, y);
    for (int x = 0; x < tw; ++x)
      for (int c = 0; c < C; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < w.size(); ++k) acc += mid[((lo + k) * tw + x) * C + c] * w[k];
        out[(y * tw + x) * C + c] = ref_byte(acc);
      }
  }
  return out;
}

Bytes ref_bilinear(const Bytes& src, int H, int W, int C, const RefAxis& vy, const RefAxis& vx) {
  // Gives the two neighbours of an output pixel and the share f of the second. Enlarging 2 to 4,
  // output 1 sits at 1.5 * 0.5 - 0.5 = 0.25, so it takes 75% of pixel 0 and 25% of pixel 1.
  auto entry = [](const RefAxis& ax, int i) {
    const double scale = (ax.end - ax.start) / ax.t;
    const double s = ((i + 0.5) * scale + ax.start) + (-0.5);
    const std::int64_t k = ref_i64(std::floor(s));
    const auto n = static_cast<std::int64_t>(ax.n);
    const std::int64_t i0 = k < 0 ? 0 : std::min(k, n - 1);
    const std::int64_t i1 = std::min(i0 + 1, n - 1);
    // Beyond the border f is held within 0 to 1, so the edge pixel repeats. In the same example
    // output 0 sits at -0.25 and becomes pixel 0 alone.
    const double f = std::min(std::max(s - i0, 0.0), 1.0);
    return std::tuple{i0, i1, f};
  };
  const int th = static_cast<int>(vy.t), tw = static_cast<int>(vx.t);
  Bytes out(static_cast<std::size_t>(th) * tw * C);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      auto [y0, y1, fy] = entry(vy, y);
      auto [x0, x1, fx] = entry(vx, x);
      for (int c = 0; c < C; ++c) {
        auto p = [&](std::int64_t r, std::int64_t s) { return static_cast<double>(src[(r * W + s) * C + c]); };
        // Blends along each of the two rows first and then between them, and rounds only the final
        // value.
        const double top = p(y0, x0) * (1 - fx) + p(y0, x1) * fx;
        const double bottom = p(y1, x0) * (1 - fx) + p(y1, x1) * fx;
        out[(y * tw + x) * C + c] = ref_byte(top * (1 - fy) + bottom * fy);
      }
    }
  return out;
}

// ---- goldens -----------------------------------------------------------

TEST(Resample, BilinearGoldens) {
  struct Case {
    Bytes src;
    std::uint32_t th;
    Bytes want;
  };
  // Plain bilinear reads two neighbours even when shrinking: from 4 to 2 the positions are 0.5 and
  // 2.5, which gives (0 + 100) / 2 = 50 and (200 + 250) / 2 = 225.
  const Case cases[] = {
      {{0, 100}, 4, {0, 25, 75, 100}},
      {{0, 100, 200, 250}, 2, {50, 225}},
      {{0, 1}, 1, {0}},  // half of each: 0.5 rounds to the even 0
      {{1, 2}, 1, {2}},  // 1.5 rounds to the even 2
  };
  for (const auto& c : cases) {
    auto out = resize_roi(image(static_cast<std::int64_t>(c.src.size()), 1, 1, c.src), c.th, 1, false, kind("bilinear"), 1.0);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(bytes_of(*out), c.want);
    EXPECT_EQ(out->shape(), (Tensor::Shape{c.th, 1, 1}));
  }
}

// Exact halves are what separates the rounding rules: for a mean of 0.5, rounding half up would
// give 1.
TEST(Resample, AreaMeansOfHalvesRoundToEven) {
  auto out = resize_roi(image(2, 1, 1, {0, 1}), 1, 1, false, kind("area"), 1.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), Bytes{0});  // mean 0.5 -> 0
  out = resize_roi(image(2, 1, 1, {1, 2}), 1, 1, false, kind("area"), 1.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), Bytes{2});  // mean 1.5 -> 2
}

TEST(Resample, AntialiasTapsWidenWhenShrinking) {
  // Scale 2 doubles the triangle's radius to 2 around centre 1. Pixels 0, 1 and 2 lie 0.5, 0.5 and
  // 1.5 away, so their raw weights are 0.75, 0.75 and 0.25, with sum 1.75.
  const auto list = compute_weights({4, 0.0, 4.0, 2}, FilterKind::BilinearAa);
  ASSERT_EQ(list.first.size(), 2u);
  EXPECT_EQ(list.first[0], 0u);
  const auto taps = list.taps(0);
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[0], 0.75 / 1.75);
  EXPECT_EQ(taps[1], 0.75 / 1.75);
  EXPECT_EQ(taps[2], 0.25 / 1.75);
}

// Shrinking averages whole pairs. When enlarging from 2 to 4 each window is half a pixel wide and
// lies inside one source pixel, so that pixel is repeated.
TEST(Resample, AreaAveragesWhenShrinkingAndRepeatsWhenEnlarging) {
  auto down = resize_roi(image(4, 1, 1, {0, 100, 200, 250}), 2, 1, false, kind("area"), 1.0);
  ASSERT_TRUE(down);
  EXPECT_EQ(bytes_of(*down), (Bytes{50, 225}));
  auto up = resize_roi(image(2, 1, 1, {10, 90}), 4, 1, false, kind("area"), 1.0);
  ASSERT_TRUE(up);
  EXPECT_EQ(bytes_of(*up), (Bytes{10, 10, 90, 90}));
}

// Same size and no zoom must return the input's own buffer, for each resampler name. With zoom on,
// equal sizes still mean a real resample, as the zoom test below shows.
TEST(Resample, IdentityReturnsTheInputWhateverTheResampler) {
  const Tensor src = image(2, 3, 1, {1, 2, 3, 4, 5, 6});
  for (std::string_view name : korvex_adapters::spec::kResampleNames) {
    auto out = resize_roi(src, 2, 3, false, kind(name), 1.0);
    ASSERT_TRUE(out) << name;
    EXPECT_TRUE(out->storage().shares_buffer_with(src.storage())) << name;
  }
}

TEST(Resample, NamesAreReadExactlyAndWrittenBackUnchanged) {
  for (std::string_view name : korvex_adapters::spec::kResampleNames) {
    auto resampler = korvex_adapters::spec::resample_from_name(name);
    ASSERT_TRUE(resampler) << name;
    EXPECT_EQ(korvex_adapters::spec::wire_name(*resampler), name);
  }
  // Near misses: a name outside the set, a capital, a trailing space, the empty string and a
  // shortened form must all be refused.
  for (std::string_view name : {"nearest", "Bilinear", "bilinear ", "", "cubic"})
    EXPECT_FALSE(korvex_adapters::spec::resample_from_name(name)) << name;
}

TEST(Resample, Failures) {
  struct Case {
    Tensor src;
    std::uint32_t th, tw;
    const char* name;
    std::string want;
  };
  // A zero on either side, source or target, is refused, and the message gives both sizes so that
  // the culprit shows. The other rows have the wrong number of axes and the wrong element type.
  const Case cases[] = {
      {image(2, 3, 1, Bytes(6)), 0, 5, "bilinear", "cannot resize an image with a zero dimension (source 2x3, target 0x5)"},
      {image(0, 3, 1, {}), 2, 2, "bilinear", "cannot resize an image with a zero dimension (source 0x3, target 2x2)"},
      {tensor_from_u8(Bytes(6), {2, 3}), 4, 4, "area", "expected an HWC image with 3 axes, got shape [2, 3]"},
      {*Tensor::from_vec(Bytes(24), {2, 3, 1}, korvex_spaces::DType::Float32), 4, 4, "area",
       "resize expects uint8 image data"},
  };
  for (const auto& c : cases) {
    auto out = resize_roi(c.src, c.th, c.tw, false, kind(c.name), 1.0);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error(), c.want);
  }
}

TEST(Resample, ZoomResamplesTheCentredRegion) {
  // Fraction 0.5 on 4 x 4: the ROI [1, 3) of each axis at scale 0.5.
  Bytes src(16);
  // Pixel (row, column) holds 40 * row + 10 * column, so the value at a fractional position can be
  // worked out by hand.
  for (int i = 0; i < 16; ++i) src[i] = static_cast<std::uint8_t>(i * 10);
  const Tensor t = image(4, 4, 1, src);
  auto out = resize_roi(t, 4, 4, true, kind("bilinear"), 0.5);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), ref_bilinear(src, 4, 4, 1, {4, 1, 3, 4}, {4, 1, 3, 4}));
  EXPECT_EQ(bytes_of(*out)[0], 38);  // (0.75, 0.75) -> 7.5 + 30 = 37.5 -> 38
}

TEST(Resample, HorizontalOvershootIsClampedBeforeTheVerticalPass) {
  // A sharp edge enlarged with Lanczos rings above 255 in the horizontal pass.
  const Bytes src{0, 0, 255, 255, 255, 0, 0, 255, 255, 255};
  auto out = resize_roi(image(2, 5, 1, src), 3, 13, false, kind("lanczos3_aa"), 1.0);
  ASSERT_TRUE(out);
  // The reference limits the horizontal values to 0..255 before its second pass.
  EXPECT_EQ(bytes_of(*out), ref_filter(src, 2, 5, 1, {2, 0, 2, 3}, {5, 0, 5, 13}, "lanczos3_aa"));
}

TEST(Resample, EveryResamplerMatchesTheStraightforwardReference) {
  // Both sides are odd, so centred regions and windows fall between pixels.
  constexpr int H = 37, W = 53, C = 3;
  std::mt19937 rng(7);
  Bytes src(H * W * C);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 0xFF);
  const Tensor t = image(H, W, C, src);
  struct Size {
    std::uint32_t th, tw;
    bool zoom;
    double f;
  };
  const Size sizes[] = {{17, 11, false, 1.0}, {80, 120, false, 1.0}, {37, 20, false, 1.0},
                        {64, 64, true, 0.8},  {13, 29, true, 0.37}};
  for (const char* name : {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"}) {
    for (const auto& s : sizes) {
      const auto axis = [&](double n, double t) {
        if (!s.zoom) return RefAxis{n, 0, n, t};
        // The centred region: 37 rows at 0.8 keep d = 29.6, from 3.7 to 33.3. The end is formed as
        // d + start, and since bytes must match exactly, this arithmetic should not be rearranged.
        const double d = n * s.f, start = (n - d) * 0.5;
        return RefAxis{n, start, d + start, t};
      };
      const RefAxis vy = axis(H, s.th), vx = axis(W, s.tw);
      // Bilinear has no widened kernel and so needs its own reference.
      const Bytes want = std::string(name) == "bilinear" ? ref_bilinear(src, H, W, C, vy, vx)
                                                          : ref_filter(src, H, W, C, vy, vx, name);
      // Runs each size without a pool and with the default one against the same expected bytes.
      // The cast gives both list elements one type, which the braced list needs.
      for (auto* pool : {static_cast<korvex_base::ParallelPool*>(nullptr), default_resize_pool()}) {
        auto out = resize_roi(t, s.th, s.tw, s.zoom, kind(name), s.f, pool);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(bytes_of(*out), want) << name << " " << s.th << "x" << s.tw << (pool ? " pooled" : "");
      }
    }
  }
}

// Frame sizes, channel counts and zooms where the passes take different
// roads: 3 and 4 channels run one pixel per vector, other counts element by
// element; odd sides, enlarging and shrinking, a game frame to 84 x 84. Both
// the vector and the plain forms must give the reference's bytes.
TEST(Resample, EveryFormMatchesTheReferenceAcrossShapesAndChannelCounts) {
  struct Case {
    int h, w, c;
    std::uint32_t th, tw;
    bool zoom;
    double f;
  };
  // Besides the frames, the rows cover a source one pixel high, one that is one pixel wide, a
  // target one pixel wide, and a zoom whose target equals the source size.
  const Case cases[] = {
      {210, 160, 3, 84, 84, false, 1.0}, {210, 160, 1, 84, 84, false, 1.0}, {210, 160, 4, 84, 84, false, 1.0},
      {7, 5, 3, 19, 23, false, 1.0},     {31, 17, 4, 9, 5, false, 1.0},     {13, 29, 1, 13, 11, false, 1.0},
      {1, 9, 3, 3, 4, false, 1.0},       {9, 1, 4, 4, 3, false, 1.0},       {15, 21, 2, 8, 33, false, 1.0},
      {25, 19, 5, 11, 7, true, 0.7},     {45, 61, 3, 45, 61, true, 0.55},   {16, 16, 4, 3, 1, false, 1.0},
  };
  std::mt19937 rng(43);
  for (const auto& k : cases) {
    Bytes src(static_cast<std::size_t>(k.h) * k.w * k.c);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 0xFF);
    const Tensor t = image(k.h, k.w, k.c, src);
    const auto axis = [&](double n, double target) {
      if (!k.zoom) return RefAxis{n, 0, n, target};
      const double d = n * k.f, start = (n - d) * 0.5;
      return RefAxis{n, start, d + start, target};
    };
    const RefAxis vy = axis(k.h, k.th), vx = axis(k.w, k.tw);
    for (const char* name : {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"}) {
      const Bytes want = std::string(name) == "bilinear" ? ref_bilinear(src, k.h, k.w, k.c, vy, vx)
                                                          : ref_filter(src, k.h, k.w, k.c, vy, vx, name);
      for (bool vector : {true, false}) {
        set_vector_kernels(vector);
        auto out = resize_roi(t, k.th, k.tw, k.zoom, kind(name), k.f, nullptr);
        // Put back before the assertion, which may leave the test early; otherwise later tests
        // would run with whatever this round had set.
        set_vector_kernels(true);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(bytes_of(*out), want) << name << " " << k.h << "x" << k.w << "x" << k.c << " -> " << k.th << "x"
                                        << k.tw << (vector ? " vector" : " plain");
      }
    }
  }
}

// The bytes of a few resizes pinned, so that the implementation and the
// reference above cannot drift together. Bilinear and area use nothing but
// IEEE arithmetic, so their bytes are the same on every machine.
TEST(Resample, PinnedBytesOfBilinearAndArea) {
  struct Case {
    int h, w, c;
    std::uint32_t th, tw;
    const char* name;
    std::uint64_t fnv1a;
  };
  const Case cases[] = {
      {210, 160, 3, 84, 84, "bilinear", 9651946281382191117ull},
      {210, 160, 3, 84, 84, "area", 36469815872693477ull},
      {210, 160, 1, 84, 84, "bilinear", 1165680723358188578ull},
      {210, 160, 1, 84, 84, "area", 14049329889051135488ull},
      {11, 7, 4, 23, 15, "bilinear", 11117556961036969942ull},
      {11, 7, 4, 23, 15, "area", 17623968240886306930ull},
  };
  for (const auto& k : cases) {
    // Seeded anew for each row, so the input does not depend on the order of the table. The
    // standard fixes the output of mt19937, which keeps the source bytes equal on all platforms.
    std::mt19937 rng(2026);
    Bytes src(static_cast<std::size_t>(k.h) * k.w * k.c);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 0xFF);
    auto out = resize_roi(image(k.h, k.w, k.c, src), k.th, k.tw, false, kind(k.name), 1.0, nullptr);
    ASSERT_TRUE(out) << out.error();
    std::uint64_t h = 14695981039346656037ull;
    // 64-bit FNV-1a: xor the byte in, then multiply, with unsigned overflow wrapping as intended.
    // A deliberate change of the resampling arithmetic means new constants in the table.
    for (std::uint8_t b : bytes_of(*out)) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(h, k.fnv1a) << k.name << " " << k.h << "x" << k.w << "x" << k.c;
  }
}

TEST(Resample, LargeFramesSplitOverThePoolGiveTheSameBytes) {
  constexpr int H = 480, W = 640, C = 3;
  std::mt19937 rng(11);
  Bytes src(H * W * C);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 0xFF);
  const Tensor t = image(H, W, C, src);
  for (const char* name : {"bilinear", "bicubic_aa", "area"}) {
    // The explicit null pool gives the serial result; the next call leaves the pool argument at
    // its default.
    auto serial = resize_roi(t, 224, 224, true, kind(name), 0.8, nullptr);
    auto pooled = resize_roi(t, 224, 224, true, kind(name), 0.8);
    ASSERT_TRUE(serial && pooled);
    EXPECT_EQ(bytes_of(*serial), bytes_of(*pooled)) << name;
  }
}

TEST(Resample, WeightCacheIsPerThreadAndBounded) {
  // Earlier tests on this thread may have left entries, and the counts below start from zero.
  clear_weight_cache();
  const Tensor t = image(8, 8, 1, Bytes(64, 9));
  ASSERT_TRUE(resize_roi(t, 4, 4, false, kind("area"), 1.0));
  EXPECT_EQ(weight_cache_stats().entries, 1u);  // both axes share one key
  ASSERT_TRUE(resize_roi(t, 4, 4, false, kind("area"), 1.0));
  EXPECT_EQ(weight_cache_stats().entries, 1u);
  // The new thread must start with an empty cache although this one holds an entry. It is joined
  // in the same statement, so the references it captures stay valid.
  std::thread([&] {
    EXPECT_EQ(weight_cache_stats().entries, 0u);
    ASSERT_TRUE(resize_roi(t, 4, 4, false, kind("area"), 1.0));
    EXPECT_EQ(weight_cache_stats().entries, 1u);
  }).join();
  // Many distinct zooms: the cache stops growing.
  for (int i = 1; i <= 500; ++i) ASSERT_TRUE(resize_roi(t, 5, 5, true, kind("bicubic_aa"), 0.5 + i * 1e-4));
  // The loop used 500 different fractions, from 0.5001 to 0.55, each a new key, so an unbounded
  // cache would be far above 64.
  EXPECT_LE(weight_cache_stats().entries, 64u);
  clear_weight_cache();
  EXPECT_EQ(weight_cache_stats().entries, 0u);
}

// A negative side must read as empty instead of wrapping to a huge unsigned number.
TEST(Resample, ImageDimsReadsNegativeSidesAsZero) {
  const std::int64_t shape[] = {-2, 3, 1};
  auto dims = image_dims(shape);
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->d0, 0u);
  EXPECT_EQ(dims->d1, 3u);
}

}  // namespace
