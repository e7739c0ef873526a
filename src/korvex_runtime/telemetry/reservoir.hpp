// A bounded, uniformly random sample of a stream of values (reservoir
// sampling, algorithm R) with its own xorshift64* generator. Every reservoir
// starts from the same generator state, so equal streams keep equal samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex_runtime::telemetry {

class Reservoir {
 public:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::uint64_t kInitialState = 0x9e3779b97f4a7c15ULL;
  static constexpr std::uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;

  Reservoir() = default;
  explicit Reservoir(std::size_t capacity) : capacity_(capacity) {}

  void offer(double value);
  // Forgets the samples and the count; the generator goes on where it was.
  void clear();

  const std::vector<double>& samples() const { return samples_; }
  std::uint64_t seen() const { return seen_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::vector<double> samples_;
  std::size_t capacity_ = kCapacity;
  std::uint64_t seen_ = 0;
  std::uint64_t rng_ = kInitialState;
};

}  // namespace korvex_runtime::telemetry
