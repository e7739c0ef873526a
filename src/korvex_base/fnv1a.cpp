/*
 * Feeds strings and 64-bit integers into the hash byte by byte; shifting makes integers
 * independent of host byte order.
 */
#include "korvex_base/fnv1a.hpp"

namespace korvex_base {

Fnv1a& Fnv1a::bytes(std::string_view data) {
  for (char c : data) byte(static_cast<std::uint8_t>(c));
  return *this;
}

Fnv1a& Fnv1a::u64_le(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

}  // namespace korvex_base
