// Channel packing from HWC frames to RGB. The loops are split by channel
// count so each inner loop has a fixed stride the compiler can vectorise.
#include "korvex_viewer/frame/rgb_from_hwc.hpp"

#include <cstring>

namespace korvex_viewer::frame {

// Multiplies in two checked steps, so an overflow in either one is caught before a wrapped size
// can pass a length check.
std::optional<std::size_t> hwc_byte_count(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  std::size_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &pixels))
    return std::nullopt;
  if (__builtin_mul_overflow(pixels, static_cast<std::size_t>(channels), &bytes)) return std::nullopt;
  return bytes;
}

namespace {

// The stride is the number of bytes per source pixel: 1 for plain grey, 2 to step over alpha.
// Source and destination must not overlap, as __restrict promises.
void grey_to_rgb(const std::uint8_t* __restrict src, std::size_t n, std::size_t stride, std::uint8_t* __restrict dst) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = src[i * stride];
    dst[3 * i] = v;
    dst[3 * i + 1] = v;
    dst[3 * i + 2] = v;
  }
}

// Handles five or more channels here; the stride must be at least 3 for the reads to stay within
// one pixel.
void first_three(const std::uint8_t* __restrict src, std::size_t n, std::size_t stride, std::uint8_t* __restrict dst) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[3 * i] = src[i * stride];
    dst[3 * i + 1] = src[i * stride + 1];
    dst[3 * i + 2] = src[i * stride + 2];
  }
}

void rgba_to_rgb(const std::uint8_t* __restrict src, std::size_t n, std::uint8_t* __restrict dst) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[3 * i] = src[4 * i];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i + 2];
  }
}

}  // namespace

bool rgb_from_hwc_into(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                       std::uint32_t channels, korvex_spaces::Bytes& rgb) {
  // With zero channels the needed size would be 0 and pass the length check, yet the default
  // branch would still read pixels.
  if (channels == 0) return false;
  const std::optional<std::size_t> need = hwc_byte_count(width, height, channels);
  // The output can be larger than the input, so its size is checked on its own: 640 x 480 grey
  // needs 307200 bytes in and 921600 out.
  const std::optional<std::size_t> out_size = hwc_byte_count(width, height, 3);
  if (!need || !out_size || data.size() < *need) return false;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  // Resizing may reallocate, so `data` must not be a view into `rgb`.
  rgb.resize(*out_size);
  switch (channels) {
    case 1:
    case 2:  // grey plus alpha: the alpha byte is dropped like RGBA's
      grey_to_rgb(data.data(), n, channels, rgb.data());
      break;
    case 3:
      // Already packed as RGB, so one copy does. The guard skips empty frames, whose data pointers
      // may be null and are not valid for memcpy even at length zero.
      if (n > 0) std::memcpy(rgb.data(), data.data(), *need);
      break;
    case 4:
      rgba_to_rgb(data.data(), n, rgb.data());
      break;
    default:
      first_three(data.data(), n, channels, rgb.data());
      break;
  }
  return true;
}

std::optional<RgbImage> rgb_from_hwc(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t channels) {
  RgbImage image{width, height, {}};
  // The conversion writes straight into the image's own buffer, so no second copy of the pixels is
  // made.
  if (!rgb_from_hwc_into(data, width, height, channels, image.pixels)) return std::nullopt;
  return image;
}

}  // namespace korvex_viewer::frame
