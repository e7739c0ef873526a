// What a served Python environment's render() returned, as the PNG frame the
// server sends: an image array becomes PNG bytes, None or an array that is
// not an image gives no frame.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "korvex_spaces/bytes.hpp"

namespace korvex_py {

namespace nb = nanobind;

// None gives no frame. Otherwise the frame (anything NumPy can make an array
// of) is cast to uint8 and read by shape: (H, W) grey, (H, W, 3|4) RGB(A),
// (3|4, H, W) planar RGB(A); any other shape gives no frame. An encoder
// failure raises RuntimeError with its message. The caller holds the
// interpreter lock.
std::optional<korvex_spaces::Bytes> encode_render_png(nb::handle frame);

// False for Gymnasium's render modes that give text ("ansi") or a history of
// frames ("rgb_array_list" and the like) rather than one image; the server
// sends only images.
bool render_mode_serves_frames(std::string_view mode);

// render mode "{mode}" is not supported: a served environment renders image
// frames (render_mode "rgb_array")
std::string unsupported_render_mode_text(std::string_view mode);

// render() returned text under render mode "{mode}": a served environment
// renders image frames (render_mode "rgb_array")
std::string text_render_text(std::string_view mode);

}  // namespace korvex_py
