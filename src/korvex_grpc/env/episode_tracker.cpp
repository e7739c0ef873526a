/*
 * Keeps the books on episodes: which lane has one running, how many steps and how much reward it
 * has gathered, and which lanes owe an autoreset observation. A reset starts episodes, and one it
 * cuts short waits in a bounded buffer until the next step or close delivers it. For a step,
 * validate_step_lanes must run first and only reads; apply_step_to_tracker then changes the
 * tracker and writes the finished episodes into the reply. Nothing here locks, so callers hold the
 * tracker's mutex across both.
 */
#include "korvex_grpc/env/episode_tracker.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
namespace spb = korvex::spaces::v1;
namespace log = korvex_base::log;

namespace {

constexpr std::string_view kTarget = "korvex_grpc::env::episode";

std::optional<error::EnvError> internal(std::string message) {
  return error::EnvError{error::EnvErrorCode::Internal, std::move(message), false, std::nullopt};
}

std::optional<error::EnvError> invalid_action(std::string message) {
  return error::EnvError{error::EnvErrorCode::InvalidAction, std::move(message), true, std::nullopt};
}

// A missing or short mask reads as false, so an environment may leave the mask empty when no lane
// has finished.
bool mask_at(const std::string& mask, std::size_t i) { return i < mask.size() && mask[i] != 0; }

// The final info of the lane at position i, chosen from the step's infos.
std::optional<spb::MetaMap> final_info_for(const pb::StepResponse& response, std::size_t i, std::size_t lane_count) {
  // Without a "final_info" entry, a single lane gets the whole infos and several lanes get
  // nothing. With one, the "_final_info" flags decide who has it: for flags false, true, false,
  // only position 1 receives its item. Without flags it is used only when there is one lane.
  if (!response.has_infos()) return std::nullopt;
  const auto& entries = response.infos().entries();
  auto fi = entries.find("final_info");
  if (fi == entries.end()) {
    if (lane_count == 1) return response.infos();
    return std::nullopt;
  }
  auto mask = entries.find("_final_info");
  if (mask != entries.end()) {
    const auto& m = mask->second;
    if (m.kind_case() != spb::MetaValue::kList) return std::nullopt;
    if (static_cast<int>(i) >= m.list().items_size() || i > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return std::nullopt;
    }
    const auto& flag = m.list().items(static_cast<int>(i));
    if (flag.kind_case() != spb::MetaValue::kBool || !flag.bool_()) return std::nullopt;
  } else if (lane_count != 1) {
    return std::nullopt;
  }
  const auto& v = fi->second;
  // A map is not split by lane: each lane that gets this far receives the same one. A list is
  // indexed by the lane's position.
  if (v.kind_case() == spb::MetaValue::kMap) return v.map();
  if (v.kind_case() == spb::MetaValue::kList && static_cast<int>(i) < v.list().items_size()) {
    const auto& item = v.list().items(static_cast<int>(i));
    if (item.kind_case() == spb::MetaValue::kMap) return item.map();
  }
  return std::nullopt;
}

}  // namespace

std::int64_t now_unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A system clock set before 1970 would give a negative count, which is raised to 0.
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Moves the id out, so the caller must discard or overwrite the episode afterwards. The end time
// is taken here from the system clock, and can precede the start time if that clock was set back.
pb::EpisodeMetadata Episode::complete(bool terminated, bool truncated, std::optional<spb::MetaMap> final_info) && {
  pb::EpisodeMetadata m;
  m.set_episode_id(std::move(episode_id));
  if (seed) m.set_seed(*seed);
  m.set_env_index(env_index);
  m.set_step_count(step_count);
  m.set_cumulative_reward(cumulative_reward);
  m.set_terminated(terminated);
  m.set_truncated(truncated);
  m.set_start_timestamp_ns(start_timestamp_ns);
  m.set_end_timestamp_ns(now_unix_nanos());
  if (final_info) *m.mutable_final_info() = std::move(*final_info);
  return m;
}

