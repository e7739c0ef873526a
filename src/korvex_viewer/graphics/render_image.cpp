// The three renderers. Kitty images alternate between two image numbers so
// the new one is on screen (with a higher stacking order) before the old one
// is deleted: no flicker between frames.
#include "korvex_viewer/graphics/render_image.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "korvex_viewer/frame/encode.hpp"
#include "korvex_viewer/graphics/base64.hpp"
#include "korvex_viewer/graphics/cell_fit.hpp"
#include "korvex_viewer/graphics/resize.hpp"

namespace korvex_viewer::graphics {

namespace {

// Base64 characters per escape sequence. A multiple of 4, so chunks split between whole base64
// groups.
constexpr std::size_t kKittyChunk = 4096;

// Shared by every viewer of the process; only ever grows.
std::atomic<std::uint64_t> g_kitty_frame{0};

// Sets the foreground to the top pixel and the background to the bottom one, matching the upper
// half block drawn after it.
void append_colour(std::string& out, const std::uint8_t* top, const std::uint8_t* bottom) {
  fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{};48;2;{};{};{}m", top[0], top[1], top[2], bottom[0],
                 bottom[1], bottom[2]);
}

std::optional<std::string> png_base64(const frame::RgbImage& image) {
  const PixelSize size = protocol_size(image.width, image.height);
  std::optional<korvex_spaces::Bytes> png;
  // An image within the size cap is encoded directly, without a resampling copy. The quality
  // argument of 0 has no effect on PNG.
  if (size.width == image.width && size.height == image.height) {
    png = frame::encode(image, true, 0);
  } else {
    png = frame::encode(resize_bilinear(image, size.width, size.height), true, 0);
  }
  if (!png) return std::nullopt;
  return base64(*png);
}

}  // namespace

void render_half_blocks(const frame::RgbImage& image, std::uint16_t cols, std::uint16_t rows, std::string& out) {
  const PixelSize fit = cell_fit(image.width, image.height, cols, rows);
  // Each text row consumes two pixel rows, so the height is made even and at least 2: 47 becomes
  // 46 and 1 becomes 2.
  const std::uint32_t height = fit.height < 3 ? 2 : fit.height & ~std::uint32_t{1};
  const frame::RgbImage small = resize_bilinear(image, fit.width, height);
  const std::size_t stride = static_cast<std::size_t>(small.width) * 3;
  // A starting estimate, not a limit; rows with many colour changes make the string grow further.
  out.reserve(out.size() + static_cast<std::size_t>(small.width) * height * 12);
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = small.pixels.data() + y * stride;
    const std::uint8_t* bottom = top + stride;
    for (std::uint32_t x = 0; x < small.width; ++x) {
      const std::uint8_t* t = top + 3 * x;
      const std::uint8_t* b = bottom + 3 * x;
      // Emits colours only when the pair differs from the cell to the left. The x == 0 test must
      // come first: it keeps t - 3 from reading before the row, and the reset that ended the
      // previous row has dropped the colours anyway.
      if (x == 0 || !std::equal(t, t + 3, t - 3) || !std::equal(b, b + 3, b - 3)) append_colour(out, t, b);
      out += "\u2580";
    }
    // The reset stops the last background from spilling past the image, and the carriage return
    // brings the cursor to column one even where the terminal does not translate newlines.
    out += "\x1b[0m\r\n";
  }
  // Clears from the cursor to the end of the screen, removing what a taller earlier picture left
  // below.
  out += "\x1b[J";
}

void render_kitty_payload(const std::string& base64_png, std::uint16_t cols, std::uint16_t rows, std::uint64_t frame,
                          std::string& out) {
  (void)rows;
  // Frame 0 uses image 1 and deletes 2, frame 1 uses 2 and deletes 1, and so on.
  const std::uint64_t id = frame % 2 + 1;
  const std::uint64_t other = 3 - id;
  // Masked to 31 bits so the stacking order stays non-negative.
  const auto z = static_cast<std::int32_t>(frame & 0x7fffffffu);
  std::size_t pos = 0;
  bool first = true;
  // Runs at least once, so even an empty payload sends a complete command. A payload of 10000
  // characters goes out as 4096, 4096 and 1808, with m set to 1, 1 and 0.
  do {
    const std::size_t len = std::min(kKittyChunk, base64_png.size() - pos);
    const int more = pos + len < base64_png.size() ? 1 : 0;
    const std::string_view chunk(base64_png.data() + pos, len);
    if (first) {
      // Only the first chunk carries the image settings. C=1 leaves the cursor where it is and q=2
      // silences the terminal's replies, which would otherwise arrive as input.
      fmt::format_to(std::back_inserter(out), "\x1b_Gf=100,a=T,i={},q=2,c={},r={},z={},C=1,m={};{}\x1b\\", id, cols,
                     rows, z, more, chunk);
    } else {
      fmt::format_to(std::back_inserter(out), "\x1b_Gm={};{}\x1b\\", more, chunk);
    }
    first = false;
    pos += len;
  } while (pos < base64_png.size());
  // Must follow the last chunk, or the screen would be bare between the two images.
  fmt::format_to(std::back_inserter(out), "\x1b_Ga=d,d=I,i={},q=2\x1b\\", other);
}

void render_iterm_payload(const std::string& base64_png, std::uint16_t cols, std::uint16_t rows, std::string& out) {
  fmt::format_to(std::back_inserter(out), "\x1b]1337;File=inline=1;width={};height={};preserveAspectRatio=1:{}\x07",
                 cols, rows, base64_png);
}

void render_image(GraphicsMode mode, const frame::RgbImage& image, std::uint16_t cols, std::uint16_t rows,
                  std::string& out) {
  switch (mode) {
    case GraphicsMode::Ansi:
      render_half_blocks(image, cols, rows, out);
      return;
    case GraphicsMode::Kitty: {
      const std::optional<std::string> payload = png_base64(image);
      if (!payload) return;
      // The cell box is the unshrunk image fitted into the area.
      const PixelSize fit = cell_fit(image.width, image.height, cols, rows);
      constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();
      const auto c = fit.width > kMax16 ? cols : static_cast<std::uint16_t>(fit.width);
      // Two pixels make one cell row, rounded up: a height of 47 takes 24 rows.
      const std::uint32_t r32 = std::max<std::uint32_t>((fit.height + 1) / 2, 1);
      const auto r = r32 > kMax16 ? rows : static_cast<std::uint16_t>(r32);
      // Taken only after encoding succeeds, so a failed image does not disturb the alternation.
      // The atomic increment gives concurrent callers different numbers.
      const std::uint64_t frame = g_kitty_frame.fetch_add(1);
      render_kitty_payload(*payload, c, r, frame, out);
      return;
    }
    case GraphicsMode::Iterm: {
      const std::optional<std::string> payload = png_base64(image);
      if (!payload) return;
      // Passes the whole area as the box and leaves the aspect ratio to the terminal, unlike the
      // kitty path, which computes the box itself.
      render_iterm_payload(*payload, cols, rows, out);
      return;
    }
  }
}

}  // namespace korvex_viewer::graphics
