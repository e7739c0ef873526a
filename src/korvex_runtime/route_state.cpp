/*
 * Keeps the books of one route and builds its model requests from them. Ordinals and trial indices
 * are claimed first, and seeds and trials are noted by episode id; starting or observing episodes
 * then creates their records and puts them into the lane slots. Steps add to the slots, and
 * completions and summaries are recorded beside them. Positions are indices into the slots, and
 * those out of range are skipped. Nothing here takes a lock, so concurrent use needs ordering by
 * the caller.
 */
#include "korvex_runtime/route_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/saturating.hpp"
#include "korvex_runtime/episodes.hpp"

namespace korvex_runtime {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Turns a 0-based ordinal into a 1-based number: 0 gives 1 and 41 gives 42. Ordinals at or above
// the signed maximum give that maximum, so the addition cannot overflow.
std::int64_t number_from_ordinal(std::uint64_t ordinal) {
  return ordinal >= static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(ordinal) + 1;
}

std::string take_or_empty(std::vector<std::string>& list, std::size_t i) {
  return i < list.size() ? std::move(list[i]) : std::string();
}

}  // namespace

RouteState::RouteState(const RuntimeSessionSpec& spec)
    : max_episodes_(spec.max_episodes),
      session_id_(spec.session_id),
      env_id_(spec.env_id),
      env_component_id_(spec.env_component_id),
      model_component_id_(spec.model_component_id) {
  // A spec with 0 environments still gets one slot.
  const std::uint64_t count = std::max<std::uint64_t>(spec.num_envs, 1);
  const std::int64_t now = now_unix_ns();
  slots_.resize(static_cast<std::size_t>(count));
  constexpr auto kMaxIndex = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].started_ns = now;
    slots_[i].env_index = static_cast<std::int32_t>(std::min(i, kMaxIndex));
  }
}

// Claims all of count or nothing. With a maximum of 10 and 8 claimed, a capped claim of 3 would
// end at 11 and is refused, leaving 8; a claim of 2 returns ordinals 8 and 9. Uncapped claims
// advance the same counter, so they use up room under the maximum too.
std::optional<std::vector<std::uint64_t>> RouteState::claim_slots(std::uint64_t count, bool capped) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(claimed_ordinals_, count, &end)) return std::nullopt;
  if (capped && max_episodes_ && end > *max_episodes_) return std::nullopt;
  std::vector<std::uint64_t> ordinals;
  ordinals.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t o = claimed_ordinals_; o < end; ++o) ordinals.push_back(o);
  claimed_ordinals_ = end;
  return ordinals;
}

// With base 100 and 4 already claimed, a count of 2 returns 104 and 105 and leaves 6 claimed. Near
// the top of the range the indices repeat the maximum instead of wrapping to 0.
std::vector<std::uint64_t> RouteState::claim_trial_indices(std::uint64_t base, std::uint64_t count) {
  const std::uint64_t start = korvex_base::saturating_add(base, claimed_trials_);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(korvex_base::saturating_add(start, i));
  claimed_trials_ = korvex_base::saturating_add(claimed_trials_, count);
  return out;
}

void RouteState::note_episode_seeds(const std::vector<std::string>& episode_ids, std::span<const std::int64_t> seeds) {
  // Pairs by position up to the shorter list; ids beyond it get no entry, and a repeated id keeps
  // the latest seed.
  for (std::size_t i = 0; i < episode_ids.size() && i < seeds.size(); ++i) seeds_[episode_ids[i]] = seeds[i];
}

void RouteState::note_episode_trials(const std::vector<std::string>& episode_ids,
                                     std::span<const std::uint64_t> trials) {
  for (std::size_t i = 0; i < episode_ids.size() && i < trials.size(); ++i) trials_[episode_ids[i]] = trials[i];
}

