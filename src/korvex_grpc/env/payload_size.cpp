/*
 * Measures a Join reply by switching on which kind it holds and adding up the sizes of its parts,
 * with optional parts passed to the two helpers as pointers that are null when unset.
 */
#include "korvex_grpc/env/payload_size.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;

std::uint64_t space_value_len(const korvex::spaces::v1::SpaceValue* value) {
  if (!value) return 0;
  std::uint64_t total = 0;
  // Protobuf tags and length prefixes around the leaves are not counted.
  for (const auto& leaf : value->leaves()) total += leaf.size();
  return total;
}

// Computed by walking the entries, without serializing them.
std::uint64_t meta_map_len(const korvex::spaces::v1::MetaMap* map) { return map ? map->ByteSizeLong() : 0; }

std::uint64_t join_response_payload_bytes(const pb::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::JoinResponse::kReset: {
      const auto& r = response.reset();
      // Leaves of 8 and 4 bytes with infos encoding to 10 give 22.
      return space_value_len(r.has_observation() ? &r.observation() : nullptr) +
             meta_map_len(r.has_infos() ? &r.infos() : nullptr);
    }
    case pb::JoinResponse::kStep: {
      const auto& r = response.step();
      return space_value_len(r.has_observation() ? &r.observation() : nullptr) +
             meta_map_len(r.has_infos() ? &r.infos() : nullptr);
    }
    case pb::JoinResponse::kRender: return response.render().has_frame() ? response.render().frame().size() : 0;
    case pb::JoinResponse::kError: return response.error().message().size() + response.error().debug_info().size();
    // Also reached when no kind is set.
    default: return 0;
  }
}

}  // namespace korvex_grpc::env
