// RGB images as PNG (fast compression, adaptive row filters) or JPEG bytes
// for the viewer's displays.
#pragma once

#include <cstdint>
#include <optional>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/frame/rgb_image.hpp"

namespace korvex_viewer::frame {

// PNG when `png`, otherwise JPEG at `quality` (1 to 100; 0 reads as 1 and
// more than 100 as 100). Nothing on any codec error, including an image
// whose buffer does not match its size.
std::optional<korvex_spaces::Bytes> encode(const RgbImage& image, bool png, std::uint8_t quality);

}  // namespace korvex_viewer::frame
