#include "korvex_runtime/telemetry/reservoir.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace korvex_runtime::telemetry {
namespace {

// Algorithm R written out on its own: keep the first 8192 values, then for
// the n-th value draw j = xorshift64*(state) mod n and replace sample j when
// it falls inside the reservoir.
std::vector<double> reference_sample(std::uint64_t count) {
  std::vector<double> kept;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::uint64_t n = 1; n <= count; ++n) {
    double value = static_cast<double>(n);
    if (kept.size() < 8192) {
      kept.push_back(value);
      continue;
    }
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t j = (state * 0x2545F4914F6CDD1DULL) % n;
    if (j < 8192) kept[j] = value;
  }
  return kept;
}

TEST(Reservoir, KeepsExactlyTheSampleOfAlgorithmR) {
  Reservoir r;
  for (int v = 1; v <= 10000; ++v) r.offer(v);
  EXPECT_EQ(r.seen(), 10000u);
  EXPECT_EQ(r.samples().size(), 8192u);
  EXPECT_EQ(r.samples(), reference_sample(10000));
  // Some late values made it in, so the sample is not just the first 8192.
  EXPECT_NE(r.samples(), reference_sample(8192));
}

TEST(Reservoir, ClearingForgetsSamplesButNotTheGenerator) {
  Reservoir fresh;
  Reservoir reused;
  for (int v = 1; v <= 9000; ++v) reused.offer(v);
  reused.clear();
  EXPECT_EQ(reused.seen(), 0u);
  EXPECT_TRUE(reused.samples().empty());
  for (int v = 1; v <= 10000; ++v) {
    fresh.offer(v);
    reused.offer(v);
  }
  // The reused generator is further along, so past the capacity it draws
  // other positions.
  EXPECT_NE(fresh.samples(), reused.samples());
}

}  // namespace
}  // namespace korvex_runtime::telemetry
