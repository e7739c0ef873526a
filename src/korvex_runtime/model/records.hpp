// The records in which the model side holds one predict input and one
// predict answer: the route identity with its per-lane episodes, the history
// rows, the batched observation slabs (shared, never copied) and the
// environment contract they decode with; and the per-predict seed law.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_runtime/model/result.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_runtime::model {

// One slab per leaf of the space in walk order, every lane packed inside
// each slab. Taken out of (and put back into) wire messages by moving, so
// sharing it copies no payload bytes.
using LeafSlabs = std::shared_ptr<const ::korvex::spaces::v1::SpaceValue>;

using ContractHandle = std::shared_ptr<const korvex_spaces::EnvContract>;

struct EpisodeInfo {
  std::string episode_id;
  std::optional<std::int64_t> seed;

  bool operator==(const EpisodeInfo&) const = default;
};

struct ModelRouteContext {
  std::string session_id;
  std::string env_id;  // the route key
  std::string request_id;
  // One per lane: row i of every slab belongs to episodes[i].
  std::vector<EpisodeInfo> episodes;
};

struct HistoryFrame {
  std::vector<EpisodeInfo> episodes;
  std::optional<LeafSlabs> observation;
  std::int64_t step = 0;  // the producer's env-step counter
};

struct ModelObservation {
  std::optional<std::int64_t> step;
  ModelRouteContext context;
  std::vector<HistoryFrame> history;  // in the order received
  std::optional<LeafSlabs> observation;
  std::uint64_t lanes = 0;
  // Absent after conversion; the consumer attaches the route's contract
  // before anything is decoded.
  ContractHandle contract;

  // One value per lane of `rows`, decoded with the contract's observation
  // space. Used for the observation and for each history row.
  static Result<std::vector<korvex_spaces::SpaceValue>> decode_rows(const korvex_spaces::EnvContract* contract,
                                                                    const LeafSlabs& rows, std::uint64_t lanes);
  Result<std::vector<korvex_spaces::SpaceValue>> decoded_lanes() const;
  // What decoded_lanes needs is there, checked without decoding.
  Result<void> ensure_decodable() const;
};

struct ModelAction {
  // The current frame first, then each replay frame of a chunk; every
  // element is one frame batched over all lanes.
  std::vector<::korvex::spaces::v1::SpaceValue> actions;
  ModelRouteContext context;
};

// The sampling seed of an episode's re-plan number `predict_index`: the low
// 32 bits of 64-bit FNV-1a over the seed's eight little-endian bytes, the
// byte 0xfe, and the index's eight little-endian bytes. A signed seed hashes
// its two's-complement bits.
std::uint32_t predict_seed(std::uint64_t episode_seed, std::uint64_t predict_index);

}  // namespace korvex_runtime::model
