// Reset, step, render and close of one wrapped Python environment used as a
// lane. Values are checked against the spaces by the wire adapter that
// serves the lane, once per request.
#include "korvex_py/env_server/py_single_env.hpp"

#include <chrono>

#include "korvex/env/env.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_py/env_server/env_calls.hpp"
#include "korvex_py/env_server/env_results.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

// Carries out one lane's operations by handing Python work to its wrapper. Reset and step follow
// one path: the coroutine opens the span and the total phase, moves the arguments into a body, and
// spawn_py runs that body under the interpreter lock, where it converts the input, calls Python
// and converts the result. The coroutine then records the timings and repacks the output. A body
// uses only its captures and the shared PyEnvCallState, so it can run on another thread and
// outlast an abandoned operation. Render and close go straight to the wrapper, which does its own
// timing.
static_assert(korvex::env::Env<PySingleEnv>);

namespace log = korvex_base::log;
using korvex_base::Duration;
using korvex_proto::EndpointPhases;
using korvex_spaces::EnvRuntimeError;
using korvex_spaces::MetaMap;
using korvex_spaces::SpaceValue;
using korvex_spaces::space_value_size;
using korvex_spaces::render::RenderResult;
using korvex_spaces::request::CloseResult;
using korvex_spaces::request::ResetResult;
using korvex_spaces::request::StepResult;

namespace {

// A missing info counts as 0 entries, like an empty one.
std::uint64_t info_entries(const std::optional<MetaMap>& info) { return info ? info->size() : 0; }

// Filled inside the body and read by the coroutine after the call has returned, so the timings
// travel with the values they belong to.
struct SingleResetOutput {
  SpaceValue observation;
  std::optional<MetaMap> info;
  EndpointPhases phases;
};

struct SingleStepOutput {
  SpaceValue observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::optional<MetaMap> info;
  EndpointPhases phases;
};

}  // namespace

asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PySingleEnv::reset(std::optional<std::int64_t> seed,
                                                                           std::optional<MetaMap> options,
                                                                           std::int64_t) {
  const log::Span span = env_->operation_span("korvex.server.reset");
  // Started before spawn_py, so the total also covers waiting for an earlier call or a pool
  // thread, which the phases inside the body leave out.
  korvex_base::PhaseGuard total = env_->profiler()->start("server.reset.total");
  auto body = [state = env_->call_state(), seed, options = std::move(options)]() -> SingleResetOutput {
    const PyEnvCallState& s = *state;
    nb::dict kwargs;
    // Tests for presence, not value: seed 0 is passed on, while no seed leaves the keyword out and
    // the environment's own default applies.
    if (seed) kwargs["seed"] = nb::int_(*seed);
    nb::handle env(s.env.get());
    if (options) set_reset_options(env, kwargs, *options);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.reset.python_call");
    nb::object result = call_reset(env, kwargs);
    // Ends the phase as soon as Python returns, so checking and converting the result does not
    // count as the environment's time.
    const auto user = python_call.finish(0);
    ResetParts parts = normalize_reset_result(std::move(result), s.observation_space);
    korvex_base::PhaseGuard encode = s.profiler->start("server.reset.encode_obs");
    SpaceValue observation = py_any_to_space_value_with_backend(parts.observation, s.observation_space, s.backend);
    const auto encoded = encode.finish(space_value_size(observation));
    // Runs after the encode phase has ended, so a large info shows up in the total only.
    std::optional<MetaMap> info = py_info_to_meta_map(parts.info);
    // The durations go in the order decode, Python call, encode; reset has no action to decode,
    // hence the zero first.
    return {std::move(observation), std::move(info),
            EndpointPhases::from_durations(Duration(), Duration::from_chrono(user), Duration::from_chrono(encoded))};
  };
  // spawn_py takes `span` by reference, so it must stay in this frame until the await below is
  // over.
  auto pending = env_->spawn_py<SingleResetOutput>("reset", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  // Reached only on success; a failed call leaves the recorded timings as they were.
  env_->record_phases(call->phases);
  // The total's size adds info entries to the observation's size: a size of 16 with 3 entries
  // gives 19.
  total.finish(space_value_size(call->observation) + info_entries(call->info));
  ResetResult out;
  out.observation = std::move(call->observation);
  out.info = std::move(call->info);
  co_return out;
}

asio::awaitable<tl::expected<StepResult, EnvRuntimeError>> PySingleEnv::step(std::optional<SpaceValue> action,
                                                                         std::int64_t) {
  const log::Span span = env_->operation_span("korvex.server.step");
  korvex_base::PhaseGuard total = env_->profiler()->start("server.step.total");
  // Measured before the next statement moves the action into the body, after which it could no
  // longer be read here.
  const std::uint64_t action_bytes = action ? space_value_size(*action) : 0;
  auto body = [state = env_->call_state(), action = std::move(action), action_bytes]() -> SingleStepOutput {
    const PyEnvCallState& s = *state;
    korvex_base::PhaseGuard decode = s.profiler->start("server.step.decode_action");
    // An absent action reaches the environment's step() as None, with a decode size of 0.
    nb::object py_action = action ? space_value_to_py_with_backend(*action, s.action_space, s.backend) : nb::none();
    const auto decoded = decode.finish(action_bytes);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.step.python_call");
    nb::object result = call_step(nb::handle(s.env.get()), py_action);
    const auto user = python_call.finish(0);
    // Takes the raw step result apart before encoding starts, so a result of the wrong shape fails
    // the call without an observation being converted.
    SingleStepParts parts = normalize_single_step_result(std::move(result));
    korvex_base::PhaseGuard encode = s.profiler->start("server.step.encode_obs");
    SpaceValue observation = py_any_to_space_value_with_backend(parts.observation, s.observation_space, s.backend);
    const auto encoded = encode.finish(space_value_size(observation));
    std::optional<MetaMap> info = py_info_to_meta_map(parts.info);
    return {std::move(observation),
            parts.reward,
            parts.terminated,
            parts.truncated,
            std::move(info),
            EndpointPhases::from_durations(Duration::from_chrono(decoded), Duration::from_chrono(user),
                                           Duration::from_chrono(encoded))};
  };
  auto pending = env_->spawn_py<SingleStepOutput>("step", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  env_->record_phases(call->phases);
  total.finish(space_value_size(call->observation) + info_entries(call->info));
  StepResult out;
  out.observation = std::move(call->observation);
  out.reward = call->reward;
  out.terminated = call->terminated;
  out.truncated = call->truncated;
  out.info = std::move(call->info);
  co_return out;
}

asio::awaitable<tl::expected<RenderResult, EnvRuntimeError>> PySingleEnv::render(std::optional<std::size_t> env_index,
                                                                             std::int64_t) {
  // An absent index means this lane. Lane 2 accepts 2 or none; index 0 is refused before any
  // Python call, as an invalid value rather than a runtime failure.
  if (env_index && *env_index != lane_) {
    co_return tl::unexpected(EnvRuntimeError::invalid_value(
        fmt::format("single-env render only supports env_index {}, got {}", lane_, *env_index)));
  }
  // No lane is passed on, because the wrapper holds a single environment and has no
  // sub-environment to choose.
  auto pending = env_->render();
  co_return co_await std::move(pending);
}

// The flag is ignored, and the wrapper gets no may_start check; close_server_env's fallback calls
// the wrapper directly in order to supply one.
asio::awaitable<tl::expected<CloseResult, EnvRuntimeError>> PySingleEnv::close(bool) {
  auto pending = env_->close();
  auto closed = co_await std::move(pending);
  if (!closed) co_return tl::unexpected(std::move(closed.error()));
  co_return CloseResult{};
}

}  // namespace korvex_py
