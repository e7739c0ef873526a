/*
 * Checks the 64-bit FNV-1a hash against known results, then that the one-call form and the
 * incremental hasher agree on the same bytes.
 */
#include "korvex_base/fnv1a.hpp"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace korvex_base {
namespace {

struct Case {
  std::string_view input;
  std::uint64_t expected;
};

TEST(Fnv1a, MatchesPublishedVectors) {
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.input), c.expected) << c.input;
}

TEST(Fnv1a, HashesEmbeddedZeroBytesAndHighBytes) {
  using namespace std::string_view_literals;
  // The sv literal keeps its length of 3, so the zero byte is hashed rather than ending the text.
  EXPECT_NE(fnv1a64("a\0b"sv), fnv1a64("ab"sv));
  // A byte above 0x7f is XORed as an unsigned value, not a sign-extended char.
  Fnv1a h;
  h.byte(0xff);
  EXPECT_EQ(h.value(), (Fnv1a::kOffsetBasis ^ 0xffULL) * Fnv1a::kPrime);
  EXPECT_EQ(fnv1a64("\xff"sv), h.value());
}

TEST(Fnv1a, WritesIntegersLeastSignificantByteFirst) {
  Fnv1a words;
  words.u64_le(0x0102030405060708ULL);
  Fnv1a bytes;
  // The lowest byte, 0x08, goes in first whatever the machine's byte order.
  for (std::uint8_t b : {8, 7, 6, 5, 4, 3, 2, 1}) bytes.byte(b);
  EXPECT_EQ(words.value(), bytes.value());
}

}  // namespace
}  // namespace korvex_base
