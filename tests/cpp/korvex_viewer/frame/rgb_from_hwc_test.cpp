/*
 * Checks the conversion of interleaved height-width-channel bytes into packed RGB, and the size
 * calculation that goes with it. One or two channels repeat the first as grey; three or more keep
 * the first three. Input that is too short, has no channels or overflows the size gives an empty
 * result.
 */
#include "korvex_viewer/frame/rgb_from_hwc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvex_viewer::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RgbFromHwc, ChannelCountsReadAsGreyGreyAlphaRgbOrTheirFirstThree) {
  struct Case {
    const char* name;
    Bytes data;
    std::uint32_t channels;
    std::optional<Bytes> rgb;  // for a 2x1 frame
  };
  // At 2x1 with three channels a frame needs 6 bytes: 8 are accepted and the surplus ignored, 5
  // are refused.
  const Case cases[] = {
      {"grey", {7, 200}, 1, Bytes{7, 7, 7, 200, 200, 200}},
      {"grey plus alpha", {7, 1, 200, 2}, 2, Bytes{7, 7, 7, 200, 200, 200}},
      {"rgb", {1, 2, 3, 4, 5, 6}, 3, Bytes{1, 2, 3, 4, 5, 6}},
      {"rgba", {1, 2, 3, 99, 4, 5, 6, 98}, 4, Bytes{1, 2, 3, 4, 5, 6}},
      {"five channels", {1, 2, 3, 9, 9, 4, 5, 6, 8, 8}, 5, Bytes{1, 2, 3, 4, 5, 6}},
      {"bytes beyond the frame", {1, 2, 3, 4, 5, 6, 7, 8}, 3, Bytes{1, 2, 3, 4, 5, 6}},
      {"one byte short", {1, 2, 3, 4, 5}, 3, std::nullopt},
      {"zero channels", {1, 2, 3}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto image = rgb_from_hwc(c.data, 2, 1, c.channels);
    if (!c.rgb) {
      EXPECT_FALSE(image) << c.name;
      continue;
    }
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->pixels, *c.rgb) << c.name;
  }
}

TEST(RgbFromHwc, AnOverflowingSizeGivesNothing) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const Bytes data(64, 1);
  EXPECT_FALSE(rgb_from_hwc(data, kMax, kMax, kMax));
  EXPECT_FALSE(hwc_byte_count(kMax, kMax, kMax));
  // (2^32 - 1)^2 still fits a 64-bit size_t; only the third factor overflows.
  EXPECT_EQ(hwc_byte_count(kMax, kMax, 1), std::size_t{kMax} * kMax);
}

TEST(RgbFromHwc, LargeFramesConvertEveryPixel) {
  const std::uint32_t w = 333, h = 211;
  Bytes rgba(std::size_t{w} * h * 4);
  // Since 31 is odd, values repeat only every 256 bytes, so a shifted or skipped pixel shows.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto image = rgb_from_hwc(rgba, w, h, 4);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.size(), std::size_t{w} * h * 3);
  // Source pixels are 4 bytes apart and output pixels 3, so the alpha byte is dropped.
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(image->pixels[3 * p + c], rgba[4 * p + c]) << p;
}

}  // namespace
}  // namespace korvex_viewer::frame
