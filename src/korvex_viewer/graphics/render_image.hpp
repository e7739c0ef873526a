// One RGB image as the escape text that shows it in a cols x rows cell area
// at the cursor, in the chosen mode. The text is only appended to `out`; the
// caller positions the cursor first and writes the buffer afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "korvex_viewer/frame/rgb_image.hpp"
#include "korvex_viewer/graphics/graphics_mode.hpp"

namespace korvex_viewer::graphics {

// Kitty and iTerm2 append nothing when the PNG encoding fails, so the previous
// picture stays. Safe to call from several threads at once.
void render_image(GraphicsMode mode, const frame::RgbImage& image, std::uint16_t cols, std::uint16_t rows,
                  std::string& out);

// The pieces, for the display and its tests.
void render_half_blocks(const frame::RgbImage& image, std::uint16_t cols, std::uint16_t rows, std::string& out);
// `frame` is the kitty image counter's value before this image: it picks the
// image number (1 or 2, alternating), the stacking order and the number of
// the previous image, which is deleted after the new one is sent.
void render_kitty_payload(const std::string& base64_png, std::uint16_t cols, std::uint16_t rows, std::uint64_t frame,
                          std::string& out);
void render_iterm_payload(const std::string& base64_png, std::uint16_t cols, std::uint16_t rows, std::string& out);

}  // namespace korvex_viewer::graphics
