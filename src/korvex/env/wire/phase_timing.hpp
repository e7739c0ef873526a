// How an adapter turns its own measurements and the environment's phase
// record into a reply's decode, user and encode times: the environment's own
// conversion work inside its call counts as decode and encode rather than
// user time, unless it claims more than the whole call took, in which case
// its claim is ignored. Every sum and difference saturates.
#pragma once

#include <cstdint>

#include "korvex_proto/endpoint_phases.hpp"

namespace korvex::env::wire {

// `wall` is the environment call (or the lanes' replies) as the adapter saw
// it; `inner` the environment's record (or the lanes' folded one). Only
// decode_ns, user_ns and encode_ns are set.
korvex_proto::EndpointPhases split_phases(std::uint64_t adapter_decode_ns, std::uint64_t wall_ns,
                                          const korvex_proto::EndpointPhases& inner, std::uint64_t adapter_encode_ns);

}  // namespace korvex::env::wire
