// Pixels decoded from an image file, and the limit that keeps a small hostile
// file from claiming gigabytes when it is decoded.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex_image {

// Decoded pixels, rows top to bottom, channels interleaved.
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Images of more pixels than this are refused from their header, before any
// pixel memory is taken (an 8192 x 8192 frame is the largest accepted).
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 26;

}  // namespace korvex_image
