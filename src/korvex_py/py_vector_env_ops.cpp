// Reset, step, render and close of one wrapped, natively vectorised Python
// environment: every lane in one Python call on the serving runtime's
// blocking pool, values batched across the lanes.
#include <numeric>

#include "korvex_base/duration.hpp"
#include "korvex_py/batch_codec.hpp"
#include "korvex_py/env_calls.hpp"
#include "korvex_py/env_results.hpp"
#include "korvex_py/metadata.hpp"
#include "korvex_py/py_environment.hpp"
#include "korvex_py/py_single_env.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

namespace log = korvex_base::log;
using korvex_base::Duration;
using korvex_proto::EndpointPhases;
using korvex_spaces::EnvRuntimeError;
using korvex_spaces::MetaMap;
using korvex_spaces::SpaceValue;
using korvex_spaces::space_value_size;
using korvex_spaces::render::RenderResult;

namespace {

// Sums the sizes over the lanes, giving 0 for an empty batch. Used for observations and for
// actions, so the figures of both directions are comparable.
std::uint64_t total_size(const std::vector<SpaceValue>& values) {
  std::uint64_t total = 0;
  for (const auto& v : values) total += space_value_size(v);
  return total;
}

// Takes the batch size out of the closure together with the observations, so the coroutine can
// finish the total phase without walking the lanes a second time.
struct VectorResetOutput {
  std::vector<SpaceValue> observations;
  std::optional<MetaMap> info;
  std::uint64_t encoded_bytes = 0;
  EndpointPhases phases;
};

// Wraps the public VectorStep with the size and timings that the coroutine consumes itself;
// callers of step_vector receive the inner step alone.
struct VectorStepOutput {
  PyEnvironment::VectorStep step;
  std::uint64_t encoded_bytes = 0;
  EndpointPhases phases;
};

}  // namespace

