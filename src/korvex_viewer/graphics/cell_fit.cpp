// Integer size arithmetic in 64 bits: every product of two 32-bit sizes fits.
#include "korvex_viewer/graphics/cell_fit.hpp"

#include <algorithm>
#include <limits>

namespace korvex_viewer::graphics {

namespace {

constexpr std::uint64_t kProtocolMax = 1024;

// Saturates instead of wrapping when a value exceeds 32 bits.
std::uint32_t to_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Fits by width first, then by height if the result is too tall. For 800 x 600 in 80 x 24 cells,
// the width gives 80 x 60; the limit is 48, so the result is 64 x 48.
PixelSize cell_fit(std::uint32_t width, std::uint32_t height, std::uint16_t cols, std::uint16_t rows) {
  const std::uint64_t c = std::max<std::uint64_t>(cols, 1);
  // Zero sizes become 1 because both are used as divisors.
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(height, 1);
  std::uint64_t tw = std::min(c, w);
  std::uint64_t th = tw * h / w;
  const std::uint64_t limit = 2 * static_cast<std::uint64_t>(rows);
  if (th > limit) {
    // With zero rows the limit is 0, and this still leaves one pixel.
    th = std::max<std::uint64_t>(limit, 1);
    tw = std::max<std::uint64_t>(w * th / h, 1);
  } else {
    th = std::max<std::uint64_t>(th, 1);
  }
  return {to_u32(tw), to_u32(th)};
}

PixelSize protocol_size(std::uint32_t width, std::uint32_t height) {
  // Small sizes return untouched, zeros included.
  if (std::max(width, height) <= kProtocolMax) return {width, height};
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(height, 1);
  std::uint64_t tw = std::min(w, kProtocolMax);
  // 4000 x 1000 becomes 1024 x 256 here; 1000 x 4000 is still 4000 tall and goes to the second
  // branch, which gives 256 x 1024.
  std::uint64_t th = h * tw / w;
  if (th <= kProtocolMax) {
    th = std::max<std::uint64_t>(th, 1);
  } else {
    th = kProtocolMax;
    tw = std::max<std::uint64_t>(w * kProtocolMax / h, 1);
  }
  return {to_u32(tw), to_u32(th)};
}

}  // namespace korvex_viewer::graphics
