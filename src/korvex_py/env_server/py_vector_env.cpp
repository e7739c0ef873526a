// The vector-environment face of a wrapped, natively vectorised Python
// environment: every lane in one Python call on the serving runtime's
// blocking pool, values batched across the lanes. Values are checked against
// the spaces by the wire adapter that serves it, once per request.
#include "korvex_py/env_server/py_vector_env.hpp"

#include <fmt/format.h>

#include "korvex/env/env.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_py/env_server/env_calls.hpp"
#include "korvex_py/env_server/env_results.hpp"
#include "korvex_py/spaces/batch_codec.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

// Carries reset, step, render and close from the serving coroutines to one wrapped Python
// environment. Reset and step share a path: the request is moved into a lambda, spawn_py runs it,
// and the lambda converts the arguments, calls Python, normalises the result and encodes the
// observations. What comes back to the coroutine is C++ values, a byte count and phase timings;
// the coroutine records the timings on the wrapper, where take_phases collects them. A failed call
// returns its error before any phases are recorded. Render and close go straight to the wrapper's
// own operations.
static_assert(korvex::env::VectorEnv<PyVectorEnv>);

namespace log = korvex_base::log;
using korvex::env::types::CloseResult;
using korvex::env::types::ResetRequest;
using korvex::env::types::ResetResult;
using korvex::env::types::StepRequest;
using korvex::env::types::StepResult;
using korvex_base::Duration;
using korvex_proto::EndpointPhases;
using korvex_spaces::EnvRuntimeError;
using korvex_spaces::MetaMap;
using korvex_spaces::SpaceValue;
using korvex_spaces::space_value_size;
using korvex_spaces::render::RenderResult;

namespace {

// Sums the encoded sizes used as byte counts for the profiler phases; an empty vector gives 0.
std::uint64_t total_size(const std::vector<SpaceValue>& values) {
  std::uint64_t total = 0;
  for (const auto& v : values) total += space_value_size(v);
  return total;
}

// Brings a reset out of the Python call. The members are C++ values rather than nanobind objects,
// so the coroutine that resumes afterwards handles no Python references.
struct VectorResetOutput {
  std::vector<SpaceValue> observations;
  std::optional<MetaMap> info;
  std::uint64_t encoded_bytes = 0;
  EndpointPhases phases;
};

// The step counterpart: the finished StepResult travels with the figures the coroutine needs for
// profiling, and is moved out on its own at the end.
struct VectorStepOutput {
  StepResult step;
  std::uint64_t encoded_bytes = 0;
  EndpointPhases phases;
};

}  // namespace

asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PyVectorEnv::reset(ResetRequest request) {
  const log::Span span = env_->operation_span("korvex.server.reset");
  // Started before the call is spawned, so the total also covers the wait for the call to begin.
  korvex_base::PhaseGuard total = env_->profiler()->start("server.reset.total");
  // Captures by value: the lambda owns the seeds and options and holds the call state itself, so
  // it refers neither to this object nor to the coroutine's locals.
  auto body = [state = env_->call_state(), seeds = std::move(request.seeds),
               options = std::move(request.options)]() -> VectorResetOutput {
    const PyEnvCallState& s = *state;
    nb::handle env(s.env.get());
    nb::dict kwargs;
    // A single seed is passed as a plain integer and several as a list: {7} gives seed=7, {7, 8}
    // gives seed=[7, 8]. With no seeds the keyword is left out altogether.
    if (seeds.size() == 1) {
      kwargs["seed"] = nb::int_(seeds.front());
    } else if (seeds.size() > 1) {
      nb::list list;
      for (std::int64_t seed : seeds) list.append(nb::int_(seed));
      kwargs["seed"] = list;
    }
    if (options) set_reset_options(env, kwargs, *options);
    // Timed from here so that building the keyword arguments does not count as the environment's
    // own time.
    korvex_base::PhaseGuard python_call = s.profiler->start("server.reset.python_call");
    nb::object result = call_reset(env, kwargs);
    const auto user = python_call.finish(0);
    ResetParts parts = normalize_reset_result(std::move(result), s.observation_space, s.num_envs);
    korvex_base::PhaseGuard encode = s.profiler->start("server.reset.encode_obs");
    std::vector<SpaceValue> observations =
        py_any_to_batched_space_values_with_backend(parts.observation, s.observation_space, s.num_envs, s.backend);
    // Measured while the observations are still in place, because the return below moves them out.
    const std::uint64_t encoded_bytes = total_size(observations);
    const auto encoded = encode.finish(encoded_bytes);
    std::optional<MetaMap> info = py_info_to_meta_map(parts.info);
    // The first duration is the decode phase, which is zero here because a reset carries no
    // actions to decode.
    return {std::move(observations), std::move(info), encoded_bytes,
            EndpointPhases::from_durations(Duration(), Duration::from_chrono(user), Duration::from_chrono(encoded))};
  };
  auto pending = env_->spawn_py<VectorResetOutput>("reset", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  env_->record_phases(call->phases);
  total.finish(call->encoded_bytes);
  ResetResult out;
  out.observations = std::move(call->observations);
  out.infos = std::move(call->info);
  co_return out;
}

// Passes itself to the shared default, so no Python call is spawned from this method directly.
asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PyVectorEnv::reset_subset(ResetRequest request) {
  return korvex::env::provided_reset_subset(*this, std::move(request));
}

asio::awaitable<tl::expected<StepResult, EnvRuntimeError>> PyVectorEnv::step(StepRequest request) {
  const log::Span span = env_->operation_span("korvex.server.step");
  std::vector<SpaceValue> actions = std::move(request.actions);
  // Checked before the total phase starts and before any Python call: with 4 lanes and 3 actions
  // the caller gets "expected 4 actions, got 3" and the environment does not step.
  if (actions.size() != num_envs()) {
    co_return tl::unexpected(
        EnvRuntimeError::invalid_value(fmt::format("expected {} actions, got {}", num_envs(), actions.size())));
  }
  korvex_base::PhaseGuard total = env_->profiler()->start("server.step.total");
  // Must be computed before the lambda below moves the actions away. The count is used twice, for
  // the decode phase and for the total.
  const std::uint64_t decoded_bytes = total_size(actions);
  auto body = [state = env_->call_state(), actions = std::move(actions), decoded_bytes]() -> VectorStepOutput {
    const PyEnvCallState& s = *state;
    nb::handle env(s.env.get());
    korvex_base::PhaseGuard decode = s.profiler->start("server.step.decode_action");
    // The backend's native_values flag picks the converter. Either way the lanes' actions become
    // one batched Python object, laid out by the action space.
    nb::object batched = s.backend.native_values
                             ? batched_space_values_to_py(actions, s.action_space, batched_leaf_neutral)
                             : batched_space_values_to_py_with_backend(actions, s.action_space, ValueBackend{false});
    const auto decoded = decode.finish(decoded_bytes);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.step.python_call");
    nb::object result = call_step(env, batched);
    const auto user = python_call.finish(0);
    // Splits the result using the lane count; the observations stay Python objects until the
    // encode phase below.
    VectorStepParts parts = normalize_vector_step_result(std::move(result), s.num_envs);
    korvex_base::PhaseGuard encode = s.profiler->start("server.step.encode_obs");
    std::vector<SpaceValue> observations =
        py_any_to_batched_space_values_with_backend(parts.observations, s.observation_space, s.num_envs, s.backend);
    const std::uint64_t encoded_bytes = total_size(observations);
    const auto encoded = encode.finish(encoded_bytes);
    std::optional<MetaMap> info = py_info_to_meta_map(parts.infos);
    VectorStepOutput out;
    out.step.observations = std::move(observations);
    out.step.rewards = std::move(parts.rewards);
    out.step.terminated = std::move(parts.terminated);
    out.step.truncated = std::move(parts.truncated);
    out.step.infos = std::move(info);
    out.encoded_bytes = encoded_bytes;
    out.phases = EndpointPhases::from_durations(Duration::from_chrono(decoded), Duration::from_chrono(user),
                                                Duration::from_chrono(encoded));
    return out;
  };
  auto pending = env_->spawn_py<VectorStepOutput>("step", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  env_->record_phases(call->phases);
  // Counts both directions: 64 bytes of actions and 256 bytes of observations finish the phase
  // with 320.
  total.finish(decoded_bytes + call->encoded_bytes);
  co_return std::move(call->step);
}

// The time limit is ignored, and unlike reset and step no total phase is started here.
asio::awaitable<tl::expected<RenderResult, EnvRuntimeError>> PyVectorEnv::render(std::optional<std::size_t> env_index,
                                                                             std::int64_t) {
  // Lane 0 when none was named, as for the lane servers.
  auto pending = env_->render(env_index.value_or(0));
  co_return co_await std::move(pending);
}

// The flag is ignored. The wrapper's success value is dropped for an empty CloseResult, while its
// error is passed on.
asio::awaitable<tl::expected<CloseResult, EnvRuntimeError>> PyVectorEnv::close(bool) {
  auto pending = env_->close();
  auto closed = co_await std::move(pending);
  if (!closed) co_return tl::unexpected(std::move(closed.error()));
  co_return CloseResult{};
}

}  // namespace korvex_py
