// PNG and JPEG through the endpoint library's codecs.
#include "korvex_viewer/frame/encode.hpp"

#include <algorithm>

#include "korvex_image/jpeg.hpp"
#include "korvex_image/png.hpp"

namespace korvex_viewer::frame {

using korvex_spaces::Bytes;

std::optional<Bytes> encode(const RgbImage& image, bool png, std::uint8_t quality) {
  // Widening the width first keeps the product out of 32-bit arithmetic, where 65536 x 65536 would
  // wrap to 0.
  const std::uint64_t expected = static_cast<std::uint64_t>(image.width) * image.height * 3;
  // The codecs get the dimensions separately from the buffer, so the two must agree before either
  // is called.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != expected) return std::nullopt;
  // Quality matters only on the JPEG branch.
  auto out = png ? korvex_image::encode_png(image.pixels, image.width, image.height, 3)
                 : korvex_image::encode_jpeg(image.pixels, image.width, image.height, std::clamp<int>(quality, 1, 100));
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace korvex_viewer::frame
