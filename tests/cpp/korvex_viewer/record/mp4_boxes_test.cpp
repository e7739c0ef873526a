/*
 * Checks the bytes of the MP4 boxes around a recording's samples. The file header and the matrix
 * are compared whole, while a movie box built from four small samples is walked into a map from
 * box path to size and body offset. The sizes are checked first, because the field checks then
 * read at fixed offsets from those bodies.
 */
#include "korvex_viewer/record/mp4_boxes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex_viewer/record/recording_checks.hpp"

namespace korvex_viewer::record {
namespace {

using testing::be32;
using testing::Bytes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Mp4Boxes, FileHeaderIsTheFtypAndAnMdatWithA64BitSizeOfZero) {
  // 32 bytes: 8 of size and type, 4 of major brand, 4 of minor version and four compatible brands
  // of 4 each.
  Bytes expected = {0, 0, 0, 32};
  for (const char* part : {"ftyp", "isom"}) {
    const Bytes t = text(part);
    expected.insert(expected.end(), t.begin(), t.end());
  }
  expected.insert(expected.end(), {0, 0, 2, 0});
  const Bytes brands = text("isomiso2av01mp41");
  expected.insert(expected.end(), brands.begin(), brands.end());
  EXPECT_EQ(ftyp_box(), expected);
  // A 32-bit size of 1 says that the real size is the 64-bit field after the type, here still
  // zero.
  EXPECT_EQ(mdat_header(), (Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Mp4Boxes, MatrixIsTheUnityTransform) {
  Bytes m;
  matrix(m);
  // The ones are 16.16 fixed point (00 01 00 00), but the last entry is 2.30, so its one is 40 00
  // 00 00.
  EXPECT_EQ(m, (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
}

TEST(Mp4Boxes, MovieBoxHasTheFixedBoxSizesAndTheSampleTables) {
  // Key frames stand first and third, so a sync table that counted from 0 or listed every sample
  // would show.
  const std::vector<Sample> samples = {{100, true}, {20, false}, {30, true}, {5, false}};
  const Bytes av1c = {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B};
  auto moov = moov_box(Track{320, 240, 24, samples, av1c});
  ASSERT_TRUE(moov);
  const testing::BoxMap boxes = testing::walk_file(*moov);
  struct Case {
    const char* path;
    std::uint64_t size;
  };
  const std::string stbl = "moov/trak/mdia/minf/stbl/";
  const Case cases[] = {
      {"moov/mvhd", 108},
      {"moov/trak/tkhd", 92},
      {"moov/trak/mdia/mdhd", 32},
      {"moov/trak/mdia/hdlr", 45},
      {"moov/trak/mdia/minf/vmhd", 20},
      {"moov/trak/mdia/minf/dinf", 36},
      {"moov/trak/mdia/minf/dinf/dref", 28},
      {"moov/trak/mdia/minf/dinf/dref/url ", 12},
      {"moov/trak/mdia/minf/stbl/stsd/av01/av1C", 8 + 6},
      {"moov/trak/mdia/minf/stbl/stsd/av01/colr", 19},
      {"moov/trak/mdia/minf/stbl/stsd/av01", 86 + 14 + 19},
      {"moov/trak/mdia/minf/stbl/stts", 24},
      {"moov/trak/mdia/minf/stbl/stsc", 28},
      {"moov/trak/mdia/minf/stbl/stsz", 20 + 4 * 4},
      {"moov/trak/mdia/minf/stbl/co64", 24},
      {"moov/trak/mdia/minf/stbl/stss", 16 + 4 * 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(boxes.count(c.path)) << c.path;
    EXPECT_EQ(boxes.at(c.path).size, c.size) << c.path;
  }
  EXPECT_EQ(boxes.at("moov").size, moov->size());
  const Bytes& m = *moov;
  const std::size_t stsz = boxes.at(stbl + "stsz").body;
  // The count follows 4 bytes of version and flags and a common sample size of 4; the sizes start
  // at 12.
  EXPECT_EQ(be32(m, stsz + 8), 4u);
  EXPECT_EQ((std::vector<std::uint32_t>{be32(m, stsz + 12), be32(m, stsz + 16), be32(m, stsz + 20), be32(m, stsz + 24)}),
            (std::vector<std::uint32_t>{100, 20, 30, 5}));
  const std::size_t stss = boxes.at(stbl + "stss").body;
  // The entry count, then the key frames' sample numbers, which count from 1.
  EXPECT_EQ((std::vector<std::uint32_t>{be32(m, stss + 4), be32(m, stss + 8), be32(m, stss + 12)}),
            (std::vector<std::uint32_t>{2, 1, 3}));
  const std::size_t stsc = boxes.at(stbl + "stsc").body;
  EXPECT_EQ(be32(m, stsc + 12), 4u) << "every sample in one chunk";
  const std::size_t mdhd = boxes.at("moov/trak/mdia/mdhd").body;
  EXPECT_EQ(be32(m, mdhd + 12), 24u);
  // Four samples of one tick each, at 24 ticks a second.
  EXPECT_EQ(be32(m, mdhd + 16), 4u);
  // The language "und", five bits a letter counted from a = 1: 21, 14 and 4 pack to 0x55C4.
  EXPECT_EQ(testing::be16(m, mdhd + 20), 0x55C4);
  const std::size_t av1c_body = boxes.at(stbl + "stsd/av01/av1C").body;
  EXPECT_EQ(Bytes(m.begin() + av1c_body, m.begin() + av1c_body + 6), av1c);
  const std::size_t colr = boxes.at(stbl + "stsd/av01/colr").body;
  // Three 16-bit colour codes, each 6, then a clear full-range flag: 11 bytes, which with the
  // 8-byte header make the 19 above.
  EXPECT_EQ(Bytes(m.begin() + colr, m.begin() + colr + 11), (Bytes{'n', 'c', 'l', 'x', 0, 6, 0, 6, 0, 6, 0}));
}

}  // namespace
}  // namespace korvex_viewer::record
