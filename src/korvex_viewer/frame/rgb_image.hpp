// The RGB image the displays and the recorder work on: packed 8-bit red,
// green, blue per pixel, rows top to bottom.
#pragma once

#include <cstdint>

#include "korvex_spaces/bytes.hpp"

namespace korvex_viewer::frame {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  korvex_spaces::Bytes pixels;  // width * height * 3 bytes

  bool operator==(const RgbImage&) const = default;
};

}  // namespace korvex_viewer::frame
