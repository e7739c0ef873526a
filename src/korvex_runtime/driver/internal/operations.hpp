// The work of one route's loop, split by concern: resets and evictions,
// grouped predicts and observations, step dispatch and environment
// outcomes, step replies. All run on the route's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_runtime/driver/internal/route.hpp"

namespace korvex_runtime::driver {

using Result = tl::expected<void, RuntimeError>;
using InfoMap = korvex::spaces::v1::MetaMap;
using SpaceValue = korvex::spaces::v1::SpaceValue;
using Leaves = std::vector<std::string>;

inline constexpr char kResetOptionsKey[] = "korvex.env.v1.reset_options";
inline constexpr char kTrialIndexOption[] = "trial_index";
// Longest run of observations held while frames remain.
inline constexpr std::size_t kMaxHistoryRows = 1023;
// Episode cap under runtime-owned autoreset when none is given.
inline constexpr std::int64_t kDefaultMaxEpisodeSteps = 100000;

bool environment_owns_autoreset(const RuntimeSessionSpec& spec);
// Whole milliseconds, saturated at the largest signed 64-bit value.
std::uint64_t timeout_millis(korvex_base::Duration d);

// The fields a group's per-step hook events share: the session, the group's
// context and its episodes as the snapshot shows them. `step` is the event's
// own.
template <typename Event>
void fill_group_event(Event& event, const Route& route, hooks::RuntimeEnvContext context, RouteSnapshot snapshot,
                      std::int64_t step) {
  event.session_id = route.state.session_id();
  event.context = std::move(context);
  event.episode_id = std::move(snapshot.episode_id);
  event.label = std::move(snapshot.label);
  event.episode_ids = std::move(snapshot.episode_ids);
  event.labels = std::move(snapshot.labels);
  event.step = step;
  event.env_index = snapshot.env_index;
}

// Hook calls that only log their failure.
asio::awaitable<void> notify(Route& route, hooks::HookOp op, hooks::RuntimeHooks::Outcome call);
// A transform no hook listens to: its (empty) duration is recorded under
// `telemetry_op` as a call's would be.
void record_skipped_transform(Route& route, std::string_view telemetry_op);
// A transform hook call, its duration recorded under `telemetry_op` whatever
// its outcome; a failure ends the route as a Hook error.
asio::awaitable<tl::expected<std::optional<SpaceValue>, RuntimeError>> timed_transform(
    Route& route, hooks::HookOp op, std::string_view telemetry_op, hooks::RuntimeHooks::Transformed call);

// Resets, episode starts and evictions.
void begin_reset(Route& route, std::size_t group, bool initial);
asio::awaitable<void> invoke_started_episodes(Route& route, std::vector<StartedEpisode> started,
                                              hooks::RuntimeEnvContext context);
void queue_evictions(Route& route, std::span<const std::uint32_t> env_indices);
asio::awaitable<void> flush_evictions(Route& route);

// Grouped predicts, chunk queues and observation history.
// A copy of the value's leaf list, none for no value.
std::optional<Leaves> value_leaves(const SpaceValue* value);
SpaceValue space_value(Leaves leaves);
void dispatch_predict(Route& route, bool nothing_in_flight);
// A group waits for a predict and none is in flight.
bool predict_due(const Route& route);
Result on_predict_outcome(Route& route, PredictOutcome outcome);
asio::awaitable<Result> observe(Route& route, std::size_t group, std::optional<Leaves> leaves,
                                std::optional<InfoMap> infos, bool step_observation, bool from_reset);

// Step dispatch and environment outcomes.
asio::awaitable<Result> dispatch_steps(Route& route);
asio::awaitable<Result> on_env_outcome(Route& route, EnvOutcome outcome);

// Step replies, completions and autoreset.
asio::awaitable<Result> on_step(Route& route, std::size_t group, RuntimeEnvStep reply);
asio::awaitable<void> emit_completed_episodes(Route& route, const hooks::RuntimeEnvContext& context,
                                              std::vector<korvex::env::v1::EpisodeMetadata> completions);
// The reply's completions that count: each of an episode one of `lanes` is
// in and the route has not completed, once; the rest are dropped (DEBUG).
std::vector<korvex::env::v1::EpisodeMetadata> reported_completions(
    Route& route, std::span<const std::size_t> lanes,
    google::protobuf::RepeatedPtrField<korvex::env::v1::EpisodeMetadata>& reported);
std::vector<korvex::env::v1::EpisodeMetadata> capped_completions(
    const Route& route, std::span<const std::size_t> lanes,
    std::span<const korvex::env::v1::EpisodeMetadata> reported);

}  // namespace korvex_runtime::driver
