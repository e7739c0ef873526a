/*
 * Checks the RGB to I420 conversion from three sides: solid colours with known results, a small
 * frame worked out by hand, and larger random frames compared with a plain pixel loop kept in the
 * test. The caller builds I420Planes for the source size first and the conversion fills them,
 * returning false when the buffer or the planes do not fit. Odd sizes matter throughout, because
 * the planes cover only the even part of the frame.
 */
#include "korvex_viewer/record/rgb_to_i420.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korvex_base/chacha.hpp"

namespace korvex_viewer::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RgbToI420, SolidColoursGiveBt601LimitedRangeValues) {
  struct Case {
    std::array<std::uint8_t, 3> rgb;
    std::array<std::uint8_t, 3> yuv;
  };
  const Case cases[] = {
      {{255, 255, 255}, {235, 128, 128}},
      {{0, 0, 0}, {16, 128, 128}},
      {{255, 0, 0}, {82, 90, 240}},
      // The chroma shift floors: V = (-4462 >> 8) + 128 = 110, not 111.
      {{0, 0, 255}, {41, 240, 110}},
  };
  for (const Case& c : cases) {
    Bytes rgb;
    // Four equal pixels make one 2x2 block, so the chroma mean is the colour itself. Red gives Y =
    // ((66 * 255 + 128) >> 8) + 16 = 82.
    for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), c.rgb.begin(), c.rgb.end());
    I420Planes planes(2, 2);
    ASSERT_TRUE(rgb_to_i420(rgb, 2, 2, planes));
    EXPECT_EQ(planes.y, Bytes(4, c.yuv[0]));
    EXPECT_EQ(planes.u, Bytes(1, c.yuv[1]));
    EXPECT_EQ(planes.v, Bytes(1, c.yuv[2]));
  }
}

TEST(RgbToI420, ChromaTakesTruncatedBlockMeansAndAnOddLastRowAndColumnAreLeftOut) {
  // 3x3: the 2x2 block at the top left is converted, column 2 and row 2 not.
  // Its red values 255, 255, 255, 0 average to 191 (765 >> 2).
  const Bytes rgb = {255, 0, 0, 255, 0, 0, 9, 9, 9,  //
                     255, 0, 0, 0, 0, 0, 9, 9, 9,    //
                     9, 9, 9, 9, 9, 9, 9, 9, 9};
  I420Planes planes(3, 3);
  // The planes are sized from the even part, 2x2 here, before anything is converted.
  ASSERT_EQ(planes.y.size(), 4u);
  ASSERT_TRUE(rgb_to_i420(rgb, 3, 3, planes));
  EXPECT_EQ(planes.y, (Bytes{82, 82, 82, 16}));
  // U = ((-38 * 191 + 128) >> 8) + 128 = 100, V = ((112 * 191 + 128) >> 8) + 128 = 212
  EXPECT_EQ(planes.u, Bytes{100});
  EXPECT_EQ(planes.v, Bytes{212});
}

// The arithmetic written out pixel by pixel, to check the split into block
// rows spread over worker threads.
void reference(const Bytes& rgb, std::uint32_t w, std::uint32_t h, Bytes& y, Bytes& u, Bytes& v) {
  // Clearing the lowest bit drops an odd last column or row: 641 becomes 640. The source is still
  // indexed with the full w, since its rows keep the odd pixel.
  const std::uint32_t we = w & ~1u, he = h & ~1u;
  auto at = [&](std::uint32_t x, std::uint32_t yy, int c) { return int{rgb[(std::size_t{yy} * w + x) * 3 + c]}; };
  for (std::uint32_t yy = 0; yy < he; ++yy)
    for (std::uint32_t x = 0; x < we; ++x)
      y.push_back(static_cast<std::uint8_t>(((66 * at(x, yy, 0) + 129 * at(x, yy, 1) + 25 * at(x, yy, 2) + 128) >> 8) + 16));
  for (std::uint32_t by = 0; by < h / 2; ++by)
    for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
      // Block means per channel, cut off and not rounded. The sum is at most 4 * 255 = 1020, so
      // the mean stays within a byte.
      int m[3];
      for (int c = 0; c < 3; ++c)
        m[c] = (at(2 * bx, 2 * by, c) + at(2 * bx + 1, 2 * by, c) + at(2 * bx, 2 * by + 1, c) +
                at(2 * bx + 1, 2 * by + 1, c)) >> 2;
      u.push_back(static_cast<std::uint8_t>(((-38 * m[0] - 74 * m[1] + 112 * m[2] + 128) >> 8) + 128));
      v.push_back(static_cast<std::uint8_t>(((112 * m[0] - 94 * m[1] - 18 * m[2] + 128) >> 8) + 128));
    }
}

TEST(RgbToI420, LargeOddFramesMatchThePixelByPixelArithmetic) {
  // Both sides odd, then only the height, then a frame a single chroma column wide with 128 block
  // rows.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{641, 479}, {1920, 1081}, {3, 257}}) {
    // The seed depends only on the size, so a mismatch comes back on the next run.
    auto rng = korvex_base::ChaCha12::from_seed(w * 7919u + h);
    Bytes rgb(std::size_t{w} * h * 3);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(rng.next_u32());
    I420Planes planes(w, h);
    ASSERT_TRUE(rgb_to_i420(rgb, w, h, planes));
    Bytes y, u, v;
    reference(rgb, w, h, y, u, v);
    EXPECT_EQ(planes.y, y) << w << "x" << h;
    EXPECT_EQ(planes.u, u) << w << "x" << h;
    EXPECT_EQ(planes.v, v) << w << "x" << h;
  }
}

TEST(RgbToI420, RefusesAShortBufferOrPlanesOfAnotherSize) {
  I420Planes planes(4, 4);
  EXPECT_FALSE(rgb_to_i420(Bytes(4 * 4 * 3 - 1, 0), 4, 4, planes));
  // The buffer is complete for 6x4, so it is the 4x4 planes that cause the refusal.
  EXPECT_FALSE(rgb_to_i420(Bytes(6 * 4 * 3, 0), 6, 4, planes));
  // Neither refusal has written to the planes: they still hold zeros.
  EXPECT_EQ(planes.y, Bytes(16, 0));
}

}  // namespace
}  // namespace korvex_viewer::record
