// Reset, step, render and close of one wrapped Python environment used as a
// lane, and the render and close calls that vector environments share.
#include "korvex_py/py_single_env.hpp"

#include <chrono>

#include "korvex/env/env.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_py/env_calls.hpp"
#include "korvex_py/env_results.hpp"
#include "korvex_py/metadata.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

// Carries one Python environment's operations as coroutines. The operation hands spawn_py a
// closure that holds its own handle to call_state_; the closure builds the Python arguments, makes
// the call and converts the result to native values. Back in the coroutine, the timings go to
// last_phases_ where the operation records them, observations are checked against the space, and
// warnings are folded into the info. PySingleEnv forwards to the *_single methods and turns their
// EnvError into the lane's EnvRuntimeError. The assertion stops the build here if PySingleEnv no
// longer meets the Env concept.
static_assert(korvex::env::Env<PySingleEnv>);

namespace log = korvex_base::log;
using korvex_base::Duration;
using korvex_grpc::error::EnvError;
using korvex_grpc::error::EnvErrorCode;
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

// Counts entries rather than bytes, with 0 for absent info. The total phases add it to the
// observation's size, so a size of 16 with three info entries is recorded as 19.
std::uint64_t info_entries(const std::optional<MetaMap>& info) { return info ? info->size() : 0; }

// Carries the result out of the reset closure. Its members are native types, not nb:: objects, so
// conversion has to be finished before the closure returns.
struct SingleResetOutput {
  SpaceValue observation;
  std::optional<MetaMap> info;
  EndpointPhases phases;
};

// Filled by position in the step closure's return statement, so the member order matters: swapping
// the two bools here alone would still compile and would exchange terminated and truncated.
struct SingleStepOutput {
  SpaceValue observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::optional<MetaMap> info;
  EndpointPhases phases;
};

}  // namespace

// Keeps one distinction: InvalidAction becomes an invalid-value error, and any other code becomes
// a runtime error. The message survives in both cases, but the other codes can't be told apart
// afterwards.
EnvRuntimeError to_env_runtime_error(EnvError e) {
  if (e.code == EnvErrorCode::InvalidAction) return EnvRuntimeError::invalid_value(std::move(e.message));
  return EnvRuntimeError::runtime(std::move(e.message));
}

// The caller uses the same span for the Python call and, on reset and step, for the observation
// check, so both are logged under one operation with its lane count.
log::Span PyEnvironment::operation_span(const char* name) const {
  return log::Span(log::Level::Info, kPyEnvironmentTarget, name, log::field("num_envs", num_envs_));
}

// The warnings may already hold entries from a step's action check; they leave through the info
// together with those found here. On a failed check the info stays untouched.
tl::expected<void, EnvError> PyEnvironment::check_observations(const log::Span& span,
                                                               std::span<const SpaceValue> observations,
                                                               korvex::env::wire::ConformanceWarnings& warnings,
                                                               std::optional<MetaMap>& info) const {
  {
    // The guard ends with this block, and no co_await happens while it is held: a coroutine may
    // resume on another thread, where an entered span would not belong.
    log::SpanGuard in(span);
    auto checked = conformance_.enforce_all(observation_space(), observations, "observation", warnings);
    if (!checked) return checked;
  }
  korvex::env::wire::inject_conformance_warnings(info, std::move(warnings));
  return {};
}

