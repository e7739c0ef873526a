// Resets, episode starts and evictions: what a group's reset carries (its
// episode ordinals, ids, seeds, trial indices and options), the reset task,
// the episode-started announcements and the eviction of ended episodes'
// adapter state.
#include <algorithm>
#include <limits>
#include <utility>

#include <asio/this_coro.hpp>

#include "korvex_runtime/driver/internal/guarded_call.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"
#include "korvex_runtime/driver/internal/route_log.hpp"
#include "korvex_runtime/episodes.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex::env::v1::ResetRequest;
using korvex_base::log::field;

inline constexpr OperationName kModelResetAdapter{"model.reset_adapter"};

// The seeds of a reset, or none when it runs unseeded.
std::optional<std::vector<std::int64_t>> reset_seeds(Route& route, const Group& group,
                                                     const std::vector<std::uint64_t>& ordinals) {
  const RuntimeSessionSpec& spec = route.d.spec;
  // An explicit seed list takes precedence over the base seed, which is not consulted even when
  // the list runs out. With three seeds, ordinals {1, 2} get the list's entries 1 and 2, {2, 3}
  // collects one seed for two lanes and warns, and {5, 6} collects none and runs unseeded without
  // a warning.
  if (!spec.episode_seeds.empty()) {
    std::vector<std::int64_t> seeds;
    for (std::uint64_t k : ordinals)
      if (k < spec.episode_seeds.size()) seeds.push_back(spec.episode_seeds[static_cast<std::size_t>(k)]);
    if (seeds.empty()) return std::nullopt;
    if (seeds.size() == ordinals.size()) return seeds;
    KVX_ROUTE_LOG(route, Warn, "episode_seeds cannot cover this reset batch; it runs unseeded",
                  field("lanes", group.env_indices.size()));
    return std::nullopt;
  }
  if (!spec.seed) return std::nullopt;
  std::vector<std::int64_t> seeds;
  // A per-lane group takes its seed from the episode ordinal. A group that resets as one derives a
  // seed per env index within the round, which is why begin_reset advances reset_rounds before
  // asking for seeds.
  if (group.per_lane) {
    for (std::uint64_t k : ordinals) seeds.push_back(deterministic_reset_seed(*spec.seed, spec.session_id, k, 0));
  } else {
    for (std::uint32_t e : group.env_indices)
      seeds.push_back(deterministic_reset_seed(*spec.seed, spec.session_id, group.reset_rounds, e));
  }
  return seeds;
}

// The contract's metadata may name the reset option as a single text or as a list; either form
// counts when it holds kTrialIndexOption. A missing spec, a missing key or another value type
// counts as not declared.
bool declares_trial_option(const RuntimeSessionSpec& spec) {
  if (!spec.env_contract.has_spec()) return false;
  const auto& entries = spec.env_contract.spec().metadata().entries();
  auto it = entries.find(kResetOptionsKey);
  if (it == entries.end()) return false;
  const auto& value = it->second;
  if (value.has_text()) return value.text() == kTrialIndexOption;
  if (value.has_list())
    return std::any_of(value.list().items().begin(), value.list().items().end(),
                       [](const auto& item) { return item.has_text() && item.text() == kTrialIndexOption; });
  return false;
}

