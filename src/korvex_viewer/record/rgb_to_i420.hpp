// RGB to YUV 4:2:0 for the AV1 encoder: BT.601 limited range in integer
// arithmetic, luma on the even-sized frame, chroma from truncated means of
// 2x2 blocks.
#pragma once

#include <cstdint>

#include "korvex_base/parallel.hpp"
#include "korvex_spaces/bytes.hpp"

namespace korvex_viewer::record {

// The three planes of one frame, allocated zeroed once per recording.
struct I420Planes {
  // Y is (width & ~1) x (height & ~1); U and V are (width / 2) x (height / 2).
  I420Planes(std::uint32_t width, std::uint32_t height);

  std::uint32_t luma_width;
  std::uint32_t luma_height;
  std::uint32_t chroma_width;
  std::uint32_t chroma_height;
  korvex_spaces::Bytes y, u, v;
};

// `rgb` holds width x height packed RGB pixels (rows width pixels apart); the
// planes are those made for the same width and height. An odd last column
// and row are not converted. False, with the planes untouched, when `rgb` is
// too short or the planes are of another size. Large frames are spread over
// `pool` (a pool of no workers converts on the calling thread alone).
bool rgb_to_i420(korvex_spaces::ByteSpan rgb, std::uint32_t width, std::uint32_t height, I420Planes& planes,
                 korvex_base::ParallelPool& pool = korvex_base::ParallelPool::global());

}  // namespace korvex_viewer::record
