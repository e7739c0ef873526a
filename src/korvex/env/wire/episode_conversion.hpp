// Completed-episode records to and from their wire form, and wire lane
// indices to the signed indices the native interfaces take. None of these
// can fail: values out of the other side's range are clamped.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex/env/types/episode_metadata.hpp"
#include "korvex/env/v1/env.pb.h"

namespace korvex::env::wire {

// Lane indices above 2147483647 become 2147483647; order and count stay.
std::vector<std::int32_t> proto_env_indices_to_native(const std::vector<std::uint32_t>& indices);
std::vector<std::int32_t> proto_env_indices_to_native(const google::protobuf::RepeatedField<std::uint32_t>& indices);

// env_index clamped to 2147483647; duration_ms derived from the timestamps.
types::EpisodeMetadata proto_episode_metadata_to_public(korvex::env::v1::EpisodeMetadata wire);

// A negative env_index goes on the wire as 0; duration_ms is not carried.
korvex::env::v1::EpisodeMetadata public_episode_metadata_to_proto(const types::EpisodeMetadata& record);

}  // namespace korvex::env::wire
