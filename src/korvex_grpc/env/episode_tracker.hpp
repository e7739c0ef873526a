// The environment server's record of the episode running on each lane, and
// the request and reply checks that guard it. From this record, not from what
// an environment says, the server reports finished episodes in its step and
// close replies. The caller holds the tracker's async mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvex/env/v1/env.pb.h"
#include "korvex_grpc/error.hpp"

namespace korvex_grpc::env {

// One running episode of one lane.
struct Episode {
  std::optional<std::int64_t> seed;  // none when started by an autoreset
  std::string episode_id;            // empty when the client named none
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  std::int64_t start_timestamp_ns = 0;
  std::uint32_t env_index = 0;

  // The finished-episode record, ending now.
  korvex::env::v1::EpisodeMetadata complete(bool terminated, bool truncated,
                                            std::optional<korvex::spaces::v1::MetaMap> final_info) &&;
};

// Wall-clock nanoseconds since the Unix epoch; 0 before it, saturating at the
// largest signed 64-bit value.
std::int64_t now_unix_nanos();

class EpisodeTracker {
 public:
  // Records of episodes that a reset cut short wait for the next take; past
  // this many the oldest are dropped (and counted).
  static constexpr std::size_t kInterruptedCap = 100;

  EpisodeTracker() = default;

  // The lane's new episode starts now; an episode it had is completed as
  // truncated into the interrupted list.
  void start_episode(std::uint32_t lane, std::optional<std::int64_t> seed, std::string episode_id);
  // One more step and its reward on the lane's episode; warns without one.
  void record_step(std::uint32_t lane, double reward);
  // Empties the interrupted list, warning once if records were dropped.
  std::vector<korvex::env::v1::EpisodeMetadata> take_interrupted();
  // The interrupted records, then every active episode completed as
  // truncated; afterwards the tracker is empty.
  std::vector<korvex::env::v1::EpisodeMetadata> complete_all(std::string_view reason);

  const Episode* active(std::uint32_t lane) const;
  bool autoreset_pending(std::uint32_t lane) const;
  std::size_t active_count() const { return active_.size(); }
  std::size_t interrupted_count() const { return interrupted_.size(); }
  std::uint64_t interrupted_dropped() const { return interrupted_dropped_; }

 private:
  friend void apply_step_to_tracker(korvex::env::v1::StepResponse&, std::span<const std::uint32_t>, bool,
                                    const google::protobuf::RepeatedPtrField<std::string>&, EpisodeTracker&);

  std::deque<korvex::env::v1::EpisodeMetadata> interrupted_;
  std::unordered_map<std::uint32_t, Episode> active_;
  std::unordered_set<std::uint32_t> autoreset_pending_;
  std::uint64_t interrupted_dropped_ = 0;
};

// The lanes a request addresses: its env_indices, or every lane 0..n-1.
std::vector<std::uint32_t> request_lanes(std::span<const std::uint32_t> env_indices, std::uint64_t num_envs);

// The lane list of a partial reset: seed and id counts (when not zero) must
// match the index count, and every index must be in range and appear once.
// Nothing is checked for a full reset. Yields the first failing text.
std::optional<std::string> validate_partial_reset(bool partial, std::span<const std::uint32_t> env_indices,
                                                  std::size_t seed_count, std::size_t episode_id_count,
                                                  std::uint64_t num_envs);

// validate_partial_reset as a failed reset is answered: InvalidAction, recoverable.
std::optional<error::EnvError> check_reset_request(const korvex::env::v1::ResetRequest& request,
                                                   std::uint64_t num_envs);
// The lane list of a step naming lanes, with the texts reading "subset step".
std::optional<error::EnvError> check_subset_step(const korvex::env::v1::StepRequest& request,
                                                 std::uint64_t num_envs);

// The shape of an environment's step reply and, under NEXT_STEP autoreset, the
// autoreset protocol; failures are Internal, not recoverable. Reads only.
std::optional<error::EnvError> validate_step_lanes(const korvex::env::v1::StepResponse& response,
                                                   std::span<const std::uint32_t> lanes, bool next_step_autoreset,
                                                   const EpisodeTracker& tracker);

// Folds a checked step reply into the tracker and replaces the reply's
// completed_episodes with the tracker's records: the interrupted ones first,
// then those this step finished.
void apply_step_to_tracker(korvex::env::v1::StepResponse& response, std::span<const std::uint32_t> lanes,
                           bool next_step_autoreset,
                           const google::protobuf::RepeatedPtrField<std::string>& episode_ids,
                           EpisodeTracker& tracker);

}  // namespace korvex_grpc::env