asio::awaitable<tl::expected<ResetResult, EnvError>> PyEnvironment::reset_single(std::optional<std::int64_t> seed,
                                                                                 std::optional<MetaMap> options) {
  const log::Span span = operation_span("korvex.server.reset");
  if (auto refused = single_env_check("reset")) co_return tl::unexpected(std::move(*refused));
  korvex_base::PhaseGuard total = profiler()->start("server.reset.total");
  // The closure owns all it needs, since it runs apart from this coroutine's own statements.
  // Python objects such as kwargs are created inside it, not captured from outside.
  auto body = [state = call_state_, seed, options = std::move(options)]() -> SingleResetOutput {
    const PyEnvCallState& s = *state;
    nb::dict kwargs;
    // Without a seed the key is left out altogether, so Python sees its own default rather than an
    // explicit None.
    if (seed) kwargs["seed"] = nb::int_(*seed);
    nb::handle env(s.env.get());
    if (options) set_reset_options(env, kwargs, *options);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.reset.python_call");
    nb::object result = call_reset(env, kwargs);
    // Ends the timing of the user's code before normalising and encoding start, so those costs
    // don't count as the environment's. The 0 says that no payload size belongs to this phase.
    const auto user = python_call.finish(0);
    ResetParts parts = normalize_reset_result(std::move(result), s.observation_space);
    korvex_base::PhaseGuard encode = s.profiler->start("server.reset.encode_obs");
    SpaceValue observation = py_any_to_space_value_with_backend(parts.observation, s.observation_space, s.backend);
    const auto encoded = encode.finish(space_value_size(observation));
    std::optional<MetaMap> info = py_info_to_meta_map(parts.info);
    // The first duration is the action decoding time, which is zero because a reset has no action.
    return {std::move(observation), std::move(info),
            EndpointPhases::from_durations(Duration(), Duration::from_chrono(user), Duration::from_chrono(encoded))};
  };
  auto pending = spawn_py<SingleResetOutput>("reset", span, std::move(body));
  auto call = co_await std::move(pending);
  // Leaving here keeps last_phases_ as it was: a failed call does not overwrite the timings of the
  // last successful one.
  if (!call) co_return tl::unexpected(internal_env_err(std::move(call.error())));
  last_phases_ = call->phases;
  total.finish(space_value_size(call->observation) + info_entries(call->info));
  korvex::env::wire::ConformanceWarnings warnings;
  // The single observation is passed as a span of one, so the lane shares the check used for
  // batches. It runs after total.finish and is not part of the total phase.
  auto checked = check_observations(span, {&call->observation, 1}, warnings, call->info);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  ResetResult out;
  out.observation = std::move(call->observation);
  out.info = std::move(call->info);
  co_return out;
}

asio::awaitable<tl::expected<StepResult, EnvError>> PyEnvironment::step_single(std::optional<SpaceValue> action) {
  const log::Span span = operation_span("korvex.server.step");
  if (auto refused = single_env_check("step")) co_return tl::unexpected(std::move(*refused));
  korvex::env::wire::ConformanceWarnings warnings;
  // A missing action is allowed: it skips this check and reaches Python as None. A present one is
  // checked before the call, so a rejected action never advances the environment.
  if (action) {
    log::SpanGuard in(span);
    auto checked = conformance_.enforce_all(action_space(), {&*action, 1}, "action", warnings);
    if (!checked) co_return tl::unexpected(std::move(checked.error()));
  }
  korvex_base::PhaseGuard total = profiler()->start("server.step.total");
  // Measured before the action is moved into the closure below; afterwards the local value is in a
  // moved-from state and its size would mean nothing.
  const std::uint64_t action_bytes = action ? space_value_size(*action) : 0;
  auto body = [state = call_state_, action = std::move(action), action_bytes]() -> SingleStepOutput {
    const PyEnvCallState& s = *state;
    korvex_base::PhaseGuard decode = s.profiler->start("server.step.decode_action");
    nb::object py_action = action ? space_value_to_py_with_backend(*action, s.action_space, s.backend) : nb::none();
    const auto decoded = decode.finish(action_bytes);
    korvex_base::PhaseGuard python_call = s.profiler->start("server.step.python_call");
    nb::object result = call_step(nb::handle(s.env.get()), py_action);
    const auto user = python_call.finish(0);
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
  auto pending = spawn_py<SingleStepOutput>("step", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(internal_env_err(std::move(call.error())));
  last_phases_ = call->phases;
  total.finish(space_value_size(call->observation) + info_entries(call->info));
  // Receives the warnings object that the action check filled, so remarks on the action and on the
  // observation arrive in the same info.
  auto checked = check_observations(span, {&call->observation, 1}, warnings, call->info);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));
  StepResult out;
  out.observation = std::move(call->observation);
  out.reward = call->reward;
  out.terminated = call->terminated;
  out.truncated = call->truncated;
  out.info = std::move(call->info);
  co_return out;
}

