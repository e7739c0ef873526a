#include "korvex_viewer/record/av1_config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvex_viewer::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A temporal delimiter, a sequence header of 3 bytes and a frame OBU.
const Bytes kUnit = {0x12, 0x00, 0x0A, 0x03, 0xA1, 0xB2, 0xC3, 0x32, 0x02, 0x01, 0x02};
const Bytes kRecord = {0x81, 0x1F, 0x0C, 0x00};

TEST(Av1Config, FindsTheSequenceHeaderObuInATemporalUnit) {
  const auto obu = find_sequence_header_obu(kUnit);
  ASSERT_TRUE(obu);
  EXPECT_EQ(Bytes(obu->begin(), obu->end()), (Bytes{0x0A, 0x03, 0xA1, 0xB2, 0xC3}));
}

TEST(Av1Config, MalformedOrHeaderlessUnitsGiveNothing) {
  const Bytes cases[] = {
      {0x12, 0x00, 0x32, 0x02, 0x01, 0x02},  // no sequence header
      {0x12, 0x00, 0x0A, 0x09, 0xA1},        // size past the end
      {0x0A, 0x80, 0x80, 0x80},              // unfinished LEB128 size
      {0x08, 0xA1, 0xB2},                    // no size field
      {},
  };
  for (const Bytes& unit : cases) EXPECT_FALSE(find_sequence_header_obu(unit)) << unit.size();
}

TEST(Av1Config, TheSequenceHeaderFollowsABareRecordOnly) {
  const Bytes obu = {0x0A, 0x03, 0xA1, 0xB2, 0xC3};
  EXPECT_EQ(complete_av1c(kRecord, obu), (Bytes{0x81, 0x1F, 0x0C, 0x00, 0x0A, 0x03, 0xA1, 0xB2, 0xC3}));
  const Bytes full = {0x81, 0x1F, 0x0C, 0x00, 0x0A, 0x01, 0x77};
  EXPECT_EQ(complete_av1c(full, obu), full);
}

// Sequence headers: the one SVT-AV1 writes for 64x64 (level
// index 4), one of level index 8 (a tier bit follows), one with timing
// and decoder model information before the operating points, and a reduced
// still-picture header.
TEST(Av1Config, TheRecordCarriesTheHeadersProfileLevelAndTier) {
  struct Case {
    Bytes obu;
    std::uint8_t profile_level, tier_flags;
  };
  const Case cases[] = {
      {{0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xC4, 0xFF, 0xDF, 0x00, 0xBE, 0x00, 0x10}, 0x04, 0x0C},
      // seq_level_idx 8, seq_tier 1.
      {{0x0A, 0x05, 0x00, 0x00, 0x00, 0x44, 0x80}, 0x08, 0x8C},
      // Profile 1, timing info (two 32-bit fields, equal_picture_interval 0),
      // decoder model info (5 + 32 + 5 + 5 bits), then level 5 of op 0.
      {{0x0A, 0x12, 0x24, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14},
       0x25, 0x0C},
      // Reduced still picture header: profile 0, level 12.
      {{0x0A, 0x02, 0x1B, 0x00}, 0x0C, 0x0C},
  };
  for (const Case& c : cases) {
    const auto record = av1c_for_sequence_header(c.obu);
    ASSERT_TRUE(record) << c.obu.size();
    Bytes want = {0x81, c.profile_level, c.tier_flags, 0x00};
    want.insert(want.end(), c.obu.begin(), c.obu.end());
    EXPECT_EQ(*record, want) << c.obu.size();
  }
}

TEST(Av1Config, NoRecordForAnotherObuOrATruncatedHeader) {
  const Bytes cases[] = {
      {0x32, 0x02, 0x01, 0x02},        // a frame OBU
      {0x0A, 0x01, 0x00},              // ends before the operating point
      {0x0A, 0x03, 0x00, 0x00, 0x00},  // ends inside the level
      {0x0A, 0x05, 0x00, 0x00},        // size past the end
      {},
  };
  for (const Bytes& obu : cases) EXPECT_FALSE(av1c_for_sequence_header(obu)) << obu.size();
}

}  // namespace
}  // namespace korvex_viewer::record
