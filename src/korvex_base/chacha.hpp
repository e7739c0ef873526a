// Seedable ChaCha12 stream generator owned by its caller (space sampling and
// anything else that needs one seed to reproduce one sequence), plus the raw
// ChaCha block function it is built on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvex_base {

// One ChaCha block: `rounds` (an even number: 8, 12, 20) rounds over the
// 16-word input state, then the input added word by word. The input layout is
// the caller's (the generator below uses constants, key, 64-bit counter,
// 64-bit stream).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

// The state words "expand 32-byte k" of every ChaCha block with a 256-bit key.
inline constexpr std::array<std::uint32_t, 4> kChaChaConstants = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                                  0x6b206574u};

class ChaCha12 {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Block words: 0-3 constants, 4-11 the key (little-endian words), 12-13 the
  // 64-bit block counter (low word first), 14-15 the 64-bit stream number.
  explicit ChaCha12(const Key& key, std::uint64_t stream = 0);

  // Key from a 64-bit seed: eight PCG32 steps (state = state * 6364136223846793005
  // + 11634580027462260723, XSH-RR output), each output stored little-endian.
  static ChaCha12 from_seed(std::uint64_t seed);
  static Key key_from_seed(std::uint64_t seed);

  // Output words in block order, block after block.
  std::uint32_t next_u32();
  // Two consecutive words, the first one as the low half.
  std::uint64_t next_u64();

  // Unbiased uniform integer in [0, n); n must be positive. Draws one 32-bit
  // word per attempt when n fits 32 bits, else one 64-bit word per attempt.
  std::uint64_t below(std::uint64_t n);
  // Unbiased uniform integer in [lo, hi] (inclusive, lo <= hi); the full
  // 64-bit span is allowed.
  std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi);
  std::int64_t uniform_i64(std::int64_t lo, std::int64_t hi);

  // Position in the word stream: the number of 32-bit words drawn so far
  // (modulo 2^64 words' worth of blocks).
  std::uint64_t word_pos() const { return block_counter_ * 16 - (16 - index_); }
  std::uint64_t stream() const { return stream_; }

 private:
  void refill();
  // [0, span] for span + 1 not representable; span == max means the whole range.
  std::uint64_t inclusive_span(std::uint64_t span);

  std::array<std::uint32_t, 8> key_words_{};
  std::uint64_t block_counter_ = 0;  // the counter of the next block to generate
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 16> buffer_{};
  std::size_t index_ = 16;  // next unread word of buffer_; 16 means empty
};

}  // namespace korvex_base
