// What a step reply means for the route: rewards and step counts booked,
// episodes the environment began by itself committed, every ended episode
// completed (reported, or cut off at the runtime's caps), frames that no
// longer fit discarded, and then the next observation, a reset or the end
// of the group.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "korvex_base/saturating.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/driver/internal/route_log.hpp"
#include "korvex_runtime/episodes.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex::env::v1::EpisodeMetadata;
using korvex_base::log::field;

constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Hook events and summaries carry a signed index, so larger values are held at 2147483647; a plain
// cast of 3000000000 would turn negative.
std::int32_t capped_env_index(std::uint32_t env_index) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(env_index, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

// Whole milliseconds between two timestamps an environment reported; absurd
// values saturate instead of wrapping.
std::int64_t episode_millis(std::int64_t start_ns, std::int64_t end_ns) {
  // An end before the start counts as zero, so the result is never negative. Division drops the
  // remainder: 5000000 to 12900000 ns is 7900000 ns, which gives 7 ms.
  return std::max<std::int64_t>(korvex_base::saturating_sub(end_ns, start_ns), 0) / kNanosPerMilli;
}

std::vector<std::uint32_t> env_indices_of(const std::vector<EpisodeMetadata>& completions) {
  std::vector<std::uint32_t> out;
  out.reserve(completions.size());
  for (const auto& record : completions) out.push_back(record.env_index());
  return out;
}

// Ends the group on the route's episode budget: its pending rolls' ended
// episodes are evicted and nothing more is asked of the model for it.
void finish_on_budget(Route& route, Group& group) {
  // Exchanging the map clears it on the group, so the ids minted for these lanes are never
  // committed as episodes.
  auto rolls = std::exchange(group.pending_rolls, {});
  std::vector<std::uint32_t> rolled;
  for (const auto& [env_index, id] : rolls) rolled.push_back(env_index);
  queue_evictions(route, rolled);
  group.state = GroupState::Finished;
  // This drops a queued request or a ready chunk. If an answer is still in flight,
  // on_predict_outcome finds the group no longer waiting and discards its chunk.
  group.prediction = PredictIdle{};
}

bool budget_reached(const Route& route) {
  const auto& max = route.state.max_episodes();
  // The sign is tested before the cast, since a negative count would become a huge unsigned number
  // and end the route at once. Without a configured maximum the budget is never reached.
  return max && route.state.completed_count() >= 0 &&
         static_cast<std::uint64_t>(route.state.completed_count()) >= *max;
}

}  // namespace

// Picks out the completions the route accepts: the lane must belong to this group, the episode
// must be in progress there, and its id must not have been accepted already from this reply.
// Accepted records are moved out of the reply; ignored ones stay intact, so first_ignored can
// still be read for the log.
std::vector<EpisodeMetadata> reported_completions(Route& route, std::span<const std::size_t> lanes,
                                                  google::protobuf::RepeatedPtrField<EpisodeMetadata>& reported) {
  std::vector<EpisodeMetadata> out;
  std::size_t ignored = 0;
  const EpisodeMetadata* first_ignored = nullptr;
  for (auto& record : reported) {
    auto position = route.state.slot_position(record.env_index());
    const bool ours = position && std::find(lanes.begin(), lanes.end(), *position) != lanes.end();
    // The same episode twice in one reply counts once.
    const bool repeated = std::any_of(out.begin(), out.end(), [&](const EpisodeMetadata& accepted) {
      return accepted.episode_id() == record.episode_id();
    });
    // `ours` comes first because it implies that position holds a value, which the last test
    // dereferences.
    if (ours && !repeated && route.state.episode_in_progress(*position, record.episode_id())) {
      out.push_back(std::move(record));
      continue;
    }
    if (ignored++ == 0) first_ignored = &record;
  }
  if (ignored != 0)
    KVX_ROUTE_LOG(route, Debug,
                  "ignoring completions the environment reported for episodes this route has already completed or "
                  "is not running",
                  field("ignored", ignored), korvex_base::log::peer_field("episode_id", first_ignored->episode_id()),
                  field("env_index", first_ignored->env_index()));
  return out;
}

