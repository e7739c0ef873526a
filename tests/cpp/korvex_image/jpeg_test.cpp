/*
 * Checks the JPEG encoder and decoder against each other and against streams built directly with
 * libjpeg. Lossy results are compared within a tolerance, except for flat grey images, which must
 * come back exactly. The encoder's output is also scanned at byte level for its frame type and
 * chroma subsampling. Damaged streams and impossible encode requests must come back as error
 * values, with the test process still running.
 */
#include "korvex_image/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

namespace {

using korvex_image::decode_jpeg;
using korvex_image::encode_jpeg;
using korvex_image::JpegOutput;
using Bytes = std::vector<std::uint8_t>;

// Red follows x and green follows y in steps of 8. The cast wraps at 256, so 32 columns (0 to 248)
// is the widest smooth ramp; a 33rd would jump back to 0 and add a hard edge that JPEG blurs.
Bytes gradient(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.insert(out.end(), {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8), 128});
  return out;
}

TEST(Jpeg, RoundTripKeepsTheImageCloseAtHighQuality) {
  const Bytes rgb = gradient(32, 16);
  auto encoded = encode_jpeg(rgb, 32, 16, 95);
  ASSERT_TRUE(encoded) << encoded.error();
  auto decoded = decode_jpeg(*encoded, JpegOutput::Rgb);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_EQ(decoded->height, 16u);
  EXPECT_EQ(decoded->channels, 3u);
  ASSERT_EQ(decoded->pixels.size(), rgb.size());
  // Both bytes are promoted to int before the subtraction, so a negative difference does not wrap.
  for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_LE(std::abs(decoded->pixels[i] - rgb[i]), 12) << i;
}

TEST(Jpeg, EncoderIsBaselineSequentialWithFourTwoZeroChroma) {
  auto encoded = encode_jpeg(gradient(16, 16), 16, 16, 75);
  ASSERT_TRUE(encoded);
  const Bytes& b = *encoded;
  bool baseline = false;
  // The bound keeps b[i + 17], the furthest byte read below, inside the buffer.
  for (std::size_t i = 0; i + 17 < b.size(); ++i) {
    // Compressed scan data follows each literal 0xFF with a 0x00, so pixel data cannot imitate
    // this marker.
    ASSERT_FALSE(b[i] == 0xFF && b[i + 1] == 0xC2) << "progressive frame";
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      baseline = true;
      // The component count is at i + 9, followed by three bytes per component: id, sampling,
      // table number. That puts the sampling bytes at i + 11, 14 and 17, with the horizontal
      // factor in the high half and the vertical one in the low half.
      EXPECT_EQ(b[i + 9], 3);        // components
      EXPECT_EQ(b[i + 11], 0x22);    // luma 2x2
      EXPECT_EQ(b[i + 14], 0x11);    // Cb 1x1
      EXPECT_EQ(b[i + 17], 0x11);    // Cr 1x1
    }
  }
  EXPECT_TRUE(baseline);
}

// A JPEG of another colour space, written directly with libjpeg.
Bytes encode_other(const Bytes& samples, std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int components) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it. The standard one ends the process on a fatal error, so the arguments passed here
  // must be valid.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer itself and stores its address and final size in data and size;
  // freeing it is left to this function.
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = components;
  info.in_color_space = space;
  // The defaults depend on in_color_space, so that is set first. Quality comes after, because the
  // defaults reset the quantisation tables.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    // jpeg_write_scanlines advances next_scanline, which drives both the loop and this row offset.
    // The cast is needed because libjpeg's row type is not const, though the samples are only
    // read.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + info.next_scanline * w * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Copied out before the free below, since data points at libjpeg's buffer.
  Bytes out(data, data + size);
  std::free(data);
  return out;
}

// Exact equality works because a flat block has only a DC term: (77 - 128) * 8 = -408, which the
// quality 95 DC step of 2 divides evenly.
TEST(Jpeg, GreyDecodesToOneChannelNativelyAndThreeAsRgb) {
  const Bytes grey = encode_other(Bytes(8 * 8, 77), 8, 8, JCS_GRAYSCALE, 1);
  auto native = decode_jpeg(grey, JpegOutput::Native);
  ASSERT_TRUE(native) << native.error();
  EXPECT_EQ(native->channels, 1u);
  EXPECT_EQ(native->pixels, Bytes(64, 77));
  auto rgb = decode_jpeg(grey, JpegOutput::Rgb);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->channels, 3u);
  EXPECT_EQ(rgb->pixels, Bytes(64 * 3, 77));
}

TEST(Jpeg, CmykDecodesToRgb) {
  // Adobe-style inverted samples: 255 is no ink. C=255, M=55, Y=255, K=255
  // leaves red and blue full and green at 55.
  Bytes cmyk;
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {255, 55, 255, 255});
  // Native keeps grey at one channel, but CMYK still comes out as three.
  auto decoded = decode_jpeg(encode_other(cmyk, 8, 8, JCS_CMYK, 4), JpegOutput::Native);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->channels, 3u);
  ASSERT_EQ(decoded->pixels.size(), 64u * 3);
  EXPECT_NEAR(decoded->pixels[0], 255, 3);
  EXPECT_NEAR(decoded->pixels[1], 55, 3);
  EXPECT_NEAR(decoded->pixels[2], 255, 3);
}

// libjpeg's standard error handler exits the process, so merely reaching the next case shows that
// the decoder returns its errors instead.
TEST(Jpeg, BadInputsGiveErrorTextsAndTheProcessLives) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto good = encode_jpeg(gradient(16, 16), 16, 16, 75);
  ASSERT_TRUE(good);
  // A start marker and an empty APP0 segment (length 2 counts only itself), then bytes that are no
  // marker where the next one is due.
  Bytes garbage_body{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78};
  Bytes broken_tables = *good;
  // A start marker and a standard JFIF segment take 2 + 18 = 20 bytes, so the stream still opens
  // like a JPEG and goes wrong after that.
  for (std::size_t i = 20; i < 200 && i < broken_tables.size(); ++i) broken_tables[i] = 0xA5;
  const Case cases[] = {
      {"empty", {}},
      {"not a jpeg", {'h', 'e', 'l', 'l', 'o'}},
      {"garbage after the start marker", garbage_body},
      {"header only", Bytes(good->begin(), good->begin() + 20)},
      {"scrambled tables", broken_tables},
  };
  for (const auto& c : cases) {
    auto decoded = decode_jpeg(c.bytes, JpegOutput::Rgb);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_FALSE(decoded.error().empty()) << c.name;
  }
}

// In turn: zero width, 5 bytes where 1 x 1 x 3 needs 3, and the qualities just outside 1 to 100.
TEST(Jpeg, EncoderRefusesImpossibleRequests) {
  EXPECT_FALSE(encode_jpeg(Bytes(3), 0, 1, 90));
  EXPECT_FALSE(encode_jpeg(Bytes(5), 1, 1, 90));
  EXPECT_FALSE(encode_jpeg(Bytes(3), 1, 1, 0));
  EXPECT_FALSE(encode_jpeg(Bytes(3), 1, 1, 101));
}

}  // namespace
