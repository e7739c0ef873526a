/*
 * Pins the ChaCha block function to fixed vectors and then checks the ChaCha12 generator built on
 * it. The generator tests cover seed expansion, the word stream across block ends, the stream
 * number, 64-bit draws and bounded ranges. Seeds are fixed, so even the statistical checks give
 * the same result on each run.
 */
#include "korvex_base/chacha.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace kb = korvex_base;

namespace {

// Reads each group of four bytes as a little-endian word: 76 b8 e0 ad becomes 0xade0b876. The top
// byte is widened to unsigned first, because shifting a value such as 0xad left by 24 as an int
// would reach the sign bit.
std::array<std::uint32_t, 16> words_from_bytes(const std::array<std::uint8_t, 64>& b) {
  std::array<std::uint32_t, 16> w{};
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (static_cast<std::uint32_t>(b[4 * i + 3]) << 24);
  return w;
}

TEST(ChaChaBlock, MatchesTheTwentyRoundBlockVectorWithNonceLayout) {
  // 32-bit counter 1 and 96-bit nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kb::kChaChaConstants[i];
  // Packs the key bytes 00 to 1f in order, lowest byte first: i = 0 gives 0x03020100 and i = 7
  // gives 0x1f1e1d1c.
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    input[4 + i] = b | ((b + 1) << 8) | ((b + 2) << 16) | ((b + 3) << 24);
  }
  input[12] = 1;
  // Nonce bytes 00 00 00 09 read lowest byte first, hence the 9 in the top byte.
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(kb::chacha_block(input, 20), expected);
}

TEST(ChaChaBlock, MatchesTheZeroKeyKeystreamsForTwentyAndTwelveRounds) {
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kb::kChaChaConstants[i];
  const std::array<std::uint8_t, 64> chacha20 = {
      0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
      0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
      0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
      0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
  const std::array<std::uint8_t, 64> chacha12 = {
      0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
      0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f,
      0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3, 0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79,
      0x3a, 0x62, 0x9f, 0x2c, 0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe};
  // One input under two round counts must give two different blocks, so a count that was ignored
  // would fail one of the checks.
  EXPECT_EQ(kb::chacha_block(input, 20), words_from_bytes(chacha20));
  EXPECT_EQ(kb::chacha_block(input, 12), words_from_bytes(chacha12));

  // The generator with an all-zero key and stream 0 yields that block's words.
  kb::ChaCha12 rng(kb::ChaCha12::Key{});
  const auto expected = words_from_bytes(chacha12);
  for (std::uint32_t w : expected) EXPECT_EQ(rng.next_u32(), w);
}

TEST(ChaCha12Generator, ExpandsASeedIntoItsKeyWithPcg32Steps) {
  const kb::ChaCha12::Key expected = {0xa4, 0x8f, 0xa1, 0x7b, 0x58, 0x32, 0x3d, 0x0a, 0xea, 0xb8, 0xa1,
                                      0xcc, 0x69, 0x01, 0x14, 0xb8, 0x2b, 0x8c, 0xc8, 0x75, 0x18, 0xb4,
                                      0xf7, 0x54, 0x8d, 0x44, 0x6e, 0xa1, 0xe4, 0xdf, 0x20, 0xf2};
  EXPECT_EQ(kb::ChaCha12::key_from_seed(42), expected);
}

// Twenty words are a full block of sixteen plus four of the next, so the block counter has to
// advance once for the tail to match.
TEST(ChaCha12Generator, SeededStreamContinuesAcrossBlocks) {
  const std::uint32_t expected[] = {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u, 0xde5134d1u,
                                    0xa2ef6071u, 0xfd7630b2u, 0x67e92d78u, 0xf8119feau, 0x08cab0dfu,
                                    0x9e0f81a8u, 0x6a3a9ca3u, 0x590878fbu, 0xbcc7d8e8u, 0x2f8eb737u,
                                    0xd9688d9bu, 0xa11c835eu, 0x219b7e47u, 0x7aba3a1eu, 0x00d5211fu};
  auto rng = kb::ChaCha12::from_seed(42);
  for (std::uint32_t w : expected) EXPECT_EQ(rng.next_u32(), w);
  EXPECT_EQ(rng.word_pos(), 20u);
}

TEST(ChaCha12Generator, PlacesTheStreamNumberInTheLastTwoWords) {
  kb::ChaCha12::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // All eight bytes of the stream number differ, so swapped halves or swapped bytes would change
  // the output.
  kb::ChaCha12 rng(key, 0x0102030405060708ull);
  EXPECT_EQ(rng.stream(), 0x0102030405060708ull);
  const std::uint32_t expected[] = {0x29a76b29u, 0x87a0ae17u, 0xec497ec9u, 0x276899d0u, 0xd5adac85u,
                                    0xc0acfe43u, 0x9b721fa0u, 0x4b357581u, 0x9d1c3437u, 0x5d5e76bdu,
                                    0x7453a157u, 0x50802196u, 0xdbe3d663u, 0xe2c8c293u, 0x06ca3ccbu,
                                    0x90b676c9u, 0x54454958u, 0xb0c47fafu, 0x6d124af4u, 0x5389d834u};
  for (std::uint32_t w : expected) EXPECT_EQ(rng.next_u32(), w);
}

TEST(ChaCha12Generator, SixtyFourBitWordsTakeTheFirstWordAsLowHalfEvenAcrossBlocks) {
  auto words = kb::ChaCha12::from_seed(7);
  std::vector<std::uint32_t> w;
  for (int i = 0; i < 34; ++i) w.push_back(words.next_u32());

  auto rng = kb::ChaCha12::from_seed(7);
  EXPECT_EQ(rng.next_u64(), (std::uint64_t{w[1]} << 32) | w[0]);
  // The 64-bit draw used words 0 and 1, and these thirteen draws use words 2 to 14. That leaves
  // word 15 alone at the end of the block.
  for (int i = 2; i < 15; ++i) rng.next_u32();
  // Word 15 ends the first block; word 16 starts the second.
  EXPECT_EQ(rng.next_u64(), (std::uint64_t{w[16]} << 32) | w[15]);
  // After the straddling draw took words 15 and 16, nothing may be skipped: this one uses 17 and
  // 18 and the position ends at 19.
  EXPECT_EQ(rng.next_u64(), (std::uint64_t{w[18]} << 32) | w[17]);
  EXPECT_EQ(rng.word_pos(), 19u);
}

TEST(ChaCha12Generator, EqualSeedsReproduceAndOtherSeedsDiffer) {
  auto a = kb::ChaCha12::from_seed(123);
  auto b = kb::ChaCha12::from_seed(123);
  auto c = kb::ChaCha12::from_seed(124);
  int same_as_c = 0;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    same_as_c += x == c.next_u64();
  }
  // Two unrelated 64-bit sequences would hardly ever agree at the same index, so a single chance
  // match is tolerated but two are not.
  EXPECT_LT(same_as_c, 2);
}

