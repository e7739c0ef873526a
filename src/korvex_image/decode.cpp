/*
 * Picks a decoder by the signature at the start of the bytes, not by any declared type, then
 * passes the bytes and the pixel limit to it; unrecognised input becomes an error text.
 */
#include "korvex_image/decode.hpp"

#include <algorithm>
#include <array>

#include "korvex_image/jpeg.hpp"
#include "korvex_image/png.hpp"

namespace korvex_image {

std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  constexpr std::array<std::uint8_t, 3> kJpeg{0xFF, 0xD8, 0xFF};
  // The size test must come first, as std::equal would otherwise read past the end of a short or
  // empty input.
  if (bytes.size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), bytes.begin())) return ImageFormat::Png;
  if (bytes.size() >= kJpeg.size() && std::equal(kJpeg.begin(), kJpeg.end(), bytes.begin())) return ImageFormat::Jpeg;
  return std::nullopt;
}

tl::expected<DecodedFrame, std::string> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  const auto format = sniff_format(bytes);
  if (!format) return tl::unexpected(std::string("unknown image format (neither PNG nor JPEG)"));
  if (*format == ImageFormat::Png) return decode_png(bytes, PngOutput::Native, max_pixels);
  return decode_jpeg(bytes, JpegOutput::Native, max_pixels);
}

}  // namespace korvex_image