korvex::spaces::v1::MetaMap reset_options(Route& route, const std::vector<std::uint64_t>& trials) {
  korvex::spaces::v1::MetaMap options;
  if (trials.empty()) return options;
  const RuntimeSessionSpec& spec = route.d.spec;
  if (declares_trial_option(spec)) {
    korvex::spaces::v1::MetaValue value;
    // Trial indices beyond the signed range cannot occur before the claim
    // saturates; they are written saturated all the same.
    auto as_i64 = [](std::uint64_t t) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::int64_t>::max()));
    };
    // One trial is sent as a bare integer, several as a list in the order given: {7} becomes 7,
    // {7, 8} becomes [7, 8]. The empty case has already returned above.
    if (trials.size() == 1) {
      value.set_integer(as_i64(trials.front()));
    } else {
      for (std::uint64_t t : trials) value.mutable_list()->add_items()->set_integer(as_i64(t));
    }
    (*options.mutable_entries())[kTrialIndexOption] = std::move(value);
    return options;
  }
  if (spec.trial_index_base.value_or(0) != 0 && !route.d.warned_trial_option) {
    route.d.warned_trial_option = true;
    KVX_ROUTE_LOG(route, Warn,
                  "trial_index_base is set but the env contract declares no such reset option; the ordinal is "
                  "recorded on the episode events and summaries but not delivered to the env",
                  korvex_base::log::peer_field("env_id", spec.env_id), field("key", std::string_view(kResetOptionsKey)),
                  field("option", std::string_view(kTrialIndexOption)));
  }
  return options;
}

// Parameters are taken by value because the spawned task outlives the begin_reset call that made
// them. The env handle travels out in the outcome, on a timeout as well, since the group gave its
// own handle up.
asio::awaitable<EnvOutcome> reset_task(std::shared_ptr<EnvSide> env, ResetRequest request,
                                       korvex_base::Duration timeout, RuntimeError timeout_error, std::size_t group,
                                       std::uint64_t request_bytes, bool initial) {
  const auto start = Clock::now();
  auto call = [env, request = std::move(request)]() mutable { return env->reset(std::move(request)); };
  auto reply = co_await call_within(std::move(call), timeout);
  // The outcome starts as the timeout error and is overwritten if a reply arrived, so an empty
  // reply leaves the timeout in place. The elapsed time is read here, after the wait.
  ResetOutcome outcome{env, tl::unexpected(std::move(timeout_error)), korvex_base::Duration::from_chrono(Clock::now() - start),
                       group, request_bytes, initial};
  if (reply) outcome.result = std::move(*reply);
  co_return EnvOutcome(std::move(outcome));
}

}  // namespace

bool environment_owns_autoreset(const RuntimeSessionSpec& spec) {
  const int mode = static_cast<int>(spec.env_contract.autoreset_mode());
  return mode == 1 || mode == 2;
}

std::uint64_t timeout_millis(korvex_base::Duration d) {
  return std::min<std::uint64_t>(d.as_millis(), std::numeric_limits<std::int64_t>::max());
}

// Claims the slots, derives what the reset carries, stages it on the group and hands the env to a
// reset_task. The run loop receives the result later as an EnvOutcome, so nothing here waits.
void begin_reset(Route& route, std::size_t index, bool initial) {
  Group& group = route.groups[index];
  const std::size_t lanes = group.env_indices.size();
  auto ordinals = route.state.claim_slots(lanes, group.per_lane);
  // Without a claim the group gets no further reset. Marking it Finished lets all_finished end the
  // loop; the env stays with the group, as nothing has been moved yet.
  if (!ordinals) {
    group.state = GroupState::Finished;
    group.prediction = PredictIdle{};
    return;
  }
  if (!initial) ++group.reset_rounds;

  const RuntimeSessionSpec& spec = route.d.spec;
  auto seeds = reset_seeds(route, group, *ordinals);
  std::vector<std::string> ids = mint_episode_ids(lanes);
  if (seeds) route.state.note_episode_seeds(ids, *seeds);

  std::vector<std::uint64_t> trials;
  if (!environment_owns_autoreset(spec)) {
    trials = route.state.claim_trial_indices(spec.trial_index_base.value_or(0), lanes);
    route.state.note_episode_trials(ids, trials);
  }

  // The ids are copied here because the request takes the originals by move further down; the
  // staged copy stays with the group while the reset is in flight.
  group.staged_reset = StagedReset{ids, *ordinals};
  group.chunk_queue.clear();
  group.history_rows.clear();
  group.pending_rolls.clear();

  ResetRequest request;
  if (seeds)
    for (std::int64_t s : *seeds) request.add_seeds(s);
  *request.mutable_options() = reset_options(route, trials);
  request.set_timeout_ms(timeout_millis(spec.reset_timeout));
  if (!group.all_lanes)
    for (std::uint32_t e : group.env_indices) request.add_env_indices(e);
  for (auto& id : ids) request.add_episode_ids(std::move(id));
  const std::uint64_t request_bytes = request.ByteSizeLong();

  auto timeout_error = RuntimeError::operation_timeout(route.state.env_id(), route.state.env_component_id(),
                                                       kEnvReset, 0, spec.reset_timeout);
  // The group holds no env once this move is done, so the Resetting state is set along with it.
  // The handle comes back inside the ResetOutcome.
  std::shared_ptr<EnvSide> env = std::move(group.env);
  group.state = GroupState::Resetting;
  route.tasks.spawn(reset_task(std::move(env), std::move(request), spec.reset_timeout, std::move(timeout_error),
                               index, request_bytes, initial));
}