std::optional<std::int64_t> RouteState::seed_for_episode(std::string_view episode_id) const {
  auto it = seeds_.find(std::string(episode_id));
  if (it == seeds_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> RouteState::trial_for_episode(std::string_view episode_id) const {
  auto it = trials_.find(std::string(episode_id));
  if (it == trials_.end()) return std::nullopt;
  return it->second;
}

std::vector<StartedEpisode> RouteState::register_and_sync(Positions positions, std::vector<std::string> episode_ids,
                                                          const std::vector<std::optional<std::int64_t>>& numbers,
                                                          bool restart, bool follows_previous) {
  // Records come before slots, because sync_slots looks up each episode's number in records_. Only
  // newly created records are returned as started, while the labels go on to the slots.
  auto ensured = records_.ensure_for_slots(episode_ids, follows_previous, numbers);
  std::vector<StartedEpisode> started;
  started.reserve(ensured.created.size());
  for (auto& [id, record] : ensured.created)
    started.push_back(StartedEpisode{std::move(id), std::move(record.label), record.number, record.index,
                                     record.follows_previous});
  sync_slots(positions, std::move(episode_ids), std::move(ensured.labels), restart, follows_previous);
  return started;
}

std::vector<StartedEpisode> RouteState::start_episodes_at(Positions positions, std::vector<std::string> episode_ids,
                                                          bool follows_previous,
                                                          std::span<const std::uint64_t> ordinals) {
  // Ids beyond the end of ordinals keep an empty number.
  std::vector<std::optional<std::int64_t>> numbers(episode_ids.size());
  for (std::size_t i = 0; i < numbers.size() && i < ordinals.size(); ++i) numbers[i] = number_from_ordinal(ordinals[i]);
  return register_and_sync(positions, std::move(episode_ids), numbers, true, follows_previous);
}

// Takes in ids without forcing a restart: a lane that still shows the same id keeps its steps and
// reward, and only a new id resets them. Ordinals of none and 6 give numbers of none and 7.
std::vector<StartedEpisode> RouteState::observe_episode_ids_at(
    Positions positions, std::vector<std::string> episode_ids, std::span<const std::optional<std::uint64_t>> ordinals) {
  std::vector<std::optional<std::int64_t>> numbers(episode_ids.size());
  for (std::size_t i = 0; i < numbers.size() && i < ordinals.size(); ++i)
    if (ordinals[i]) numbers[i] = number_from_ordinal(*ordinals[i]);
  return register_and_sync(positions, std::move(episode_ids), numbers, false, true);
}

void RouteState::sync_slots(Positions positions, std::vector<std::string> episode_ids,
                            std::vector<std::string> labels, bool restart, bool follows_previous) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    std::string new_id = take_or_empty(episode_ids, i);
    std::string new_label = take_or_empty(labels, i);
    if (positions[i] >= slots_.size()) continue;
    SlotState& slot = slots_[positions[i]];
    const std::string old_id = slot.episode ? slot.episode->episode_id : std::string();

    bool changed = false;
    // An empty id leaves the lane without an episode; its counters stay as they are unless restart
    // is set.
    if (new_id.empty()) {
      slot.episode.reset();
    } else if (new_id == old_id) {
    } else if (old_id.empty()) {
      changed = true;
    } else {
      // The lane has moved on, so the old episode's seed and trial are forgotten. Those noted for
      // the new id have another key and survive.
      seeds_.erase(old_id);
      trials_.erase(old_id);
      changed = true;
    }
    if (!new_id.empty()) {
      // Looked up before new_id is moved into the slot; an episode without a record gets number 0.
      const EpisodeRecord* record = records_.find(new_id);
      slot.episode = EpisodeState{std::move(new_id), std::move(new_label), record ? record->number : 0,
                                  follows_previous};
    }
    // A lane at 12 steps that sees its own id again stays at 12, but goes back to 0 when restart
    // is set.
    if (changed || restart) {
      slot.steps = 0;
      slot.reward = 0.0;
      slot.fresh = true;
      slot.started_ns = now_unix_ns();
    }
  }
}

void RouteState::record_step_at(Positions positions, std::span<const double> rewards) {
  // Counts once per call, not per lane: a step over 4 lanes adds 1 to the total and 1 to each of
  // the 4 slots.
  total_steps_ = korvex_base::saturating_add(total_steps_, std::int64_t{1});
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= slots_.size()) continue;
    SlotState& slot = slots_[positions[i]];
    slot.steps = korvex_base::saturating_add(slot.steps, std::int64_t{1});
    slot.fresh = false;
    // A lane without a matching reward still counts the step and adds 0.
    slot.reward += i < rewards.size() ? rewards[i] : 0.0;
  }
}

std::optional<EpisodeRecord> RouteState::complete_episode(std::string_view episode_id) {
  // The count rises on each call, also for an empty or unknown id; only the id set and the
  // returned copy of the record depend on the id.
  completed_count_ = korvex_base::saturating_add(completed_count_, std::int64_t{1});
  if (!episode_id.empty()) completed_ids_.emplace(episode_id);
  const EpisodeRecord* record = records_.find(episode_id);
  if (!record) return std::nullopt;
  return *record;
}

bool RouteState::episode_in_progress(std::size_t position, std::string_view episode_id) const {
  const SlotState* s = slot(position);
  if (!s || !s->episode || episode_id.empty() || s->episode->episode_id != episode_id) return false;
  // A finished episode stays in its slot until another id replaces it, so matching the slot alone
  // would not prove it is still running.
  return !completed_ids_.contains(s->episode->episode_id);
}

void RouteState::record_episode_summary(EpisodeSummary summary) { summaries_.push_back(std::move(summary)); }

