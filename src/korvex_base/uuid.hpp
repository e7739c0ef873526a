// UUIDs of version 4 (random) and version 7 (Unix-time ordered), written as
// the 36-character lower-case hyphenated text. Version 7 ids minted in one
// process increase strictly, so their texts sort in minting order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace korvex_base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // Milliseconds since the Unix epoch in the top 48 bits, then a 42-bit
  // counter that orders ids of the same millisecond, then random bits.
  static Uuid now_v7();

  int version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

// "0190a3c5-7d2e-7b41-8c3f-5e2a9b1d4f60"
std::string to_string(const Uuid& u);

}  // namespace korvex_base
