/*
 * Expands a 32-byte key and a 64-bit stream number into a repeatable sequence of 32-bit words, and
 * shapes those words into unbiased integers. Bounded draws go through next_u32 or next_u64, which
 * take words from a 16-word buffer; refill computes the next block when the buffer runs out.
 * Changing how many words a draw uses therefore shifts every later result for the same seed. Draws
 * update the buffer position and block counter without a lock, so threads sharing a generator must
 * do their own locking.
 */
#include "korvex_base/chacha.hpp"

#include <limits>

namespace korvex_base {
namespace {

__extension__ typedef unsigned __int128 u128;

// Needs n from 1 to 31, since a shift by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The state advances before the output is taken, so even the first word is not made from the bare
// seed. The top five bits choose the right rotation; the mask turns the left shift of 32 into 0
// when that rotation is 0.
std::uint32_t pcg32_step(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 11634580027462260723ull;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const auto rot = static_cast<int>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  std::array<std::uint32_t, 16> x = input;
  // Each pass does two rounds, four columns then four diagonals, so an odd count would be rounded
  // up.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the block from being undone by running the rounds in reverse.
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha12::ChaCha12(const Key& key, std::uint64_t stream) : stream_(stream) {
  for (std::size_t i = 0; i < 8; ++i) {
    // Widening before the shift matters: a byte of 128 or more, promoted to int, would not fit
    // after a shift by 24.
    key_words_[i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
                    (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
                    (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  }
}

ChaCha12::Key ChaCha12::key_from_seed(std::uint64_t seed) {
  Key key{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t w = pcg32_step(state);
    key[4 * i] = static_cast<std::uint8_t>(w);
    key[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    key[4 * i + 2] = static_cast<std::uint8_t>(w >> 16);
    key[4 * i + 3] = static_cast<std::uint8_t>(w >> 24);
  }
  return key;
}

ChaCha12 ChaCha12::from_seed(std::uint64_t seed) { return ChaCha12(key_from_seed(seed)); }

void ChaCha12::refill() {
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kChaChaConstants[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key_words_[i];
  input[12] = static_cast<std::uint32_t>(block_counter_);
  input[13] = static_cast<std::uint32_t>(block_counter_ >> 32);
  input[14] = static_cast<std::uint32_t>(stream_);
  input[15] = static_cast<std::uint32_t>(stream_ >> 32);
  buffer_ = chacha_block(input, 12);
  ++block_counter_;
  index_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
  if (index_ >= buffer_.size()) refill();
  return buffer_[index_++];
}

std::uint64_t ChaCha12::next_u64() {
  // Two statements fix the order of the draws; inside one expression the compiler could take
  // either half first.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

// Lemire's multiply-and-reject: the high half of word * n is uniform in [0, n)
// once the low halves that fall in the short first interval are redrawn.
std::uint64_t ChaCha12::below(std::uint64_t n) {
  if (n <= (std::uint64_t{1} << 32)) {
    // 2^32 would become 0 in the 32-bit cast below, and here each word is already a valid result.
    if (n == (std::uint64_t{1} << 32)) return next_u32();
    const auto s = static_cast<std::uint32_t>(n);
    std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * s;
    auto low = static_cast<std::uint32_t>(m);
    if (low < s) {
      // This is 2^32 mod s. For s = 10 it is 6, so low halves 0 to 5 are redrawn and each result
      // keeps 429496729 words. It is smaller than s, which is why the outer test can skip the
      // division.
      const std::uint32_t threshold = static_cast<std::uint32_t>(-s) % s;
      while (low < threshold) {
        m = static_cast<std::uint64_t>(next_u32()) * s;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return m >> 32;
  }
  u128 m = static_cast<u128>(next_u64()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<u128>(next_u64()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t ChaCha12::inclusive_span(std::uint64_t span) {
  // Here span + 1 would wrap to 0.
  if (span == std::numeric_limits<std::uint64_t>::max()) return next_u64();
  return below(span + 1);
}

std::uint64_t ChaCha12::uniform_u64(std::uint64_t lo, std::uint64_t hi) { return lo + inclusive_span(hi - lo); }

std::int64_t ChaCha12::uniform_i64(std::int64_t lo, std::int64_t hi) {
  // Unsigned arithmetic avoids signed overflow: -3 to 4 gives span 7, and INT64_MIN to INT64_MAX
  // gives 2^64 - 1.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + inclusive_span(span));
}

}  // namespace korvex_base