// Shared by render_single and render_vector. The error stays a plain string so that either caller
// can wrap it in its own error type.
asio::awaitable<tl::expected<RenderResult, std::string>> PyEnvironment::render_op(const log::Span& span) {
  korvex_base::PhaseGuard total = profiler()->start("server.render.total");
  auto body = [state = call_state_] { return render_call(*state); };
  auto pending = spawn_py<RenderCallOutput>("render", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  last_phases_ = call->phases;
  // A call that yields no frame is a success: it records size 0 and returns a result whose frame
  // is empty.
  total.finish(call->frame ? call->frame->size() : 0);
  RenderResult out;
  out.frame = std::move(call->frame);
  co_return out;
}

asio::awaitable<tl::expected<void, std::string>> PyEnvironment::close_op(const log::Span& span) {
  korvex_base::PhaseGuard total = profiler()->start("server.close.total");
  auto body = [state = call_state_] {
    close_call(*state);
    // The value carries no meaning; it gives spawn_py<bool> something to return, so success and
    // failure travel as in the other operations.
    return true;
  };
  auto pending = spawn_py<bool>("close", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  total.finish(0);
  // Reached after a successful close only; a close that fails returns above without logging the
  // summary.
  profiler()->log_summary_once();
  co_return tl::expected<void, std::string>{};
}

asio::awaitable<tl::expected<RenderResult, EnvError>> PyEnvironment::render_single(
    std::optional<std::uint64_t> env_index, std::uint64_t own_index) {
  const log::Span span = operation_span("korvex.server.render");
  if (auto refused = single_env_check("render")) co_return tl::unexpected(std::move(*refused));
  // A lane answers for its own index alone. With own_index 2, a request for 2 or for no index
  // renders, while a request for 0 is refused as InvalidAction before Python is called.
  if (env_index && *env_index != own_index) {
    co_return tl::unexpected(EnvError::make(
        EnvErrorCode::InvalidAction,
        fmt::format("single-env render only supports env_index {}, got {}", own_index, *env_index)));
  }
  auto pending = render_op(span);
  auto rendered = co_await std::move(pending);
  if (!rendered) co_return tl::unexpected(internal_env_err(std::move(rendered.error())));
  co_return std::move(*rendered);
}

asio::awaitable<tl::expected<void, EnvError>> PyEnvironment::close_single() {
  const log::Span span = operation_span("korvex.server.close");
  if (auto refused = single_env_check("close")) co_return tl::unexpected(std::move(*refused));
  auto pending = close_op(span);
  auto closed = co_await std::move(pending);
  if (!closed) co_return tl::unexpected(internal_env_err(std::move(closed.error())));
  co_return tl::expected<void, EnvError>{};
}

// ---------------------------------------------------------------------------
// The lane

asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PySingleEnv::reset(std::optional<std::int64_t> seed,
                                                                           std::optional<MetaMap> options,
                                                                           std::int64_t) {
  // The trailing integer parameter is unnamed and has no effect on the reset.
  auto r = co_await env_->reset_single(seed, std::move(options));
  if (!r) co_return tl::unexpected(to_env_runtime_error(std::move(r.error())));
  co_return std::move(*r);
}

asio::awaitable<tl::expected<StepResult, EnvRuntimeError>> PySingleEnv::step(std::optional<SpaceValue> action,
                                                                         std::int64_t) {
  auto r = co_await env_->step_single(std::move(action));
  if (!r) co_return tl::unexpected(to_env_runtime_error(std::move(r.error())));
  co_return std::move(*r);
}

asio::awaitable<tl::expected<RenderResult, EnvRuntimeError>> PySingleEnv::render(std::optional<std::size_t> env_index,
                                                                             std::int64_t) {
  std::optional<std::uint64_t> index;
  // An absent index stays absent, which render_single accepts as a request for this lane's own
  // frame; lane_ is what a given index is compared with.
  if (env_index) index = static_cast<std::uint64_t>(*env_index);
  auto r = co_await env_->render_single(index, lane_);
  if (!r) co_return tl::unexpected(to_env_runtime_error(std::move(r.error())));
  co_return std::move(*r);
}

// The flag is ignored, so both values close the environment in the same way.
asio::awaitable<tl::expected<CloseResult, EnvRuntimeError>> PySingleEnv::close(bool) {
  auto r = co_await env_->close_single();
  if (!r) co_return tl::unexpected(to_env_runtime_error(std::move(r.error())));
  co_return CloseResult{};
}

}  // namespace korvex_py