// Resets the lanes in one Python call and splits the batched observation into one value per lane.
// The info stays a single map for the whole batch.
asio::awaitable<tl::expected<PyEnvironment::VectorReset, EnvRuntimeError>> PyEnvironment::reset_vector(
    std::vector<std::int64_t> seeds, std::optional<MetaMap> options) {
  const log::Span span = operation_span("korvex.server.reset");
  korvex_base::PhaseGuard total = profiler()->start("server.reset.total");
  auto body = [state = call_state_, seeds = std::move(seeds), options = std::move(options)]() -> VectorResetOutput {
    const PyEnvCallState& s = *state;
    nb::handle env(s.env.get());
    nb::dict kwargs;
    // The number of seeds picks the form Python receives: {7} becomes seed=7, {7, 8} becomes
    // seed=[7, 8], and an empty vector passes no seed at all. A lone seed is therefore a scalar,
    // not a list of one.
    if (seeds.size() == 1) {
      kwargs["seed"] = nb::int_(seeds.front());
    } else if (seeds.size() > 1) {
      nb::list list;
      for (std::int64_t seed : seeds) list.append(nb::int_(seed));
      kwargs["seed"] = list;
    }
    if (options) set_reset_options(env, kwargs, *options);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.reset.python_call");
    nb::object result = call_reset(env, kwargs);
    const auto user = python_call.finish(0);
    ResetParts parts = normalize_reset_result(std::move(result), s.observation_space);
    korvex_base::PhaseGuard encode = s.profiler->start("server.reset.encode_obs");
    // Python returns one batched value; num_envs tells the codec how many lanes to split it into.
    std::vector<SpaceValue> observations =
        py_any_to_batched_space_values_with_backend(parts.observation, s.observation_space, s.num_envs, s.backend);
    const std::uint64_t encoded_bytes = total_size(observations);
    const auto encoded = encode.finish(encoded_bytes);
    std::optional<MetaMap> info = py_info_to_meta_map(parts.info);
    return {std::move(observations), std::move(info), encoded_bytes,
            EndpointPhases::from_durations(Duration(), Duration::from_chrono(user), Duration::from_chrono(encoded))};
  };
  auto pending = spawn_py<VectorResetOutput>("reset", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(EnvRuntimeError::runtime(std::move(call.error())));
  last_phases_ = call->phases;
  total.finish(call->encoded_bytes);
  korvex::env::wire::ConformanceWarnings warnings;
  // Runs over all lanes' observations at once. One that fails the check fails the whole reset,
  // although the Python environment has been reset by then.
  auto checked = check_observations(span, call->observations, warnings, call->info);
  if (!checked) co_return tl::unexpected(to_env_runtime_error(std::move(checked.error())));
  co_return VectorReset{std::move(call->observations), std::move(call->info)};
}

asio::awaitable<tl::expected<PyEnvironment::VectorStep, EnvRuntimeError>> PyEnvironment::step_vector(
    std::vector<SpaceValue> actions) {
  const log::Span span = operation_span("korvex.server.step");
  // There has to be one action per lane, with no counterpart to the single lane's missing action.
  // With four lanes, three actions give "expected 4 actions, got 3", and nothing has reached
  // Python yet.
  if (actions.size() != num_envs_) {
    co_return tl::unexpected(
        EnvRuntimeError::invalid_value(fmt::format("expected {} actions, got {}", num_envs_, actions.size())));
  }
  korvex::env::wire::ConformanceWarnings warnings;
  {
    log::SpanGuard in(span);
    // Done before the Python call, so one bad action stops the step for the whole batch with no
    // lane advanced. The warnings are kept for the observation check after the call.
    auto checked = conformance_.enforce_all(action_space(), actions, "action", warnings);
    if (!checked) co_return tl::unexpected(to_env_runtime_error(std::move(checked.error())));
  }
  korvex_base::PhaseGuard total = profiler()->start("server.step.total");
  // Taken before the actions are moved into the closure. The closure gets a copy for its decode
  // phase, and the coroutine uses it again for the total.
  const std::uint64_t decoded_bytes = total_size(actions);
  auto body = [state = call_state_, actions = std::move(actions), decoded_bytes]() -> VectorStepOutput {
    const PyEnvCallState& s = *state;
    nb::handle env(s.env.get());
    korvex_base::PhaseGuard decode = s.profiler->start("server.step.decode_action");
    // The backend's native_values flag chooses how the per-lane actions are joined into one Python
    // value: through the neutral leaf function when set, otherwise with a ValueBackend built from
    // false. The observations further down are converted with s.backend itself in both cases.
    nb::object batched = s.backend.native_values
                             ? batched_space_values_to_py(actions, s.action_space, batched_leaf_neutral)
                             : batched_space_values_to_py_with_backend(actions, s.action_space, ValueBackend{false});
    const auto decoded = decode.finish(decoded_bytes);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.step.python_call");
    nb::object result = call_step(env, batched);
    const auto user = python_call.finish(0);
    // Takes the step result apart before encoding is timed, so this work counts neither as the
    // user's call nor as encoding.
    VectorStepParts parts = normalize_vector_step_result(std::move(result), s.num_envs);
    korvex_base::PhaseGuard encode = s.profiler->start("server.step.encode_obs");
    std::vector<SpaceValue> observations =
        py_any_to_batched_space_values_with_backend(parts.observations, s.observation_space, s.num_envs, s.backend);
    const std::uint64_t encoded_bytes = total_size(observations);
    const auto encoded = encode.finish(encoded_bytes);
    std::optional<MetaMap> info = py_info_to_meta_map(parts.infos);
    VectorStepOutput out;
    out.step = VectorStep{std::move(observations), std::move(parts.rewards), std::move(parts.terminated),
                          std::move(parts.truncated), std::move(info)};
    out.encoded_bytes = encoded_bytes;
    out.phases = EndpointPhases::from_durations(Duration::from_chrono(decoded), Duration::from_chrono(user),
                                                Duration::from_chrono(encoded));
    return out;
  };
  auto pending = spawn_py<VectorStepOutput>("step", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(EnvRuntimeError::runtime(std::move(call.error())));
  last_phases_ = call->phases;
  // Counts both directions: 400 for the actions and 1600 for the observations are recorded as
  // 2000.
  total.finish(decoded_bytes + call->encoded_bytes);
  auto checked = check_observations(span, call->step.observations, warnings, call->step.info);
  if (!checked) co_return tl::unexpected(to_env_runtime_error(std::move(checked.error())));
  // Moves out the inner step, whose info holds the injected warnings by now because the check
  // above took it by reference.
  co_return std::move(call->step);
}

// Uses the same render_op as a single lane, but without an index to compare, and reports a failure
// as a runtime error.
asio::awaitable<tl::expected<RenderResult, EnvRuntimeError>> PyEnvironment::render_vector() {
  const log::Span span = operation_span("korvex.server.render");
  auto pending = render_op(span);
  auto rendered = co_await std::move(pending);
  if (!rendered) co_return tl::unexpected(EnvRuntimeError::runtime(std::move(rendered.error())));
  co_return std::move(*rendered);
}

// Shares close_op with the single lane, so the profiler summary is logged on this path too once
// the close succeeds.
asio::awaitable<tl::expected<void, EnvRuntimeError>> PyEnvironment::close_vector() {
  const log::Span span = operation_span("korvex.server.close");
  auto pending = close_op(span);
  auto closed = co_await std::move(pending);
  if (!closed) co_return tl::unexpected(EnvRuntimeError::runtime(std::move(closed.error())));
  co_return tl::expected<void, EnvRuntimeError>{};
}

}  // namespace korvex_py