void EpisodeTracker::start_episode(std::uint32_t lane, std::optional<std::int64_t> seed, std::string episode_id) {
  Episode fresh{seed, std::move(episode_id), 0, 0.0, now_unix_nanos(), lane};
  // An explicit reset also settles an awaited autoreset. This keeps a lane from being both active
  // and pending.
  autoreset_pending_.erase(lane);
  // Yields the lane's entry, whether found or newly made; in both cases the last line overwrites
  // it with the fresh episode.
  auto [it, inserted] = active_.try_emplace(lane);
  if (!inserted) {
    KVX_DEBUG(kTarget, "Episode {} for env {} interrupted by a new episode; completing as truncated",
              korvex_base::escaped_in_place(korvex_base::shortened(it->second.episode_id)), lane);
    // Comes after the log event because it moves the id away. An episode cut short by a reset
    // counts as truncated, not terminated.
    auto record = std::move(it->second).complete(false, true, std::nullopt);
    // At the cap the oldest record gives way to the newest, and the loss is counted for the
    // warning in take_interrupted. The counter stops at its maximum instead of wrapping to 0,
    // which would hide the loss.
    if (interrupted_.size() >= kInterruptedCap) {
      interrupted_.pop_front();
      if (interrupted_dropped_ != std::numeric_limits<std::uint64_t>::max()) ++interrupted_dropped_;
    }
    interrupted_.push_back(std::move(record));
  }
  it->second = std::move(fresh);
}

// A step on a lane without an episode is logged and dropped; it does not start one.
void EpisodeTracker::record_step(std::uint32_t lane, double reward) {
  auto it = active_.find(lane);
  if (it == active_.end()) {
    KVX_WARN(kTarget, "Attempted to record step for env {} with no active episode", lane);
    return;
  }
  ++it->second.step_count;
  it->second.cumulative_reward += reward;
}

// Hands each buffered record over once and empties the buffer. The drop count is reset with the
// warning, so a later warning covers only later losses.
std::vector<pb::EpisodeMetadata> EpisodeTracker::take_interrupted() {
  if (interrupted_dropped_ != 0) {
    KVX_WARN(kTarget,
             "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped before they could be "
             "delivered (a client looping Reset without Step grows this buffer); their accounting is lost",
             log::field("dropped", interrupted_dropped_), log::field("cap", kInterruptedCap));
    interrupted_dropped_ = 0;
  }
  std::vector<pb::EpisodeMetadata> out(std::make_move_iterator(interrupted_.begin()),
                                       std::make_move_iterator(interrupted_.end()));
  interrupted_.clear();
  return out;
}

// The interrupted episodes come first, then the running ones, recorded as truncated: 2 buffered
// and 3 running give 5 records. Afterwards no lane is active or pending, so under NEXT_STEP a lane
// must be reset before it is stepped again.
std::vector<pb::EpisodeMetadata> EpisodeTracker::complete_all(std::string_view reason) {
  KVX_INFO(kTarget, "Completing all {} active episodes: {}", active_.size(), reason);
  auto out = take_interrupted();
  out.reserve(out.size() + active_.size());
  for (auto& [lane, episode] : active_) out.push_back(std::move(episode).complete(false, true, std::nullopt));
  active_.clear();
  autoreset_pending_.clear();
  return out;
}

// The pointer leads into the tracker's own storage, so it must not be kept after the lane's
// episode ends or the lock is released.
const Episode* EpisodeTracker::active(std::uint32_t lane) const {
  auto it = active_.find(lane);
  return it == active_.end() ? nullptr : &it->second;
}

bool EpisodeTracker::autoreset_pending(std::uint32_t lane) const { return autoreset_pending_.contains(lane); }

// Named lanes keep their request order, so 5, 2 stays 5, 2; an empty list with 3 environments
// becomes 0, 1, 2. Callers rely on position k of the result matching position k of the seeds,
// rewards and masks.
std::vector<std::uint32_t> request_lanes(std::span<const std::uint32_t> env_indices, std::uint64_t num_envs) {
  if (!env_indices.empty()) return {env_indices.begin(), env_indices.end()};
  std::vector<std::uint32_t> lanes;
  // Lane numbers have 32 bits, so at most 2^32 of them exist. The bound is computed in 64 bits
  // because adding 1 to the 32-bit maximum would wrap to 0.
  std::uint64_t n = std::min<std::uint64_t>(num_envs, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  lanes.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) lanes.push_back(static_cast<std::uint32_t>(i));
  return lanes;
}