// Returns copies, and fewer than the positions given when some are out of range.
std::vector<SlotState> RouteState::slots_at(Positions positions) const {
  std::vector<SlotState> out;
  for (std::size_t p : positions)
    if (const SlotState* s = slot(p)) out.push_back(*s);
  return out;
}

std::optional<std::size_t> RouteState::slot_position(std::uint32_t env_index) const {
  // Larger values would not fit the signed index the slots store. Among lanes sharing the capped
  // index, the first one is returned.
  if (env_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto wanted = static_cast<std::int32_t>(env_index);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].env_index == wanted) return i;
  return std::nullopt;
}

// A lane without an episode gives an empty string, so the list keeps one entry per valid lane.
std::vector<std::string> RouteState::episode_ids_at(Positions positions) const {
  std::vector<std::string> out;
  for (std::size_t p : positions)
    if (const SlotState* s = slot(p)) out.push_back(s->episode ? s->episode->episode_id : std::string());
  return out;
}

// The first valid lane speaks for the whole group; with none the answer is 0.
std::int64_t RouteState::steps_at(Positions positions) const {
  for (std::size_t p : positions)
    if (const SlotState* s = slot(p)) return s->steps;
  return 0;
}

RouteSnapshot RouteState::snapshot_at(Positions positions) const {
  RouteSnapshot snap;
  bool first = true;
  for (std::size_t p : positions) {
    const SlotState* s = slot(p);
    if (!s) continue;
    std::string id = s->episode ? s->episode->episode_id : std::string();
    std::string label = s->episode ? s->episode->label : std::string();
    // The first valid lane fills the single fields, and each valid lane adds to the lists. The id
    // and label are copied here because both are moved into the lists below.
    if (first) {
      snap.episode_id = id;
      snap.label = label;
      snap.steps = s->steps;
      snap.env_index = s->env_index;
      snap.fresh = s->fresh;
      first = false;
    }
    snap.episode_ids.push_back(std::move(id));
    snap.labels.push_back(std::move(label));
  }
  return snap;
}

hooks::RuntimeEnvContext RouteState::env_context() const {
  return hooks::RuntimeEnvContext{env_id_, env_component_id_, model_component_id_, std::nullopt};
}

hooks::RuntimeEnvContext RouteState::group_context(Positions positions, bool per_lane) const {
  hooks::RuntimeEnvContext context = env_context();
  // The index comes from the first position alone, and is left unset if that position has no slot.
  if (per_lane && !positions.empty()) {
    if (const SlotState* s = slot(positions.front()); s && s->env_index >= 0)
      context.env_index = static_cast<std::uint32_t>(s->env_index);
  }
  return context;
}

std::string RouteState::next_request_id(std::string_view kind) {
  // Raised before use and shared by all kinds, so the first id for env arm and kind reset is
  // arm:reset:000001. Six digits is a minimum width; longer numbers print in full.
  request_counter_ = korvex_base::saturating_add(request_counter_, std::uint64_t{1});
  return fmt::format("{}:{}:{:06}", env_id_, kind, request_counter_);
}

// Each call uses up a request id, so build one context per request sent.
korvex::model::v1::AdapterContext RouteState::adapter_context(std::string_view kind) {
  korvex::model::v1::AdapterContext context;
  context.set_session_id(session_id_);
  context.set_env_id(env_id_);
  context.set_request_id(next_request_id(kind));
  return context;
}

korvex::model::v1::PredictRequest RouteState::predict_request_at(
    Positions positions, std::optional<korvex::spaces::v1::SpaceValue> observation, bool step_observation) {
  korvex::model::v1::PredictRequest request;
  for (std::size_t p : positions) {
    const SlotState* s = slot(p);
    if (!s) continue;
    auto* info = request.add_episode_info();
    // A lane without an episode still adds its row, with no id or seed, which keeps the rows in
    // step with the valid lanes.
    if (s->episode) {
      info->set_episode_id(s->episode->episode_id);
      if (auto seed = seed_for_episode(s->episode->episode_id)) info->set_seed(*seed);
    }
  }
  *request.mutable_context() = adapter_context(step_observation ? kStepObservation : kResetObservation);
  if (observation) *request.mutable_observation() = std::move(*observation);
  return request;
}

korvex::model::v1::ResetAdapterRequest RouteState::reset_adapter_request(std::vector<std::string> episode_ids) {
  korvex::model::v1::ResetAdapterRequest request;
  *request.mutable_context() = adapter_context(kResetAdapter);
  for (auto& id : episode_ids) request.add_episode_ids(std::move(id));
  return request;
}

korvex::model::v1::ReleaseAdapterRequest RouteState::release_adapter_request(std::string_view reason) {
  korvex::model::v1::ReleaseAdapterRequest request;
  *request.mutable_context() = adapter_context(kReleaseAdapter);
  request.set_reason(std::string(reason));
  return request;
}

}  // namespace korvex_runtime
