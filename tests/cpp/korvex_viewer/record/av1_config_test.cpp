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

}  // namespace
}  // namespace korvex_viewer::record
