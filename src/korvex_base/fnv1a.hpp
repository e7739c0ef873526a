// 64-bit FNV-1a: a small, stable hash for values that must come out the same
// in every run and on every machine (derived seeds, stable keys). Not for
// anything an adversary chooses the input of.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvex_base {

class Fnv1a {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  constexpr Fnv1a& byte(std::uint8_t b) {
    hash_ ^= b;
    hash_ *= kPrime;
    return *this;
  }
  Fnv1a& bytes(std::string_view data);
  // The eight bytes of v, least significant first.
  Fnv1a& u64_le(std::uint64_t v);

  constexpr std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kOffsetBasis;
};

inline std::uint64_t fnv1a64(std::string_view data) { return Fnv1a().bytes(data).value(); }

}  // namespace korvex_base
