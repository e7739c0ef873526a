/*
 * Checks that raw frames of various layouts survive being written as PNG and read back. The
 * encoder has three outcomes: an error, success without an image when the shape is not a picture,
 * and success with PNG bytes. That is why the tests unwrap its result twice before decoding.
 */
#include "korvex_image/png.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "korvex_spaces/types.hpp"

namespace {

using korvex_image::decode_png;
using korvex_image::decode_png_tensor;
using korvex_image::encode_frame_png;

// Values wrap after 255, but the largest frame here has 5 * 7 * 4 = 140 bytes, so each byte is
// distinct and a misplaced one shows up.
std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

TEST(FramePng, EveryFrameLayoutRoundTripsToInterleavedPixels) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint32_t channels;
    bool planar;
  };
  // Height 5 and width 7 differ, so swapped dimensions would be noticed.
  const Case cases[] = {
      {{5, 7}, 1, false}, {{5, 7, 3}, 3, false}, {{5, 7, 4}, 4, false}, {{3, 5, 7}, 3, true}, {{4, 5, 7}, 4, true}};
  for (const Case& c : cases) {
    const auto pixels = ramp(5 * 7 * c.channels);
    auto png = encode_frame_png(c.shape, pixels);
    ASSERT_TRUE(png && *png) << c.shape.size();
    auto frame = decode_png(**png);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 7u);
    EXPECT_EQ(frame->height, 5u);
    EXPECT_EQ(frame->channels, c.channels);
    std::vector<std::uint8_t> expected = pixels;
    if (c.planar) {
      // Decoded pixels are interleaved, so a planar input is reordered before it is compared.
      const auto interleaved = korvex_image::chw_to_hwc(pixels, c.channels, 5, 7);
      expected.assign(interleaved.begin(), interleaved.end());
    }
    EXPECT_EQ(frame->pixels, expected);
  }
}

TEST(FramePng, ShapesThatAreNotImagesGiveNoFrameAndBadSizesFail) {
  const auto pixels = ramp(30);
  // The 30 bytes fit 2 x 3 x 5, so only the shape is at issue: neither the first nor the last
  // dimension is 3 or 4, and the 3 in the middle does not count as channels.
  auto none = encode_frame_png(std::vector<std::uint64_t>{2, 3, 5}, pixels);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto short_bytes = encode_frame_png(std::vector<std::uint64_t>{5, 5}, pixels);
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error(), "frame bytes do not match its shape");
  // 2^33 does not fit in 32 bits and would be cut to 0. The byte count is wrong too, so the
  // expected text shows that dimensions are checked before size.
  auto huge = encode_frame_png(std::vector<std::uint64_t>{1ull << 33, 1}, pixels);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image dimensions exceed the PNG limits");
}

TEST(FramePng, DecodingRefusesWhatIsNotAWholePng) {
  EXPECT_EQ(decode_png(std::vector<std::uint8_t>{1, 2, 3}).error(), "not a PNG image: invalid signature");
  auto png = encode_frame_png(std::vector<std::uint64_t>{4, 4}, ramp(16));
  ASSERT_TRUE(png && *png);
  // Half the file still has a good signature, so this has to fail later than the three-byte input
  // above.
  std::vector<std::uint8_t> cut((*png)->begin(), (*png)->begin() + static_cast<std::ptrdiff_t>((*png)->size() / 2));
  EXPECT_FALSE(decode_png(cut));
  auto tensor = decode_png_tensor(**png);
  ASSERT_TRUE(tensor);
  // A one-channel image becomes a two-dimensional tensor, with no trailing dimension of 1.
  EXPECT_EQ(tensor->shape(), (korvex_spaces::Shape{4, 4}));
}

}  // namespace
