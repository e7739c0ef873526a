// The conversion runs one 2x2-block row at a time (two luma rows and one row
// of each chroma plane), so block rows are independent and large frames are
// spread over the data-parallel pool.
#include "korvex_viewer/record/rgb_to_i420.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "korvex_viewer/frame/rgb_from_hwc.hpp"

namespace korvex_viewer::record {

I420Planes::I420Planes(std::uint32_t width, std::uint32_t height)
    : luma_width(width & ~1u),
      luma_height(height & ~1u),
      chroma_width(width / 2),
      chroma_height(height / 2),
      y(static_cast<std::size_t>(luma_width) * luma_height, 0),
      u(static_cast<std::size_t>(chroma_width) * chroma_height, 0),
      v(static_cast<std::size_t>(chroma_width) * chroma_height, 0) {}

namespace {

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// >> of a negative int is an arithmetic (flooring) shift in C++20.
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void convert_block_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                       std::uint8_t* __restrict y_top, std::uint8_t* __restrict y_bottom, std::uint8_t* __restrict u,
                       std::uint8_t* __restrict v, std::size_t blocks) {
  for (std::size_t bx = 0; bx < blocks; ++bx) {
    const std::uint8_t* a = top + 6 * bx;
    const std::uint8_t* c = bottom + 6 * bx;
    const int r0 = a[0], g0 = a[1], b0 = a[2], r1 = a[3], g1 = a[4], b1 = a[5];
    const int r2 = c[0], g2 = c[1], b2 = c[2], r3 = c[3], g3 = c[4], b3 = c[5];
    y_top[2 * bx] = luma(r0, g0, b0);
    y_top[2 * bx + 1] = luma(r1, g1, b1);
    y_bottom[2 * bx] = luma(r2, g2, b2);
    y_bottom[2 * bx + 1] = luma(r3, g3, b3);
    const int r = (r0 + r1 + r2 + r3) >> 2;
    const int g = (g0 + g1 + g2 + g3) >> 2;
    const int b = (b0 + b1 + b2 + b3) >> 2;
    u[bx] = chroma_u(r, g, b);
    v[bx] = chroma_v(r, g, b);
  }
}

// Block rows per pool index: enough work per index (16 source rows) that
// handing one out costs little beside it.
constexpr std::size_t kBlockRowsPerTask = 8;
// Below this the pool's wake-ups cost more than they save (measured: a
// 224x224 frame, ~130 us on one thread, took longer spread over the pool;
// 640x480 ran 1.8 times as fast, 1920x1080 2.8 times).
constexpr std::size_t kPoolMinPixels = std::size_t{1} << 17;

}  // namespace

bool rgb_to_i420(korvex_spaces::ByteSpan rgb, std::uint32_t width, std::uint32_t height, I420Planes& planes,
                 korvex_base::ParallelPool& pool) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  const std::optional<std::size_t> need = frame::hwc_byte_count(width, height, 3);
  if (!need || rgb.size() < *need) return false;
  if (planes.luma_width != (width & ~1u) || planes.luma_height != (height & ~1u) ||
      planes.chroma_width != width / 2 || planes.chroma_height != height / 2)
    return false;
  const std::size_t block_rows = planes.chroma_height;
  const std::size_t blocks = planes.chroma_width;
  const std::size_t tasks = (block_rows + kBlockRowsPerTask - 1) / kBlockRowsPerTask;
  auto run = [&](std::size_t task) {
    const std::size_t end = std::min(block_rows, (task + 1) * kBlockRowsPerTask);
    for (std::size_t by = task * kBlockRowsPerTask; by < end; ++by) {
      const std::uint8_t* top = rgb.data() + 2 * by * row_bytes;
      std::uint8_t* y_top = planes.y.data() + 2 * by * planes.luma_width;
      convert_block_row(top, top + row_bytes, y_top, y_top + planes.luma_width, planes.u.data() + by * blocks,
                        planes.v.data() + by * blocks, blocks);
    }
  };
  if (std::size_t{width} * height < kPoolMinPixels) {
    for (std::size_t task = 0; task < tasks; ++task) run(task);
  } else {
    pool.for_each_index(tasks, run, korvex_base::ParallelPool::Helpers::WhenSlow);
  }
  return true;
}

}  // namespace korvex_viewer::record
