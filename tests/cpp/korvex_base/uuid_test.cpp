/*
 * Mints v7 and v4 ids and checks their order, uniqueness, bit layout and text form. Order is
 * tested on the texts within one thread and on the Uuid values across several, so both comparisons
 * have to agree with minting order. The v7 and v4 text checks share is_canonical_text, and one
 * fixed byte pattern pins down the byte order of the text.
 */
#include "korvex_base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using korvex_base::Uuid;

namespace {

bool is_canonical_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes split the text into 8-4-4-4-12 digits. The comparison below fails both a missing dash
    // and a misplaced one.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

TEST(Uuid, V7TextsSortInMintingOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(korvex_base::to_string(Uuid::now_v7()));
  // Strictly less, so a repeated id fails too. A tight loop can mint several ids in one
  // millisecond, so the timestamp alone cannot give this order.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  for (const auto& id : ids) {
    ASSERT_TRUE(is_canonical_text(id)) << id;
    ASSERT_EQ(id[14], '7');
    // Character 19 is the high digit of byte 8. Its top two bits are 10, which leaves 8, 9, a or
    // b.
    ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
  }
}

TEST(Uuid, V7StaysOrderedAcrossThreads) {
  // Each thread's ids increase, and no two threads get the same id.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<Uuid>> per(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer vector was sized beforehand, so no
      // lock is needed.
      for (int i = 0; i < kEach; ++i) per[t].push_back(Uuid::now_v7());
    });
  for (auto& t : ts) t.join();
  std::set<Uuid> all;
  for (auto& v : per) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // is_sorted accepts equal neighbours; this count is what catches duplicates, within a thread or
  // between threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Uuid, V7CarriesTheCurrentUnixMillisecond) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Uuid u = Uuid::now_v7();
  std::uint64_t ms = 0;
  // The first six bytes hold the time, high byte first: 0x01 then 0x02 would give 0x0102, or 258.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LT(ms, static_cast<std::uint64_t>(before) + 5000);
  EXPECT_EQ(u.version(), 7);
}

TEST(Uuid, V4IsRandomWithVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::new_v4();
    auto s = korvex_base::to_string(u);
    ASSERT_TRUE(is_canonical_text(s)) << s;
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, TextIsLowerCaseHyphenatedHex) {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(korvex_base::to_string(u), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
