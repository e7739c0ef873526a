// Byte measures of replies for the server's debug events: how much
// observation, info, frame or error text a Join response carries.
#pragma once

#include <cstdint>

#include "korvex/env/v1/env.pb.h"

namespace korvex_grpc::env {

// Total length of the value's leaf slabs; 0 for none.
std::uint64_t space_value_len(const korvex::spaces::v1::SpaceValue* value);

// Encoded length of a metadata map's entries (the map message's body); 0 for none.
std::uint64_t meta_map_len(const korvex::spaces::v1::MetaMap* map);

// Reset and step: observation bytes plus the infos' encoded length; render:
// the frame's length; error: message plus debug info; anything else 0.
std::uint64_t join_response_payload_bytes(const korvex::env::v1::JoinResponse& response);

}  // namespace korvex_grpc::env
