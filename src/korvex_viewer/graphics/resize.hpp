// Bilinear (triangle filter) resampling of RGB images for the terminal: when
// shrinking, every source pixel under the filter's support contributes, so
// thin lines do not vanish.
#pragma once

#include <cstdint>

#include "korvex_viewer/frame/rgb_image.hpp"

namespace korvex_viewer::graphics {

// The image at width x height (each at least 1); the same image when the
// size is unchanged. An image without pixels gives black.
frame::RgbImage resize_bilinear(const frame::RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace korvex_viewer::graphics