// Returns the text of the first problem found, or none. A full reset passes unchecked, whatever
// its seed and id counts.
std::optional<std::string> validate_partial_reset(bool partial, std::span<const std::uint32_t> env_indices,
                                                  std::size_t seed_count, std::size_t episode_id_count,
                                                  std::uint64_t num_envs) {
  if (!partial) return std::nullopt;
  if (seed_count != 0 && seed_count != env_indices.size()) {
    return fmt::format(
        "partial reset: seeds length {} does not match env_indices length {} (provide one seed per reset lane, or "
        "none)",
        seed_count, env_indices.size());
  }
  if (episode_id_count != 0 && episode_id_count != env_indices.size()) {
    return fmt::format(
        "partial reset: episode_ids length {} does not match env_indices length {} (provide one episode id per "
        "reset lane, or none)",
        episode_id_count, env_indices.size());
  }
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(env_indices.size());
  for (std::uint32_t index : env_indices) {
    // Valid indices run from 0 to num_envs - 1, so with 3 environments index 3 is refused.
    if (index >= num_envs) return fmt::format("partial reset: env_index {} out of range for num_envs {}", index, num_envs);
    // A repeated lane would have its episode started twice by one request, the second start
    // interrupting the first.
    if (!seen.insert(index).second) return fmt::format("partial reset: duplicate env_index {}", index);
  }
  return std::nullopt;
}

std::optional<error::EnvError> check_reset_request(const pb::ResetRequest& request, std::uint64_t num_envs) {
  const auto& idx = request.env_indices();
  auto text = validate_partial_reset(!idx.empty(), {idx.data(), static_cast<std::size_t>(idx.size())},
                                     static_cast<std::size_t>(request.seeds_size()),
                                     static_cast<std::size_t>(request.episode_ids_size()), num_envs);
  if (!text) return std::nullopt;
  return invalid_action(std::move(*text));
}

// Applies the partial-reset rules to a step. The zero counts switch off both length checks,
// leaving the range and duplicate checks.
std::optional<error::EnvError> check_subset_step(const pb::StepRequest& request, std::uint64_t num_envs) {
  const auto& idx = request.env_indices();
  auto text = validate_partial_reset(!idx.empty(), {idx.data(), static_cast<std::size_t>(idx.size())}, 0, 0, num_envs);
  if (!text) return std::nullopt;
  constexpr std::string_view kFrom = "partial reset", kTo = "subset step";
  // The shared text speaks of a reset, so each mention is reworded. The search resumes behind the
  // inserted words and so does not scan them again.
  for (auto pos = text->find(kFrom); pos != std::string::npos; pos = text->find(kFrom, pos + kTo.size())) {
    text->replace(pos, kFrom.size(), kTo);
  }
  return invalid_action(std::move(*text));
}

