// Separable resampling: rows first into a float buffer, then columns. The
// triangle's support widens with the shrink factor so that shrinking
// averages instead of skipping pixels.
#include "korvex_viewer/graphics/resize.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvex_viewer::graphics {

namespace {

// For each output position, the first source index and the normalised
// weights of the source positions it covers.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] entries per output, packed
  // Where each output's run starts in `weights`.
  std::vector<std::size_t> offset;
};

// Needs both sizes to be at least 1. Shrinking 4 to 2, output 0 has its centre at 1.0 and covers
// sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, which are then divided by their sum of
// 1.75.
Taps taps_for(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  // Stays at 1 when enlarging, so the triangle then interpolates between neighbouring pixels.
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;
  for (std::uint32_t x = 0; x < dst; ++x) {
    // Pixel centres lie at half positions; without the 0.5 the result would shift against the
    // source.
    const double center = (x + 0.5) * scale;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t lo = std::clamp<std::int64_t>(left, 0, src - 1);
    // The range is half-open and holds at least one source pixel, even at the borders.
    const std::int64_t hi = std::clamp<std::int64_t>(right, lo + 1, src);
    t.offset[x] = t.weights.size();
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - center) / filter_scale));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // The centre lies past the last source pixel's support: take the nearest.
      for (std::size_t k = t.offset[x]; k < t.weights.size(); ++k) t.weights[k] = 0;
      t.weights[t.offset[x] + std::min<std::size_t>(static_cast<std::size_t>(center - lo), hi - lo - 1)] = 1;
      sum = 1;
    }
    // Makes the weights add up to 1, so flat areas keep their brightness and borders, where part
    // of the triangle is cut off, do not darken.
    for (std::size_t k = t.offset[x]; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    t.first[x] = static_cast<std::uint32_t>(lo);
    t.count[x] = static_cast<std::uint32_t>(hi - lo);
  }
  return t;
}

// Rounds to nearest, then clamps, so a float sum slightly outside 0 to 255 cannot wrap in the
// narrowing cast.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

frame::RgbImage resize_bilinear(const frame::RgbImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::size_t src_w = image.width, src_h = image.height;
  // An empty image or one whose buffer does not match its size gives a black image of the
  // requested size, so callers still get the dimensions they asked for. It also keeps zero sizes
  // away from taps_for.
  if (src_w == 0 || src_h == 0 || image.pixels.size() != src_w * src_h * 3) {
    return {width, height, korvex_spaces::Bytes(static_cast<std::size_t>(width) * height * 3, 0)};
  }
  if (width == image.width && height == image.height) return image;

  const Taps horizontal = taps_for(image.width, width);
  // Holds source height by target width, in floats, so rounding to bytes happens once, after both
  // passes.
  std::vector<float> rows(src_h * width * 3);
  for (std::size_t y = 0; y < src_h; ++y) {
    const std::uint8_t* src = image.pixels.data() + y * src_w * 3;
    float* dst = rows.data() + y * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const float* w = horizontal.weights.data() + horizontal.offset[x];
      // Starts at the first covered pixel; first plus count stays within the source width, so the
      // loop cannot run off the row.
      const std::uint8_t* p = src + static_cast<std::size_t>(horizontal.first[x]) * 3;
      for (std::uint32_t k = 0; k < horizontal.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      dst[3 * x] = r;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = b;
    }
  }

  const Taps vertical = taps_for(image.height, height);
  frame::RgbImage out{width, height, korvex_spaces::Bytes(static_cast<std::size_t>(width) * height * 3)};
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The accumulator is reused for each output row and must start from zero.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vertical.weights.data() + vertical.offset[y];
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      // Adds whole intermediate rows, each scaled by its weight, which walks memory in order
      // instead of jumping down columns.
      const float* src = rows.data() + (static_cast<std::size_t>(vertical.first[y]) + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w[k] * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace korvex_viewer::graphics
