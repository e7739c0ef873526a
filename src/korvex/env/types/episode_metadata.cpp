/*
 * Computes an episode's length from two nanosecond timestamps.
 */
#include "korvex/env/types/episode_metadata.hpp"

#include "korvex_base/saturating.hpp"

namespace korvex::env::types {

std::uint64_t episode_duration_ms(std::int64_t start_ns, std::int64_t end_ns) {
  const std::int64_t diff = korvex_base::saturating_sub(end_ns, start_ns);
  if (diff <= 0) return 0;
  // Positive here, so the cast cannot wrap; division truncates, making 2,999,999 ns 2 ms.
  return static_cast<std::uint64_t>(diff / 1'000'000);
}

}  // namespace korvex::env::types
