// One full terminal screen: the image from the top left, the source bar with
// key hints on the second-to-last row and the HUD line on the last, composed
// in memory and written to standard output in one write.
#pragma once

#include <cstdint>
#include <string>

#include "korvex_viewer/frame/rgb_image.hpp"
#include "korvex_viewer/graphics/graphics_mode.hpp"
#include "korvex_viewer/http_shared.hpp"

namespace korvex_viewer::terminal {

struct CellSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// The controlling terminal's size; 80 x 24 when it cannot be read.
CellSize terminal_size();

// The screen's bytes for a terminal of the given size.
std::string compose_screen(graphics::GraphicsMode mode, const frame::RgbImage& image, HttpShared& shared,
                           CellSize size);

// Composes at the current size and writes the screen, whole, under the
// process's output lock; write errors are ignored.
void render(graphics::GraphicsMode mode, const frame::RgbImage& image, HttpShared& shared);

// Writes bytes to standard output in full under the output lock (retrying
// short writes and interruptions). False on an error.
bool write_stdout(std::string_view bytes);

}  // namespace korvex_viewer::terminal
