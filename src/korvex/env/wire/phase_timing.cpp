/*
 * Moves the conversion time an environment reports out of the wall time of its call and into the
 * reply's decode and encode figures.
 */
#include "korvex/env/wire/phase_timing.hpp"

#include "korvex_base/saturating.hpp"

namespace korvex::env::wire {

using korvex_base::saturating_add;

korvex_proto::EndpointPhases split_phases(std::uint64_t adapter_decode_ns, std::uint64_t wall_ns,
                                          const korvex_proto::EndpointPhases& inner, std::uint64_t adapter_encode_ns) {
  korvex_proto::EndpointPhases out;
  const std::uint64_t inner_conversion = saturating_add(inner.decode_ns, inner.encode_ns);
  // With wall 100, inner 10 and 20 and adapter 5 and 5, the result is user 70, decode 15, encode
  // 25. An inner claim of 120 would make the unsigned difference wrap, so it takes the other
  // branch.
  if (wall_ns >= inner_conversion) {
    out.user_ns = wall_ns - inner_conversion;
    out.decode_ns = saturating_add(adapter_decode_ns, inner.decode_ns);
    out.encode_ns = saturating_add(adapter_encode_ns, inner.encode_ns);
  } else {
    out.user_ns = wall_ns;
    out.decode_ns = adapter_decode_ns;
    out.encode_ns = adapter_encode_ns;
  }
  return out;
}

}  // namespace korvex::env::wire