std::optional<error::EnvError> validate_step_lanes(const pb::StepResponse& response,
                                                   std::span<const std::uint32_t> lanes, bool next_step_autoreset,
                                                   const EpisodeTracker& tracker) {
  const std::size_t n = lanes.size();
  auto check_len = [&](std::string_view field, std::size_t len) -> std::optional<error::EnvError> {
    // With 4 lanes, lengths 0 and 4 pass and 3 is refused; mask_at would otherwise read the
    // missing lane as not finished.
    if (len == 0 || len == n) return std::nullopt;
    return internal(fmt::format(
        "StepResponse.{} has length {}, which is neither empty nor the env's lane count {}; a partial per-lane "
        "vector would silently mask lanes",
        field, len, n));
  };
  if (auto e = check_len("rewards", static_cast<std::size_t>(response.rewards_size()))) return e;
  if (auto e = check_len("terminated_mask", response.terminated_mask().size())) return e;
  if (auto e = check_len("truncated_mask", response.truncated_mask().size())) return e;
  // The lane states below matter only for NEXT_STEP. In other modes a step on a lane without an
  // episode passes here, and apply_step_to_tracker ignores that lane.
  if (!next_step_autoreset || n == 0) return std::nullopt;

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lane = lanes[i];
    if (tracker.active(lane)) continue;
    // A pending lane has finished an episode, and this step must bring the first observation of
    // the next one: neither mask set, and a reward of 0.
    if (tracker.autoreset_pending(lane)) {
      bool done = mask_at(response.terminated_mask(), i) || mask_at(response.truncated_mask(), i);
      if (done) {
        return internal(fmt::format(
            "NEXT_STEP lane {} reported a terminal step where its autoreset observation was expected; after a "
            "completion the env must deliver one fresh (non-terminal) observation",
            lane));
      }
      double reward = i < static_cast<std::size_t>(response.rewards_size()) ? response.rewards(static_cast<int>(i)) : 0.0;
      // NaN is refused as well, since it does not equal 0, while negative zero passes.
      if (!(reward == 0.0)) {
        return internal(fmt::format(
            "NEXT_STEP lane {} carried a non-zero reward ({}) on its autoreset observation; the fresh observation "
            "after a completion must carry reward 0",
            lane, korvex_base::float_text(reward)));
      }
      continue;
    }
    return internal(fmt::format(
        "NEXT_STEP lane {} was stepped with no active episode and no pending autoreset; reset the lane before "
        "stepping it, and the env may only autoreset the step after a completion",
        lane));
  }
  return std::nullopt;
}

void apply_step_to_tracker(pb::StepResponse& response, std::span<const std::uint32_t> lanes, bool next_step_autoreset,
                           const google::protobuf::RepeatedPtrField<std::string>& episode_ids,
                           EpisodeTracker& tracker) {
  // Taken before the loop, so episodes interrupted by earlier resets precede those that finish in
  // this step.
  std::vector<pb::EpisodeMetadata> completed = tracker.take_interrupted();
  const std::size_t n = lanes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lane = lanes[i];
    const bool terminated = mask_at(response.terminated_mask(), i);
    const bool truncated = mask_at(response.truncated_mask(), i);
    const double reward =
        i < static_cast<std::size_t>(response.rewards_size()) ? response.rewards(static_cast<int>(i)) : 0.0;
    // Three cases follow. An active lane counts the step, a pending lane starts an episode, and a
    // lane that is neither is skipped. Under NEXT_STEP, an episode ending on one step leaves its
    // lane pending, the next step opens a new episode at count 0, and the one after makes it 1.
    auto it = tracker.active_.find(lane);
    if (it != tracker.active_.end()) {
      // The finishing step counts towards the episode.
      ++it->second.step_count;
      it->second.cumulative_reward += reward;
      if (terminated || truncated) {
        auto final_info = final_info_for(response, i, n);
        // The entry is erased only after this, because the record is built by moving from it.
        completed.push_back(std::move(it->second).complete(terminated, truncated, std::move(final_info)));
        tracker.active_.erase(it);
        // Marked for NEXT_STEP alone; in another mode the mark would make the lane's next step
        // pass as an autoreset observation and go uncounted.
        if (next_step_autoreset) tracker.autoreset_pending_.insert(lane);
      }
    } else if (tracker.autoreset_pending_.contains(lane)) {
      // This step carries the autoreset observation: a new episode, no seed,
      // its reward not counted.
      std::string id = i < static_cast<std::size_t>(episode_ids.size()) ? episode_ids.Get(static_cast<int>(i)) : std::string();
      // Also clears the lane's pending mark, so the following step is counted normally.
      tracker.start_episode(lane, std::nullopt, std::move(id));
    }
  }
  auto* out = response.mutable_completed_episodes();
  // The tracker's records replace whatever the environment put in this field.
  out->Clear();
  out->Reserve(static_cast<int>(completed.size()));
  for (auto& record : completed) *out->Add() = std::move(record);
}

}  // namespace korvex_grpc::env