// Builds completion records for episodes that the environment did not report as ended but that
// have reached the runtime's step or time cap. It changes no route state; on_step merges these
// records with the reported ones.
std::vector<EpisodeMetadata> capped_completions(const Route& route, std::span<const std::size_t> lanes,
                                                std::span<const EpisodeMetadata> reported) {
  const RuntimeSessionSpec& spec = route.d.spec;
  std::optional<std::int64_t> step_cap = spec.max_episode_steps;
  // The default step cap applies only when the runtime does the resetting. Under environment-owned
  // autoreset, only caps set in the spec count.
  if (!step_cap && !environment_owns_autoreset(spec)) step_cap = kDefaultMaxEpisodeSteps;
  std::optional<double> seconds_cap = spec.max_episode_seconds;
  // No comparison with NaN is true, so such a cap could never trigger; treating it as absent also
  // allows the early return below.
  if (seconds_cap && std::isnan(*seconds_cap)) seconds_cap.reset();
  if (!step_cap && !seconds_cap) return {};

  // Lanes whose ending was already accepted are skipped, so one step cannot complete the same
  // episode twice.
  std::set<std::uint32_t> done;
  for (const auto& record : reported) done.insert(record.env_index());
  const std::int64_t now = now_unix_ns();

  std::vector<EpisodeMetadata> out;
  for (const SlotState& slot : route.state.slots_at(lanes)) {
    if (!slot.episode || slot.env_index < 0) continue;
    if (done.count(static_cast<std::uint32_t>(slot.env_index)) != 0) continue;
    // If the wall clock was set back since the episode began, the age counts as zero rather than
    // negative.
    const std::int64_t age_ns = std::max<std::int64_t>(korvex_base::saturating_sub(now, slot.started_ns), 0);
    const bool over_steps = step_cap && slot.steps >= *step_cap;
    // The cap is inclusive: with a cap of 2.5 seconds, an age of 2500000000 ns ends the episode.
    const bool over_seconds = seconds_cap && static_cast<double>(age_ns) / 1e9 >= *seconds_cap;
    if (!over_steps && !over_seconds) continue;
    EpisodeMetadata record;
    record.set_episode_id(slot.episode->episode_id);
    record.set_env_index(static_cast<std::uint32_t>(slot.env_index));
    record.set_step_count(slot.steps);
    record.set_cumulative_reward(slot.reward);
    record.set_start_timestamp_ns(slot.started_ns);
    record.set_end_timestamp_ns(now);
    record.set_terminated(false);
    // Cut off by the runtime rather than ended by the environment, so the episode counts as
    // truncated and not as terminated.
    record.set_truncated(true);
    out.push_back(std::move(record));
  }
  return out;
}

// Completes each episode in the route state, then notifies the hooks one episode at a time, in the
// order given. The context is held by reference across suspensions, so the caller must keep it
// alive until this coroutine finishes, as on_step does by awaiting it directly.
asio::awaitable<void> emit_completed_episodes(Route& route, const hooks::RuntimeEnvContext& context,
                                              std::vector<EpisodeMetadata> completions) {
  for (auto& record : completions) {
    // May yield nothing, in which case the episode is still reported, with number 0 and an empty
    // label.
    auto registered = route.state.complete_episode(record.episode_id());
    const std::int32_t env_index = capped_env_index(record.env_index());
    const auto seed = route.state.seed_for_episode(record.episode_id());
    const auto trial = route.state.trial_for_episode(record.episode_id());
    const std::int64_t millis = episode_millis(record.start_timestamp_ns(), record.end_timestamp_ns());
    const korvex::spaces::v1::MetaMap* final_info = record.has_final_info() ? &record.final_info() : nullptr;
    // Summaries are stored only on a route with an episode maximum; without one the list would
    // grow for as long as the route runs.
    if (route.state.max_episodes()) {
      EpisodeSummary summary;
      summary.seed = seed;
      summary.trial = trial;
      summary.index = registered ? registered->number : 0;
      summary.steps = record.step_count();
      summary.reward = record.cumulative_reward();
      summary.duration_ms = static_cast<std::uint64_t>(millis);
      summary.env_index = env_index;
      summary.terminated = record.terminated();
      summary.truncated = record.truncated();
      summary.success = success_from_final_info(final_info);
      route.state.record_episode_summary(std::move(summary));
    }
    hooks::EpisodeCompletedEvent event;
    event.seed = seed;
    event.trial = trial;
    event.session_id = route.state.session_id();
    event.context = context;
    event.episode_id = record.episode_id();
    event.label = registered ? registered->label : std::string();
    event.number = registered ? registered->number : 0;
    event.steps = record.step_count();
    event.reward = record.cumulative_reward();
    event.duration_ms = millis;
    event.terminated = record.terminated();
    event.truncated = record.truncated();
    if (final_info) event.final_info = *final_info;
    event.env_index = env_index;
    auto call = route.d.hooks->episode_completed(std::move(event));
    co_await notify(route, hooks::HookOp::EpisodeCompleted, std::move(call));
  }
}

