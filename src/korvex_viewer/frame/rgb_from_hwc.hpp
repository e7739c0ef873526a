// Caller frames (HWC uint8 with any channel count) as RGB images: one channel
// is grey, two are grey plus alpha, three or more give their first three
// channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/frame/rgb_image.hpp"

namespace korvex_viewer::frame {

// width * height * channels, or nothing when the product overflows.
std::optional<std::size_t> hwc_byte_count(std::uint32_t width, std::uint32_t height, std::uint32_t channels);

// Nothing when channels is 0, the size overflows or `data` is shorter than
// the frame; bytes beyond the frame are ignored.
std::optional<RgbImage> rgb_from_hwc(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t channels);

// The same conversion into a buffer the caller reuses from frame to frame;
// false (and `rgb` unspecified) where rgb_from_hwc gives nothing.
bool rgb_from_hwc_into(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                       std::uint32_t channels, korvex_spaces::Bytes& rgb);

}  // namespace korvex_viewer::frame
