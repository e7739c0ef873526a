/*
 * Converts steady-clock intervals and measured durations to whole nanoseconds through
 * korvex_base::Duration; fields that from_durations is not given keep their defaults, zero for
 * counters and empty for optionals.
 */
#include "korvex_proto/endpoint_phases.hpp"

namespace korvex_proto {

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  return korvex_base::Duration::from_chrono(std::chrono::steady_clock::now() - start).as_nanos();
}

EndpointPhases EndpointPhases::from_durations(korvex_base::Duration decode, korvex_base::Duration user,
                                              korvex_base::Duration encode) {
  EndpointPhases phases;
  phases.decode_ns = decode.as_nanos();
  phases.user_ns = user.as_nanos();
  phases.encode_ns = encode.as_nanos();
  return phases;
}

}  // namespace korvex_proto
