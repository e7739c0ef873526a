#include "korvex_viewer/graphics/cell_fit.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::graphics {
namespace {

TEST(CellFit, FitsTheImageIntoTheCellAreaKeepingItsAspect) {
  struct Case {
    std::uint32_t width, height;
    std::uint16_t cols, rows;
    PixelSize expected;
  };
  const Case cases[] = {
      {240, 180, 80, 22, {58, 44}},  // too tall: height limited to two pixels per row
      {240, 180, 80, 40, {80, 60}},  // width limited
      {10, 10, 80, 24, {10, 10}},    // never grows
      {0, 10, 80, 24, {1, 10}},      // zero width reads as one pixel
      {100, 50, 0, 24, {1, 1}},      // zero columns read as one
      {100, 1, 80, 0, {80, 1}},      // at least one pixel tall
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_fit(c.width, c.height, c.cols, c.rows), c.expected) << c.width << "x" << c.height;
  }
}

TEST(CellFit, CapsProtocolPayloadsAt1024OnTheLongerSide) {
  EXPECT_EQ(protocol_size(2000, 500), (PixelSize{1024, 256}));
  EXPECT_EQ(protocol_size(500, 2000), (PixelSize{256, 1024}));
  EXPECT_EQ(protocol_size(1024, 1024), (PixelSize{1024, 1024}));
  EXPECT_EQ(protocol_size(4000000000u, 1), (PixelSize{1024, 1}));
}

}  // namespace
}  // namespace korvex_viewer::graphics
