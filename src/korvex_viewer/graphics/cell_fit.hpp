// Image sizes for the terminal: fitting an image into an area of character
// cells (one pixel wide, two tall) and capping the image protocols' payload.
#pragma once

#include <cstdint>

namespace korvex_viewer::graphics {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelSize&) const = default;
};

// Target size in half-cell pixels for a width x height image in cols x rows
// cells: never wider than the image, aspect kept up to truncation, at least
// one pixel each way.
PixelSize cell_fit(std::uint32_t width, std::uint32_t height, std::uint16_t cols, std::uint16_t rows);

// The size the kitty and iTerm2 payloads are encoded at: unchanged up to 1024
// on the longer side, otherwise scaled down to it.
PixelSize protocol_size(std::uint32_t width, std::uint32_t height);

}  // namespace korvex_viewer::graphics