// Handles one step reply in a fixed order: book rewards, notify the step hook, commit episodes the
// environment began, complete those that ended, discard outdated frames, and then finish, reset or
// observe. An error from observe is passed on to the caller.
asio::awaitable<Result> on_step(Route& route, std::size_t index, RuntimeEnvStep reply) {
  const RuntimeSessionSpec& spec = route.d.spec;
  const bool env_owned = environment_owns_autoreset(spec);
  // Copied, as is per_lane, so that nothing used across the awaits below refers into a group.
  const std::vector<std::size_t> lanes = route.groups[index].lanes;
  const bool per_lane = route.groups[index].per_lane;
  const auto context = route.state.group_context(lanes, per_lane);
  {
    // The block ends before the first suspension, which releases the telemetry lock; holding it
    // across a co_await could block others for as long as a hook runs.
    Group& group = route.groups[index];
    const auto now = Clock::now();
    auto agg = telemetry::lock_agg(*route.telemetry);
    agg->record("runner.round", "runner", telemetry::millis(korvex_base::Duration::from_chrono(now - group.round_started)),
                "rpc.total", telemetry::Unit::Ms);
    // The next round is measured from here, so one round spans the time from one step reply to the
    // next, including predicts and hooks in between.
    group.round_started = now;
    group.state = GroupState::Idle;
    ++group.steps;
  }
  auto& response = reply.response;
  auto leaves = value_leaves(response.has_observation() ? &response.observation() : nullptr);
  const std::vector<double> rewards(response.rewards().begin(), response.rewards().end());
  // Booked before the snapshot below is taken and before the caps are checked, so both take this
  // step into account.
  route.state.record_step_at(lanes, rewards);
  // Read now because the commit below empties pending_rolls, while the answer is needed again at
  // the end.
  const bool had_rolls = !route.groups[index].pending_rolls.empty();

  if (route.d.hooks->listens(hooks::HookOp::StepCompleted)) {
    const RouteSnapshot snapshot = route.state.snapshot_at(lanes);
    hooks::StepCompletedEvent completed;
    completed.session_id = route.state.session_id();
    completed.context = context;
    completed.episode_id = snapshot.episode_id;
    completed.label = snapshot.label;
    completed.rewards = rewards;
    // On a step that begins new episodes, the infos are left out here and go to observe with the
    // new observation instead.
    if (!had_rolls && response.has_infos()) completed.infos = response.infos();
    completed.step = snapshot.steps;
    completed.env_index = snapshot.env_index;
    auto step_call = route.d.hooks->step_completed(std::move(completed));
    co_await notify(route, hooks::HookOp::StepCompleted, std::move(step_call));
  }

  // Episodes that ended on an earlier step under environment-owned autoreset have now been
  // followed by new ones. The ids minted back then become the lanes' current episodes, and the
  // ended ones are queued for eviction.
  if (had_rolls) {
    Group& group = route.groups[index];
    auto rolls = std::exchange(group.pending_rolls, {});
    std::vector<std::uint32_t> rolled;
    for (const auto& [env_index, id] : rolls) rolled.push_back(env_index);
    queue_evictions(route, rolled);
    auto ids = episode_ids_with_roll(route.state.episode_ids_at(lanes), group.env_indices, rolls);
    // One entry per env index, in the same order: with indices 4, 5, 6 and a roll on 5 only, just
    // the middle entry can hold an ordinal. It stays empty too if no slot could be claimed.
    std::vector<std::optional<std::uint64_t>> ordinals;
    for (std::uint32_t e : group.env_indices) {
      std::optional<std::uint64_t> ordinal;
      if (rolls.count(e) != 0) {
        auto claimed = route.state.claim_slots(1, false);
        if (claimed && !claimed->empty()) ordinal = claimed->front();
      }
      ordinals.push_back(ordinal);
    }
    auto started = route.state.observe_episode_ids_at(lanes, std::move(ids), ordinals);
    co_await invoke_started_episodes(route, std::move(started), context);
  }

  // Done after the rolls are committed, since completions are checked against the episodes in
  // progress at this point.
  std::vector<EpisodeMetadata> combined = reported_completions(route, lanes, *response.mutable_completed_episodes());
  for (auto& record : capped_completions(route, lanes, combined)) combined.push_back(std::move(record));
  const std::vector<std::uint32_t> ended = env_indices_of(combined);
  // Passed as a copy, because whether `combined` is empty still decides below if frames are
  // discarded.
  co_await emit_completed_episodes(route, context, combined);

  // Under environment-owned autoreset the eviction waits until the roll is committed on the next
  // step, or until the group finishes on the budget.
  if (!env_owned) queue_evictions(route, ended);

  Group& group = route.groups[index];
  if (!combined.empty()) {
    // Warns once per route, and only if frames are really lost in a group of two or more lanes,
    // where one lane's ending also costs the others their frames.
    if (!group.chunk_queue.empty() && group.env_indices.size() >= 2 && !route.d.warned_mid_chunk) {
      route.d.warned_mid_chunk = true;
      KVX_ROUTE_LOG(route, Warn,
                    "a lane's episode ended mid-chunk on a lockstep vector group: chunk replay is whole-batch, so "
                    "every lane's buffered frames were discarded and the group re-plans. Serve lanes, or use an "
                    "execution horizon of 1.",
                    field("num_envs", group.env_indices.size()), field("discarded_frames", group.chunk_queue.size()));
    }
    group.chunk_queue.clear();
    if (std::holds_alternative<PredictInFlight>(group.prediction)) {
      // The running predict was asked for the ended episode. Marking it stale keeps the in-flight
      // state, so no second request is queued meanwhile, and makes on_predict_outcome drop its
      // chunk.
      group.prediction = PredictInFlight{true};
    } else {
      group.prediction = PredictIdle{};
    }
  }

  if (env_owned)
    for (std::uint32_t e : ended)
      if (group.pending_rolls.count(e) == 0) group.pending_rolls.emplace(e, mint_episode_id());

  // A whole-environment group ends on the route's budget. So does a lane of
  // its own under environment-owned autoreset: no reset of it is ever
  // refused there, so nothing else would end it.
  if ((!group.per_lane || env_owned) && budget_reached(route)) {
    // Checked after the rolls were minted, so the episodes that just ended are evicted here as
    // well; no further step of this group would do it.
    finish_on_budget(route, group);
    co_return Result{};
  }

  if (!env_owned && !ended.empty()) {
    // The observation in this reply belongs to an ended episode, so it is not turned into a
    // request; the next one comes from the reset.
    begin_reset(route, index, false);
    co_return Result{};
  }

  std::optional<InfoMap> infos;
  if (had_rolls && response.has_infos()) infos = std::move(*response.mutable_infos());
  co_return co_await observe(route, index, std::move(leaves), std::move(infos), true, false);
}

}  // namespace korvex_runtime::driver
