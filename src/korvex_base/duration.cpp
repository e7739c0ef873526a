/*
 * Converts, combines and prints durations held as whole seconds plus a nanosecond part below one
 * second. Conversions to narrower units and sums stop at the largest value, and differences stop
 * at zero, so callers get a clamped result where plain integers would wrap. deadline_after builds
 * on to_chrono and returns none when the clock cannot represent the deadline.
 */
#include "korvex_base/duration.hpp"

#include <cmath>

namespace korvex_base {

Duration Duration::from_secs_f64(double secs) {
  // Written as a negation so that NaN gives zero too, along with negative input.
  if (!(secs > 0.0)) return Duration();
  // 2^64 is the first value whose whole seconds no longer fit.
  if (secs >= 18446744073709551616.0) return max();
  double whole = std::floor(secs);
  auto s = static_cast<std::uint64_t>(whole);
  auto ns = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
  // Rounding can reach a full second: 1.9999999999 gives 1000000000 ns, which must carry to make 2
  // s.
  if (ns >= kNanosPerSec) return Duration(s, 0).saturating_add(Duration(1, 0));
  return Duration(s, static_cast<std::uint32_t>(ns));
}

std::uint64_t Duration::as_millis() const {
  // The limit is rearranged into a division so that the test itself cannot overflow.
  if (secs_ > (UINT64_MAX - nanos_ / 1'000'000) / 1000) return UINT64_MAX;
  return secs_ * 1000 + nanos_ / 1'000'000;
}

std::uint64_t Duration::as_nanos() const {
  if (secs_ > (UINT64_MAX - nanos_) / kNanosPerSec) return UINT64_MAX;
  return secs_ * kNanosPerSec + nanos_;
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax) / kNanosPerSec;
  if (secs_ > kMaxSecs) return std::chrono::nanoseconds::max();
  auto ns = static_cast<std::int64_t>(secs_) * static_cast<std::int64_t>(kNanosPerSec);
  // At 9223372036 s, the largest whole second count that fits, only 854775807 ns are left.
  if (ns > kMax - static_cast<std::int64_t>(nanos_)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(ns + nanos_);
}

Duration Duration::saturating_add(Duration o) const {
  if (secs_ > UINT64_MAX - o.secs_) return max();
  std::uint64_t s = secs_ + o.secs_;
  std::uint32_t n = nanos_ + o.nanos_;
  // Both parts are below one second, so a single carry is enough: 1.7 s + 0.6 s gives 1300000000
  // ns, then 2 s and 300000000 ns.
  if (n >= kNanosPerSec) {
    if (s == UINT64_MAX) return max();
    ++s;
    n -= kNanosPerSec;
  }
  return Duration(s, n);
}

Duration Duration::saturating_sub(Duration o) const {
  if (*this <= o) return Duration();
  std::uint64_t s = secs_ - o.secs_;
  std::uint32_t n;
  if (nanos_ >= o.nanos_) {
    n = nanos_ - o.nanos_;
  } else {
    // Borrows a second: 5.2 s - 1.7 s goes from 4 s to 3 s, with 500000000 ns. The early return
    // for a smaller or equal duration keeps this from wrapping.
    --s;
    n = nanos_ + kNanosPerSec - o.nanos_;
  }
  return Duration(s, n);
}

Duration Duration::saturating_mul(std::uint64_t k) const {
  if (k == 0) return Duration();
  __extension__ using U128 = unsigned __int128;
  U128 total = (static_cast<U128>(secs_) * kNanosPerSec + nanos_) * k;
  U128 s = total / kNanosPerSec;
  if (s > UINT64_MAX) return max();
  // 1.5 s times 3 is 4500000000 ns, split into 4 s and 500000000 ns.
  return Duration(static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(total % kNanosPerSec));
}

namespace {

// "int" then, when frac is not zero, a point and frac's digits below `scale`
// (the value of the first fractional digit) with trailing zeros dropped.
void append_decimal(std::string& out, std::uint64_t integer, std::uint32_t frac, std::uint32_t scale) {
  out += std::to_string(integer);
  if (frac == 0) return;
  out += '.';
  // Dividing by scale keeps leading zeros: for 1.05 s, 50000000 at scale 100000000 writes 0, then
  // 5, and stops with nothing left.
  while (frac > 0 && scale > 0) {
    out += static_cast<char>('0' + frac / scale);
    frac %= scale;
    scale /= 10;
  }
}

}  // namespace

std::string to_string(Duration d) {
  std::string out;
  const std::uint32_t n = d.subsec_nanos();
  if (d.secs() > 0) {
    append_decimal(out, d.secs(), n, 100'000'000);
    out += "s";
  } else if (n >= 1'000'000) {
    // The scale is a tenth of the unit, in nanoseconds: 1500000 ns prints as 1.5ms.
    append_decimal(out, n / 1'000'000, n % 1'000'000, 100'000);
    out += "ms";
  } else if (n >= 1'000) {
    append_decimal(out, n / 1'000, n % 1'000, 100);
    out += "\u00b5s";
  } else {
    out += std::to_string(n);
    out += "ns";
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration d) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto span = d.to_chrono();
  auto room = Clock::time_point::max() - now;
  // Compared before adding, since now + span could overflow the clock's range.
  if (span >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace korvex_base
