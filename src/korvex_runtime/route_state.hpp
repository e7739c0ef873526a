// The bookkeeping of one route: one slot per environment lane with the
// episode it is in and its running counters, the episode registry, the seeds
// and trial indices handed out, the completed-episode summaries and the one
// counter behind every request id. Touched only by the route's own task, so
// it takes no locks; it does no I/O and none of its operations fail.
//
// Slot positions index the slots; positions past the end are skipped
// wherever a list of positions is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvex/model/v1/model.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_runtime/episode_records.hpp"
#include "korvex_runtime/hooks/events.hpp"
#include "korvex_runtime/report.hpp"
#include "korvex_runtime/session_spec.hpp"

namespace korvex_runtime {

struct EpisodeState {
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;  // 0 when the id was not registered
  bool follows_previous = false;

  friend bool operator==(const EpisodeState&, const EpisodeState&) = default;
};

struct SlotState {
  std::optional<EpisodeState> episode;
  std::int64_t steps = 0;
  double reward = 0.0;
  std::int64_t started_ns = 0;
  std::int32_t env_index = 0;  // the slot's position, fixed at creation
  bool fresh = true;            // until the episode's first step is recorded
};

struct StartedEpisode {
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;
  std::int32_t index = 0;
  bool follows_previous = false;

  friend bool operator==(const StartedEpisode&, const StartedEpisode&) = default;
};

// A group's slots as the hook events show them; single values are the first
// slot's.
struct RouteSnapshot {
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::int64_t steps = 0;
  std::int32_t env_index = 0;
  bool fresh = false;
};

// Request kinds; every kind draws on the route's one counter.
inline constexpr std::string_view kResetObservation = "reset_observation";
inline constexpr std::string_view kStepObservation = "step_observation";
inline constexpr std::string_view kResetAdapter = "reset_adapter";
inline constexpr std::string_view kReleaseAdapter = "release_adapter";

class RouteState {
 public:
  using Positions = std::span<const std::size_t>;

  // One slot per lane of the spec (one when it names none).
  explicit RouteState(const RuntimeSessionSpec& spec);

  // `count` consecutive episode ordinals; none, claiming nothing, when
  // `capped` and the claim would pass max_episodes.
  std::optional<std::vector<std::uint64_t>> claim_slots(std::uint64_t count, bool capped);
  // `count` consecutive trial indices from base + the trials claimed so far
  // (each saturating at the largest 64-bit value).
  std::vector<std::uint64_t> claim_trial_indices(std::uint64_t base, std::uint64_t count);

  void note_episode_seeds(const std::vector<std::string>& episode_ids, std::span<const std::int64_t> seeds);
  void note_episode_trials(const std::vector<std::string>& episode_ids, std::span<const std::uint64_t> trials);
  std::optional<std::int64_t> seed_for_episode(std::string_view episode_id) const;
  std::optional<std::uint64_t> trial_for_episode(std::string_view episode_id) const;

  // The episodes a reset started: numbered ordinal + 1, written with their
  // counters restarted. Returns the ids not registered before.
  std::vector<StartedEpisode> start_episodes_at(Positions positions, std::vector<std::string> episode_ids,
                                                bool follows_previous, std::span<const std::uint64_t> ordinals);
  // The ids a step reply reports: only slots whose id changed restart.
  std::vector<StartedEpisode> observe_episode_ids_at(Positions positions, std::vector<std::string> episode_ids,
                                                     std::span<const std::optional<std::uint64_t>> ordinals);
  void sync_slots(Positions positions, std::vector<std::string> episode_ids, std::vector<std::string> labels,
                  bool restart, bool follows_previous);

  // One step on the route (whatever the number of lanes) and on each slot.
  void record_step_at(Positions positions, std::span<const double> rewards);
  // Counts the completion, and marks a non-empty id completed.
  std::optional<EpisodeRecord> complete_episode(std::string_view episode_id);
  // Whether the slot at `position` is in that episode and the route has not
  // completed it: a completion of anything else (an episode the runtime has
  // already ended, one from before a reset, one it never started) must not
  // count again.
  bool episode_in_progress(std::size_t position, std::string_view episode_id) const;
  void record_episode_summary(EpisodeSummary summary);

  std::vector<SlotState> slots_at(Positions positions) const;
  std::optional<std::size_t> slot_position(std::uint32_t env_index) const;
  std::vector<std::string> episode_ids_at(Positions positions) const;
  RouteSnapshot snapshot_at(Positions positions) const;
  // snapshot_at(positions).steps without building the snapshot.
  std::int64_t steps_at(Positions positions) const;
  hooks::RuntimeEnvContext env_context() const;
  hooks::RuntimeEnvContext group_context(Positions positions, bool per_lane) const;

  korvex::model::v1::PredictRequest predict_request_at(Positions positions,
                                                       std::optional<korvex::spaces::v1::SpaceValue> observation,
                                                       bool step_observation);
  korvex::model::v1::ResetAdapterRequest reset_adapter_request(std::vector<std::string> episode_ids);
  korvex::model::v1::ReleaseAdapterRequest release_adapter_request(std::string_view reason);
  // "{env_id}:{kind}:{counter:06}", the counter raised first.
  std::string next_request_id(std::string_view kind);

  const std::optional<std::uint64_t>& max_episodes() const { return max_episodes_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& env_component_id() const { return env_component_id_; }
  const std::string& model_component_id() const { return model_component_id_; }
  const std::vector<SlotState>& slots() const { return slots_; }
  const std::vector<EpisodeSummary>& summaries() const { return summaries_; }
  std::vector<EpisodeSummary> take_summaries() { return std::move(summaries_); }
  const EpisodeRecordRegistry& records() const { return records_; }
  std::uint64_t request_counter() const { return request_counter_; }
  std::int64_t total_steps() const { return total_steps_; }
  std::int64_t completed_count() const { return completed_count_; }
  std::uint64_t claimed_ordinals() const { return claimed_ordinals_; }
  std::uint64_t claimed_trials() const { return claimed_trials_; }

 private:
  const SlotState* slot(std::size_t position) const {
    return position < slots_.size() ? &slots_[position] : nullptr;
  }
  korvex::model::v1::AdapterContext adapter_context(std::string_view kind);
  std::vector<StartedEpisode> register_and_sync(Positions positions, std::vector<std::string> episode_ids,
                                                const std::vector<std::optional<std::int64_t>>& numbers,
                                                bool restart, bool follows_previous);

  std::optional<std::uint64_t> max_episodes_;
  std::string session_id_;
  std::string env_id_;
  std::string env_component_id_;
  std::string model_component_id_;
  std::vector<SlotState> slots_;
  std::vector<EpisodeSummary> summaries_;
  std::unordered_map<std::string, std::int64_t> seeds_;
  std::unordered_map<std::string, std::uint64_t> trials_;
  std::unordered_set<std::string> completed_ids_;
  std::uint64_t request_counter_ = 0;
  std::int64_t total_steps_ = 0;
  std::int64_t completed_count_ = 0;
  EpisodeRecordRegistry records_;
  std::uint64_t claimed_ordinals_ = 0;
  std::uint64_t claimed_trials_ = 0;
};

}  // namespace korvex_runtime
