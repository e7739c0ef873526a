/*
 * Checks resize_bilinear by properties instead of exact pixels where rounding could matter: flat
 * colour stays flat, and shrinking mixes neighbours. An empty source must still give an image of
 * the requested size.
 */
#include "korvex_viewer/graphics/resize.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::graphics {
namespace {

frame::RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  frame::RgbImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

TEST(Resize, KeepsAFlatColourFlatAtEverySize) {
  const frame::RgbImage image = solid(240, 180, 200, 10, 77);
  for (auto [w, h] : {std::pair{58u, 44u}, {1u, 1u}, {480u, 7u}}) {
    EXPECT_EQ(resize_bilinear(image, w, h), solid(w, h, 200, 10, 77)) << w << "x" << h;
  }
}

TEST(Resize, ShrinkingAveragesInsteadOfSkippingPixels) {
  // Alternating black and white columns halve to grey, not to one of them.
  frame::RgbImage image{4, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}};
  const frame::RgbImage out = resize_bilinear(image, 2, 1);
  // Picking a single column would give 0 or 255, both outside these bounds; the wide range around
  // 127 leaves the filter's exact weights open.
  for (std::uint8_t v : out.pixels) {
    EXPECT_GT(v, 60);
    EXPECT_LT(v, 195);
  }
}

TEST(Resize, AnImageWithoutPixelsGivesBlack) {
  EXPECT_EQ(resize_bilinear(frame::RgbImage{}, 2, 1), solid(2, 1, 0, 0, 0));
}

}  // namespace
}  // namespace korvex_viewer::graphics
