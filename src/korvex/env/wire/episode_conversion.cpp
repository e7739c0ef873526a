/*
 * Converts episode records field by field in both directions, and lane indices from the wire's
 * unsigned form to the native signed one. Out-of-range indices are clamped rather than refused, so
 * callers have no error path to handle. Optional fields keep their presence: what is unset on one
 * side stays unset on the other.
 */
#include "korvex/env/wire/episode_conversion.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "korvex_grpc/wire/spec.hpp"

namespace korvex::env::wire {

namespace {

constexpr std::uint32_t kMaxIndex = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// The clamp comes before the cast, so 3000000000 becomes 2147483647 instead of turning negative.
std::int32_t clamp_index(std::uint32_t i) { return static_cast<std::int32_t>(std::min(i, kMaxIndex)); }

// One body for both overloads below, which differ just in container type; the cast on size() is
// there because RepeatedField reports a signed size.
template <typename Range>
std::vector<std::int32_t> clamp_all(const Range& indices) {
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(indices.size()));
  for (std::uint32_t i : indices) out.push_back(clamp_index(i));
  return out;
}

}  // namespace

std::vector<std::int32_t> proto_env_indices_to_native(const std::vector<std::uint32_t>& indices) {
  return clamp_all(indices);
}

std::vector<std::int32_t> proto_env_indices_to_native(const google::protobuf::RepeatedField<std::uint32_t>& indices) {
  return clamp_all(indices);
}

types::EpisodeMetadata proto_episode_metadata_to_public(korvex::env::v1::EpisodeMetadata wire) {
  types::EpisodeMetadata record;
  record.episode_id = std::move(*wire.mutable_episode_id());
  // Presence is tested so that a missing seed stays distinct from a seed of 0.
  if (wire.has_seed()) record.seed = wire.seed();
  record.env_index = clamp_index(wire.env_index());
  record.step_count = wire.step_count();
  record.cumulative_reward = wire.cumulative_reward();
  record.terminated = wire.terminated();
  record.truncated = wire.truncated();
  record.start_timestamp_ns = wire.start_timestamp_ns();
  record.end_timestamp_ns = wire.end_timestamp_ns();
  record.duration_ms = types::episode_duration_ms(record.start_timestamp_ns, record.end_timestamp_ns);
  if (wire.has_final_info()) record.final_info = korvex_grpc::wire::meta_map_from_proto(std::move(*wire.mutable_final_info()));
  return record;
}

korvex::env::v1::EpisodeMetadata public_episode_metadata_to_proto(const types::EpisodeMetadata& record) {
  korvex::env::v1::EpisodeMetadata wire;
  wire.set_episode_id(record.episode_id);
  if (record.seed) wire.set_seed(*record.seed);
  // A plain cast would turn -1 into 4294967295, a lane far out of range.
  wire.set_env_index(record.env_index > 0 ? static_cast<std::uint32_t>(record.env_index) : 0u);
  wire.set_step_count(record.step_count);
  wire.set_cumulative_reward(record.cumulative_reward);
  wire.set_terminated(record.terminated);
  wire.set_truncated(record.truncated);
  wire.set_start_timestamp_ns(record.start_timestamp_ns);
  wire.set_end_timestamp_ns(record.end_timestamp_ns);
  if (record.final_info) *wire.mutable_final_info() = korvex_grpc::wire::meta_map_to_proto(*record.final_info);
  return wire;
}

}  // namespace korvex::env::wire
