/*
 * Encodes small RGB images as PNG or JPEG and reads the results back with libpng and libjpeg
 * directly, so the encoder is not checked against itself. PNG must return the exact pixels; JPEG
 * is lossy, so only its header and relative size are compared. Bad input must give an empty
 * result.
 */
#include "korvex_viewer/frame/encode.hpp"

#include <gtest/gtest.h>

#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <vector>

namespace korvex_viewer::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbImage image{w, h, Bytes(std::size_t{w} * h * 3)};
  // The row lengths used, 111 and 192 bytes, are not multiples of 251, so neighbouring rows differ
  // and a row mix-up would be seen.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i % 251);
  return image;
}

TEST(Encode, PngReadsBackToTheSamePixels) {
  const RgbImage image = gradient(37, 23);
  const auto png = encode(image, true, 80);
  ASSERT_TRUE(png);
  png_image read{};
  // libpng checks the version field, so it must be set before reading begins.
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it.
  read.format = PNG_FORMAT_RGB;
  EXPECT_EQ(read.width, 37u);
  EXPECT_EQ(read.height, 23u);
  Bytes pixels(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(pixels, image.pixels);
}

TEST(Encode, JpegHasTheImageSizeAndGrowsWithQuality) {
  const RgbImage image = gradient(64, 48);
  const auto low = encode(image, false, 10);
  const auto high = encode(image, false, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  // The error manager has to be in place before the decompressor is created, since creation itself
  // can report errors.
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, high->data(), high->size());
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(info.image_width, 64u);
  EXPECT_EQ(info.image_height, 48u);
  EXPECT_EQ(info.num_components, 3);
  jpeg_destroy_decompress(&info);
}

TEST(Encode, AnImageWhoseBufferDoesNotMatchItsSizeGivesNothing) {
  RgbImage image = gradient(4, 4);
  // Leaves 47 bytes where 4 * 4 * 3 = 48 are needed.
  image.pixels.pop_back();
  EXPECT_FALSE(encode(image, true, 80));
  EXPECT_FALSE(encode(image, false, 80));
  EXPECT_FALSE(encode(RgbImage{}, true, 80));
}

TEST(Encode, ACodecErrorGivesNothing) {
  // Past JPEG's 65500-pixel side limit; the encoder refuses the header.
  const RgbImage wide{70000, 1, Bytes(70000 * 3, 5)};
  EXPECT_FALSE(encode(wide, false, 80));
  // PNG accepts the same image, which shows that the refusal above comes from the JPEG side limit.
  EXPECT_TRUE(encode(wide, true, 80));
}

}  // namespace
}  // namespace korvex_viewer::frame
