/*
 * Draws small made-up images as half blocks, Kitty commands and iTerm commands, and compares the
 * escape sequences left in a string. The two payload writers get ready-made base64 text, so
 * chunking, numbering and sizes are checked without encoding an image. Calls to render_image then
 * cover the whole path from pixels to payload.
 */
#include "korvex_viewer/graphics/render_image.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvex_viewer::graphics {
namespace {

// Matches do not overlap, because the search resumes behind the whole match. The needle must not
// be empty, or the position would never advance.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Red carries x and green carries y, both modulo 256, so neighbouring pixels differ.
frame::RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  frame::RgbImage image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9});
  return image;
}

TEST(HalfBlocks, Draws240x180In80x22As22RowsOf58Cells) {
  std::string out;
  render_half_blocks(gradient(240, 180), 80, 22, out);
  // 22 rows hold 44 pixels in height at two per cell, and 240 * 44 / 180 = 58.67 gives 58 columns.
  EXPECT_EQ(count(out, "\u2580"), 58u * 22u);
  EXPECT_EQ(count(out, "\x1b[0m\r\n"), 22u);
  EXPECT_TRUE(out.ends_with("\x1b[J"));
}

TEST(HalfBlocks, WritesAColourOnlyWhenTheCellsColoursChange) {
  // 4 * 2 pixels of 3 bytes make the 24 bytes; the two pixel rows share one row of cells.
  frame::RgbImage flat{4, 2, std::vector<std::uint8_t>(24, 7)};
  std::string out;
  render_half_blocks(flat, 4, 1, out);
  EXPECT_EQ(out, "\x1b[38;2;7;7;7;48;2;7;7;7m\u2580\u2580\u2580\u2580\x1b[0m\r\n\x1b[J");
}

TEST(Kitty, SendsUpTo4096CharactersInOneCommand) {
  std::string out;
  render_kitty_payload(std::string(4096, 'A'), 10, 5, 0, out);
  EXPECT_EQ(out, "\x1b_Gf=100,a=T,i=1,q=2,c=10,r=5,z=0,C=1,m=0;" + std::string(4096, 'A') +
                     "\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
}

TEST(Kitty, Sends4097CharactersInTwoChunks) {
  std::string out;
  render_kitty_payload(std::string(4096, 'A') + "B", 10, 5, 0, out);
  EXPECT_EQ(out, "\x1b_Gf=100,a=T,i=1,q=2,c=10,r=5,z=0,C=1,m=1;" + std::string(4096, 'A') +
                     "\x1b\\\x1b_Gm=0;B\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
}

TEST(Kitty, ImageNumbersAlternateAndTheStackingOrderWrapsAt2To31) {
  struct Case {
    std::uint64_t frame;
    std::string id, z, other;
  };
  // The number follows the frame's parity and z is the frame modulo 2^31: frame 2^31 + 1 is odd,
  // so it gets number 2 and z 1.
  const Case cases[] = {{0, "1", "0", "2"}, {1, "2", "1", "1"}, {(1ull << 31) + 1, "2", "1", "1"},
                        {(1ull << 31) - 1, "2", "2147483647", "1"}};
  for (const Case& c : cases) {
    std::string out;
    render_kitty_payload("QQ==", 1, 1, c.frame, out);
    EXPECT_EQ(out, "\x1b_Gf=100,a=T,i=" + c.id + ",q=2,c=1,r=1,z=" + c.z + ",C=1,m=0;QQ==\x1b\\\x1b_Ga=d,d=I,i=" +
                       c.other + ",q=2\x1b\\")
        << c.frame;
  }
}

TEST(Kitty, SuccessiveImagesTakeTurnsAndDeleteThePreviousAfterTheNewOne) {
  // Either number is accepted here, since the count runs on between render_image calls and the
  // test cannot know where it stands.
  const std::regex sent("^\x1b_Gf=100,a=T,i=([12]),q=2,c=58,r=22,z=(\\d+),C=1,m=[01];");
  const std::regex deleted("\x1b_Ga=d,d=I,i=([12]),q=2\x1b\\\\$");
  std::string first, second;
  render_image(GraphicsMode::Kitty, gradient(240, 180), 80, 22, first);
  render_image(GraphicsMode::Kitty, gradient(240, 180), 80, 22, second);
  std::smatch a, b, da, db;
  ASSERT_TRUE(std::regex_search(first, a, sent));
  ASSERT_TRUE(std::regex_search(second, b, sent));
  ASSERT_TRUE(std::regex_search(first, da, deleted));
  ASSERT_TRUE(std::regex_search(second, db, deleted));
  EXPECT_NE(a[1], b[1]);
  EXPECT_EQ(std::stoll(b[2]), std::stoll(a[2]) + 1);
  EXPECT_EQ(da[1], b[1]);  // each deletes the other number
  EXPECT_EQ(db[1], a[1]);
}

TEST(Iterm, SendsTheInlineImageSizedInCells) {
  std::string out;
  render_iterm_payload("QQ==", 80, 22, out);
  EXPECT_EQ(out, "\x1b]1337;File=inline=1;width=80;height=22;preserveAspectRatio=1:QQ==\x07");
  std::string real;
  render_image(GraphicsMode::Iterm, gradient(3, 2), 80, 22, real);
  // The trailing letters are the base64 form of the PNG signature.
  EXPECT_TRUE(real.starts_with("\x1b]1337;File=inline=1;width=80;height=22;preserveAspectRatio=1:iVBORw0KGgo"));
}

TEST(ImageProtocols, DrawNothingWhenTheImageCannotBeEncoded) {
  // A 4x4 image needs 48 bytes of pixels, and this one has 3.
  frame::RgbImage broken{4, 4, {1, 2, 3}};
  for (GraphicsMode mode : {GraphicsMode::Kitty, GraphicsMode::Iterm}) {
    std::string out;
    render_image(mode, broken, 80, 22, out);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace korvex_viewer::graphics
