// A span of time as whole seconds plus nanoseconds, never negative. Arithmetic
// saturates at zero and at the largest value instead of wrapping, and the text
// form is the compact one used in messages ("5s", "1.5s", "1.25ms", "20µs", "0ns").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace korvex_base {

class Duration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;
  // Nanoseconds of a second or more carry into the seconds (saturating).
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos) {
    std::uint64_t carry = nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
    if (secs > UINT64_MAX - carry) {
      secs_ = UINT64_MAX;
      nanos_ = kNanosPerSec - 1;
    } else {
      secs_ = secs + carry;
      nanos_ = nanos;
    }
  }

  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() { return Duration(UINT64_MAX, kNanosPerSec - 1); }
  static constexpr Duration from_secs(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u);
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return Duration(us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000u);
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration(ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec));
  }
  // Negative values and NaN give zero; values beyond the range give max().
  static Duration from_secs_f64(double secs);
  // Negative chrono durations give zero.
  template <typename Rep, typename Period>
  static Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration() : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole milliseconds / nanoseconds, saturating at the largest 64-bit value.
  std::uint64_t as_millis() const;
  std::uint64_t as_nanos() const;
  double as_secs_f64() const { return static_cast<double>(secs_) + static_cast<double>(nanos_) / 1e9; }
  // For timers: saturates at the largest representable nanosecond count.
  std::chrono::nanoseconds to_chrono() const;

  Duration saturating_add(Duration o) const;
  Duration saturating_sub(Duration o) const;  // zero when o is larger
  Duration saturating_mul(std::uint64_t k) const;
  Duration operator+(Duration o) const { return saturating_add(o); }
  Duration operator-(Duration o) const { return saturating_sub(o); }
  Duration& operator+=(Duration o) { return *this = saturating_add(o); }
  Duration& operator-=(Duration o) { return *this = saturating_sub(o); }

  constexpr auto operator<=>(const Duration&) const = default;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// The compact text: the largest unit of s, ms, µs, ns that the value reaches,
// fractional digits as needed with trailing zeros dropped.
std::string to_string(Duration d);

// now + d on the steady clock, or none when that instant cannot be represented
// (callers treat it as "no deadline").
std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration d);

}  // namespace korvex_base

template <>
struct fmt::formatter<korvex_base::Duration> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(korvex_base::Duration d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_base::to_string(d), ctx);
  }
};