TEST(ChaCha12Generator, BelowStaysInRangeAndCoversItEvenly) {
  auto rng = kb::ChaCha12::from_seed(1);
  // The bounds include 1, where 0 is the only answer, both sides of the 32-bit limit, and the
  // largest 64-bit value.
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{255},
                          std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 63,
                          std::numeric_limits<std::uint64_t>::max()}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(rng.below(n), n) << n;
  }
  // Seven buckets over 70000 draws: each near 10000; a biased or truncated
  // draw drifts far beyond this bound.
  std::array<int, 7> counts{};
  // With fair draws the standard deviation of a bucket is about 93, so the margin of 500 is more
  // than five deviations.
  for (int i = 0; i < 70000; ++i) ++counts[rng.below(7)];
  for (int c : counts) {
    EXPECT_GT(c, 9500);
    EXPECT_LT(c, 10500);
  }
  // The top half of a large range is reached as often as the bottom half.
  const std::uint64_t big = (std::uint64_t{3} << 62);
  int upper = 0;
  for (int i = 0; i < 10000; ++i) upper += rng.below(big) >= big / 2;
  EXPECT_GT(upper, 4700);
  EXPECT_LT(upper, 5300);
}

TEST(ChaCha12Generator, InclusiveRangesHonourTheirEndsAtTheLimits) {
  auto rng = kb::ChaCha12::from_seed(5);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(rng.uniform_i64(kMax, kMax), kMax);
  EXPECT_EQ(rng.uniform_i64(kMin, kMin), kMin);
  EXPECT_EQ(rng.uniform_u64(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  bool saw_negative = false, saw_positive = false;
  for (int i = 0; i < 200; ++i) {
    // This range holds 2^64 values, a count that wraps to 0 in 64 bits, so it needs handling of
    // its own.
    const std::int64_t v = rng.uniform_i64(kMin, kMax);
    saw_negative |= v < 0;
    saw_positive |= v > 0;
  }
  EXPECT_TRUE(saw_negative && saw_positive);
  for (int i = 0; i < 500; ++i) {
    const std::int64_t v = rng.uniform_i64(-3, 2);
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 2);
    // Both ends lie above the signed 64-bit maximum, so signed comparison would misplace them.
    const std::uint64_t u = rng.uniform_u64(std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 5);
    EXPECT_GE(u, std::uint64_t{1} << 63);
    EXPECT_LE(u, (std::uint64_t{1} << 63) + 5);
  }
  std::array<bool, 6> seen{};
  // Adding 3 maps -3..2 onto the indexes 0..5. Each slot must be hit, which shows that both ends
  // can be drawn.
  for (int i = 0; i < 500; ++i) seen[static_cast<std::size_t>(rng.uniform_i64(-3, 2) + 3)] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
