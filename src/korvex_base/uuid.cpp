#include "korvex_base/uuid.hpp"

#include <chrono>
#include <mutex>

#include "korvex_base/os_random.hpp"

namespace korvex_base {

namespace {

constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

struct V7Clock {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

V7Clock& v7_clock() {
  static V7Clock c;
  return c;
}

// A fresh counter leaves its top bit clear, so many ids can follow within the
// same millisecond before the counter runs out.
std::uint64_t fresh_counter() { return os_random_u64() & (kCounterMax >> 1); }

std::uint64_t unix_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  fill_os_random(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::now_v7() {
  std::uint64_t ms;
  std::uint64_t counter;
  {
    auto& c = v7_clock();
    std::lock_guard lock(c.mu);
    std::uint64_t now = unix_millis() & 0xFFFF'FFFF'FFFFull;
    if (now > c.last_ms) {
      c.last_ms = now;
      c.counter = fresh_counter();
    } else if (c.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: keep the last time so
      // the order holds.
      ++c.counter;
    } else {
      ++c.last_ms;
      c.counter = fresh_counter();
    }
    ms = c.last_ms;
    counter = c.counter;
  }
  Uuid u;
  fill_os_random(u.bytes.data() + 12, 4);
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // Counter bits 41..30 fill rand_a, bits 29..0 the start of rand_b.
  std::uint64_t hi = counter >> 30;
  std::uint64_t lo = counter & ((std::uint64_t{1} << 30) - 1);
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (hi >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(hi);
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (lo >> 24));
  u.bytes[9] = static_cast<std::uint8_t>(lo >> 16);
  u.bytes[10] = static_cast<std::uint8_t>(lo >> 8);
  u.bytes[11] = static_cast<std::uint8_t>(lo);
  return u;
}

std::string to_string(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace korvex_base
