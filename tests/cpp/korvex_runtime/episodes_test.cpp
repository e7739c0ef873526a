/*
 * Checks the episode helpers: seed derivation, reading success from final info, conversion to Unix
 * nanoseconds, and minting and replacing episode ids. Seeds are compared with a second
 * implementation written out here, so a change in the library's hash input or byte order shows up
 * as a mismatch. The other tests use fixed inputs, mostly at the edges of their ranges.
 */
#include "korvex_runtime/episodes.hpp"

#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

// FNV-1a 64 spelled out byte by byte, independent of the library's hasher.
std::uint64_t reference_seed(std::uint64_t base, const std::string& text, std::uint64_t a, std::uint64_t b) {
  std::string bytes;
  auto put_u64 = [&](std::uint64_t v) {
    // Lowest byte first on any host, so the expected seeds do not depend on the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put_u64(base);
  // The marker bytes belong to the hashed input; dropping or changing one changes the resulting
  // seeds.
  bytes.push_back(static_cast<char>(0xff));
  bytes += text;
  bytes.push_back(static_cast<char>(0xfd));
  put_u64(a);
  bytes.push_back(static_cast<char>(0xfc));
  put_u64(b);
  std::uint64_t h = 14695981039346656037ULL;
  // Reading as unsigned char matters: a signed byte such as 0xff would be sign-extended and alter
  // the upper bits of h in the XOR.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Clearing the top bit keeps the value within the non-negative range of a signed 64-bit integer.
  return h & 0x7fffffffffffffffULL;
}

struct SeedCase {
  std::uint64_t base;
  std::string text;
  std::uint64_t a;
  std::uint64_t b;
};

TEST(DeterministicResetSeed, MatchesFnv1aOverTheFramedInputsWithTopBitCleared) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The last row gives its length explicitly so that the text keeps its embedded zero byte, and it
  // ends in a byte above 0x7f.
  const SeedCase cases[] = {
      {0, "", 0, 0},
      {42, "session-1", 0, 0},
      {42, "session-1", 1, 0},
      {42, "session-1", 0, 1},
      {kMax, "", 0, 0},
      {kMax, "s", kMax, kMax},
      {7, std::string("a\0b\xff", 4), 3, 9},
  };
  for (const auto& c : cases) {
    const std::int64_t seed = deterministic_reset_seed(c.base, c.text, c.a, c.b);
    EXPECT_GE(seed, 0);
    EXPECT_EQ(static_cast<std::uint64_t>(seed), reference_seed(c.base, c.text, c.a, c.b)) << c.base << " " << c.text;
    EXPECT_EQ(seed, deterministic_reset_seed(c.base, c.text, c.a, c.b));
  }
  // The two counters are not interchangeable: swapping them must give another seed.
  EXPECT_NE(deterministic_reset_seed(1, "s", 0, 1), deterministic_reset_seed(1, "s", 1, 0));
}

TEST(DeterministicResetSeed, NeverSetsTheTopBit) {
  for (std::uint64_t a = 0; a < 2000; ++a) EXPECT_GE(deterministic_reset_seed(99, "route", a, a * 7), 0);
}

korvex::spaces::v1::MetaMap info(std::initializer_list<std::pair<const char*, korvex::spaces::v1::MetaValue>> kv) {
  korvex::spaces::v1::MetaMap m;
  for (const auto& [k, v] : kv) (*m.mutable_entries())[k] = v;
  return m;
}

korvex::spaces::v1::MetaValue integer(std::int64_t v) {
  korvex::spaces::v1::MetaValue m;
  m.set_integer(v);
  return m;
}
korvex::spaces::v1::MetaValue number(double v) {
  korvex::spaces::v1::MetaValue m;
  m.set_number(v);
  return m;
}
korvex::spaces::v1::MetaValue flag(bool v) {
  korvex::spaces::v1::MetaValue m;
  m.set_bool_(v);
  return m;
}
korvex::spaces::v1::MetaValue text(const char* v) {
  korvex::spaces::v1::MetaValue m;
  m.set_text(v);
  return m;
}

TEST(SuccessFromFinalInfo, ReadsIsSuccessThenSuccessOfNumericOrBoolKinds) {
  EXPECT_EQ(success_from_final_info(nullptr), std::nullopt);
  auto empty = info({});
  EXPECT_EQ(success_from_final_info(&empty), std::nullopt);
  // Text is not a usable kind, so is_success is passed over and success decides; 2 is non-zero and
  // reads as true.
  auto text_then_int = info({{"is_success", text("yes")}, {"success", integer(2)}});
  EXPECT_EQ(success_from_final_info(&text_then_int), true);
  // A usable is_success settles the answer even when it is false; success is not consulted.
  auto false_wins = info({{"is_success", flag(false)}, {"success", flag(true)}});
  EXPECT_EQ(success_from_final_info(&false_wins), false);
  // NaN compares unequal to zero and so counts as true, while the negative zero below equals zero
  // and counts as false.
  auto nan = info({{"success", number(std::numeric_limits<double>::quiet_NaN())}});
  EXPECT_EQ(success_from_final_info(&nan), true);
  auto zero = info({{"is_success", number(-0.0)}});
  EXPECT_EQ(success_from_final_info(&zero), false);
  auto only_text = info({{"success", text("1")}});
  EXPECT_EQ(success_from_final_info(&only_text), std::nullopt);
  auto other = info({{"done", flag(true)}});
  EXPECT_EQ(success_from_final_info(&other), std::nullopt);
}

TEST(UnixNanos, ClampsBeforeTheEpochAndBeyondTheRange) {
  // One nanosecond before the epoch, which clamps to 0 instead of going negative.
  EXPECT_EQ(unix_ns_from(-1, 999'999'999), 0);
  EXPECT_EQ(unix_ns_from(0, 5), 5);
  EXPECT_EQ(unix_ns_from(1'700'000'000, 42), 1'700'000'000'000'000'042LL);
  EXPECT_EQ(unix_ns_from(9'223'372'037, 0), std::numeric_limits<std::int64_t>::max());
  // 9223372036 s plus 854775808 ns is exactly one above the largest 64-bit value, so the
  // nanosecond part must be covered by the overflow check too.
  EXPECT_EQ(unix_ns_from(9'223'372'036, 854'775'808), std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(now_unix_ns(), 1'600'000'000'000'000'000LL);
}

TEST(EpisodeIds, MintedIdsAreDistinctLowerCaseVersion7Uuids) {
  auto ids = mint_episode_ids(3);
  ASSERT_EQ(ids.size(), 3u);
  // The fixed 7 is the version digit, and [89ab] holds the variant bits.
  std::regex v7("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, v7)) << id;
  // Ids from one call must sort as text in the order they were minted.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

TEST(EpisodeIds, RollsReplaceTheLanesTheyNameOnly) {
  // Ids are matched to lanes by position: lane 6 sits at position 1, so "b" becomes "new6". Lane 9
  // is not in the list and its roll is ignored.
  std::vector<std::uint32_t> lanes{4, 6};
  std::map<std::uint32_t, std::string> rolls{{6, "new6"}, {9, "ignored"}};
  EXPECT_EQ(episode_ids_with_roll({"a", "b"}, lanes, rolls), (std::vector<std::string>{"a", "new6"}));
  std::vector<std::uint32_t> whole{0, 1, 2};
  EXPECT_EQ(episode_ids_with_roll({"a", "b", "c"}, whole, {{0, "x"}, {2, "z"}}),
            (std::vector<std::string>{"x", "b", "z"}));
}

}  // namespace
}  // namespace korvex_runtime
