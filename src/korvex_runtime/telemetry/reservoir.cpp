/*
 * Fills the sample up to its capacity, then lets later values overwrite random slots.
 */
#include "korvex_runtime/telemetry/reservoir.hpp"

namespace korvex_runtime::telemetry {

void Reservoir::offer(double value) {
  const std::uint64_t n = ++seen_;
  if (samples_.size() < capacity_) {
    samples_.push_back(value);
    return;
  }
  std::uint64_t x = rng_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_ = x;
  const std::uint64_t j = (x * kMultiplier) % n;
  // With n = 16384 and capacity 8192, about half of the new values get in.
  if (j < capacity_) samples_[static_cast<std::size_t>(j)] = value;
}

void Reservoir::clear() {
  samples_.clear();
  seen_ = 0;
}

}  // namespace korvex_runtime::telemetry
