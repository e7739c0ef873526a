/*
 * Pins down how a prediction seed is derived and how a packed batch of observations is turned back
 * into one value per lane. The seed checks compare the library with a second hash written here and
 * with one fixed number. The decoding checks encode lanes through the wire codec, put the result
 * in a ModelObservation, and follow which missing piece is reported first.
 */
#include "korvex_runtime/model/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "korvex_grpc/wire/batch.hpp"

namespace {

using namespace korvex_runtime::model;
namespace ks = korvex_spaces;

// FNV-1a written out over the 17 bytes, modulo 2^32 (only the low half is kept).
std::uint32_t reference_seed(std::int64_t episode_seed, std::uint64_t predict_index) {
  std::uint8_t bytes[17];
  std::uint64_t seed_bits;
  // Copying the bits keeps a negative seed intact: -1 becomes eight 0xff bytes. The shifts below
  // then fix the byte order as lowest first, whatever the host uses.
  std::memcpy(&seed_bits, &episode_seed, 8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(seed_bits >> (8 * i));
  bytes[8] = 0xfe;
  for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<std::uint8_t>(predict_index >> (8 * i));
  // The low 32 bits of a product depend only on the low 32 bits of its factors, so the start value
  // and multiplier can be cut to their low halves.
  std::uint32_t h = 0x84222325u;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x1b3u;
  }
  return h;
}

TEST(PredictSeed, MatchesAnIndependentFnv1a) {
  EXPECT_EQ(predict_seed(0, 0), 3060724065u);
  // Holding both functions to one literal stops them from drifting together unnoticed.
  EXPECT_EQ(reference_seed(0, 0), 3060724065u);
  const std::uint64_t max_index = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(predict_seed(static_cast<std::uint64_t>(std::int64_t{-1}), max_index), reference_seed(-1, max_index));
  EXPECT_EQ(predict_seed(42, 7), reference_seed(42, 7));
  EXPECT_NE(predict_seed(42, 7), predict_seed(42, 8));
}

ks::SpaceSpec vector_space() {
  return ks::SpaceSpec({2}, ks::DType::Float32, ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{-1, 1})});
}

ks::SpaceValue floats(float a, float b) {
  std::vector<std::uint8_t> bytes(8);
  std::memcpy(bytes.data(), &a, 4);
  std::memcpy(bytes.data() + 4, &b, 4);
  return ks::SpaceValue::tensor(*ks::Tensor::from_vec(std::move(bytes), {2}, ks::DType::Float32));
}

LeafSlabs batch_of(const std::vector<ks::SpaceValue>& lanes) {
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(lanes, vector_space());
  EXPECT_TRUE(encoded);
  return std::make_shared<const korvex::spaces::v1::SpaceValue>(std::move(*encoded));
}

std::string error_text(const Result<std::vector<ks::SpaceValue>>& r) {
  return r ? "ok" : korvex::error::to_string(r.error());
}

// Pieces are added one at a time, so the expected message moves from observation to contract to
// space. Only the absent observation is worded differently by the two methods.
TEST(ModelObservationDecoding, NeedsObservationContractAndSpace) {
  ModelObservation obs;
  obs.lanes = 1;
  EXPECT_EQ(korvex::error::to_string(obs.ensure_decodable().error()),
            "model error: observation absent; a predict request must carry an observation");
  EXPECT_EQ(error_text(obs.decoded_lanes()),
            "model error: observation absent; cannot decode lanes (check is_some() first)");
  obs.observation = batch_of({floats(1, 2)});
  EXPECT_EQ(korvex::error::to_string(obs.ensure_decodable().error()),
            "model error: observation missing env contract; cannot decode");
  EXPECT_EQ(error_text(obs.decoded_lanes()), "model error: observation missing env contract; cannot decode");
  obs.contract = std::make_shared<const ks::EnvContract>();
  EXPECT_EQ(korvex::error::to_string(obs.ensure_decodable().error()),
            "model error: env contract missing observation space");
  ks::EnvContract contract;
  contract.observation_space = vector_space();
  obs.contract = std::make_shared<const ks::EnvContract>(contract);
  EXPECT_TRUE(obs.ensure_decodable());
  auto lanes = obs.decoded_lanes();
  ASSERT_TRUE(lanes) << error_text(lanes);
  ASSERT_EQ(lanes->size(), 1u);
}

TEST(ModelObservationDecoding, RowCountMismatchIsAModelErrorFromTheCodec) {
  ks::EnvContract contract;
  contract.observation_space = vector_space();
  auto rows = batch_of({floats(1, 2), floats(3, 4)});
  // Two rows are offered as three lanes. The same rows decode below once the count is 2, so the
  // count alone causes the refusal.
  auto decoded = ModelObservation::decode_rows(&contract, rows, 3);
  ASSERT_FALSE(decoded);
  ASSERT_NE(decoded.error().model(), nullptr);
  EXPECT_FALSE(decoded.error().model()->is_recoverable);
  EXPECT_EQ(ModelObservation::decode_rows(&contract, rows, 2)->size(), 2u);
}

}  // namespace