asio::awaitable<void> invoke_started_episodes(Route& route, std::vector<StartedEpisode> started,
                                              hooks::RuntimeEnvContext context) {
  for (auto& episode : started) {
    hooks::EpisodeStartedEvent event;
    // Both lookups need the episode id, so they come before it is moved into the event.
    event.seed = route.state.seed_for_episode(episode.episode_id);
    event.trial = route.state.trial_for_episode(episode.episode_id);
    event.session_id = route.state.session_id();
    event.context = context;
    event.episode_id = std::move(episode.episode_id);
    event.label = std::move(episode.label);
    event.number = episode.number;
    event.index = episode.index;
    event.follows_previous = episode.follows_previous;
    auto call = route.d.hooks->episode_started(std::move(event));
    co_await notify(route, hooks::HookOp::EpisodeStarted, std::move(call));
  }
}

// Collects ids for flush_evictions to send later and makes no model call itself. It reads the ids
// the slots hold now, so it has to run before those slots take new episodes. Env indices without a
// slot, and slots without an episode id, are skipped.
void queue_evictions(Route& route, std::span<const std::uint32_t> env_indices) {
  for (std::uint32_t e : env_indices) {
    const auto position = route.state.slot_position(e);
    if (!position) continue;
    auto ids = route.state.episode_ids_at(std::span<const std::size_t>(&*position, 1));
    if (ids.empty() || ids.front().empty()) continue;
    route.d.pending_evictions.push_back(std::move(ids.front()));
  }
}

asio::awaitable<void> flush_evictions(Route& route) {
  // Without a model the queue is left as it is, so the ids are still there for a later flush.
  if (route.d.pending_evictions.empty() || !route.d.model) co_return;
  // The queue is emptied before the wait below: ids queued meanwhile go into the next request, and
  // a failed request is not sent again.
  auto request = route.state.reset_adapter_request(std::exchange(route.d.pending_evictions, {}));
  // Bounded like the rest of shutdown: a model that never answers must not
  // hold the route (or its shutdown) forever.
  const korvex_base::Duration limit = route.d.spec.close_timeout;
  auto call = [model = route.d.model, request = std::move(request)]() mutable {
    return model->reset_adapter(std::move(request));
  };
  // Two layers: an empty optional means the limit passed, an unexpected inside it means the call
  // came back with an error. An exception leaves the optional empty too, but its text goes into
  // the failure.
  std::optional<tl::expected<void, RuntimeError>> outcome;
  std::string failure;
  try {
    outcome = co_await call_within(std::move(call), limit);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (outcome && *outcome) co_return;
  if (outcome) {
    failure = to_string(outcome->error());
  } else if (failure.empty()) {
    std::int64_t step = 0;
    for (const auto& slot : route.state.slots()) step = std::max(step, slot.steps);
    failure = to_string(RuntimeError::operation_timeout(route.state.env_id(), route.state.model_component_id(),
                                                        kModelResetAdapter, step, limit));
  }
  KVX_ROUTE_LOG(route, Warn, "model reset_adapter (evict) failed: {}", failure);
}

}  // namespace korvex_runtime::driver
