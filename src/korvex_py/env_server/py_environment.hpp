// The wrapper of one Python Gymnasium environment object that an environment
// server serves: its contract read once at construction, the validation and
// value-representation settings, the profiler and the timings of the latest
// call, and the way each Python call is run from the asynchronous side
// (taking the interpreter lock for that call only). The lane (PySingleEnv)
// and vector (PyVectorEnv) operations are built on it.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/async/idle_poller.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/async/stand_in.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/profile.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/python_gate.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/request.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_py {

namespace nb = nanobind;

inline constexpr const char* kPyEnvironmentTarget = "_korvex::server::py_environment";

// What every call of one wrapper shares and nothing changes after
// construction, so a call may run on another thread, and outlive the
// operation that started it, without copying or touching Python references.
struct PyEnvCallState {
  SharedPyObject env;
  korvex_spaces::SpaceSpec observation_space;
  korvex_spaces::SpaceSpec action_space;
  std::shared_ptr<korvex_base::ProfileCollector> profiler;
  ValueBackend backend;
  std::uint64_t num_envs = 1;
};

// How the closes of a server's environments failed, noted by each wrapper's
// close: whether one failed because the environment's own worker processes
// had already ended (the pipes to them broken: BrokenPipeError,
// ConnectionResetError, EOFError, or a worker's KeyboardInterrupt passed on),
// and whether one failed otherwise.
struct CloseFailures {
  std::atomic<bool> workers_ended{false};
  std::atomic<bool> other{false};
};

class PyEnvironment {
 public:
  // Reads the contract of `env` (interpreter lock held by the caller).
  // TypeError when reset, step or close is missing; otherwise the exceptions
  // of the attribute reads and space conversions pass on. The reference to
  // `env` holds `marker` (a LetGoWatch's), if any, until it is let go.
  static std::unique_ptr<PyEnvironment> create(nb::object env, bool native_values,
                                               std::shared_ptr<void> marker = nullptr);

  // Reports the profiling summary if nothing has reported it yet.
  ~PyEnvironment();
  PyEnvironment(const PyEnvironment&) = delete;
  PyEnvironment& operator=(const PyEnvironment&) = delete;

  const korvex_spaces::EnvContract& contract() const { return contract_; }
  const korvex_spaces::SpaceSpec& observation_space() const { return call_state_->observation_space; }
  const korvex_spaces::SpaceSpec& action_space() const { return call_state_->action_space; }
  std::uint64_t num_envs() const { return num_envs_; }
  bool is_vector() const { return is_vector_; }
  bool inline_calls() const { return inline_calls_; }
  const std::shared_ptr<korvex_base::ProfileCollector>& profiler() const { return call_state_->profiler; }
  // A new reference to the Python object (interpreter lock held by the caller).
  nb::object env_object() const { return nb::borrow(call_state_->env.get()); }

  // Lanes call Python on the thread that drives the operation; a vector
  // environment on `blocking`, the blocking pool of the runtime serving it.
  void set_inline_calls(bool inline_calls) { inline_calls_ = inline_calls; }
  void set_blocking_executor(korvex_base::async::Runtime::Executor blocking) { blocking_.emplace(blocking); }
  // Where close() notes how it failed; set before serving.
  void note_close_failures_in(std::shared_ptr<CloseFailures> failures) { close_failures_ = std::move(failures); }
  // The serving server's request events: a thread of this environment's own
  // polls them while it waits, and a call of a request it reads there runs
  // on it rather than on the blocking pool. Ignored when the OS gives no
  // thread; a second offer replaces the first.
  void stand_in_for(std::shared_ptr<korvex_base::async::IdlePoller> events);

  // The timings of the latest successful reset, step or render; leaves them
  // unset.
  korvex_proto::EndpointPhases take_phases() { return std::exchange(last_phases_, {}); }

  // The timings of the call that just ended, for take_phases().
  void record_phases(korvex_proto::EndpointPhases phases) { last_phases_ = phases; }
  // What every Python call of this wrapper shares.
  const std::shared_ptr<const PyEnvCallState>& call_state() const { return call_state_; }

  // The span an operation of this environment runs in.
  korvex_base::log::Span operation_span(const char* name) const;

  // The render and close calls, shared by lanes and vector environments:
  // each in its operation span with its total phase; a failure is the
  // runtime kind with the call's text. `lane` is the sub-environment a
  // vector render is for (none for a single environment).
  asio::awaitable<tl::expected<korvex_spaces::render::RenderResult, korvex_spaces::EnvRuntimeError>> render(
      std::optional<std::size_t> lane = std::nullopt);
  // `may_start`, when given, is asked where the close is about to call
  // Python: false (the close was abandoned at its time limit meanwhile)
  // leaves the environment unclosed, the close failing.
  asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> close(std::function<bool()> may_start = {});

  // Runs `body` (which calls Python and may throw nb::python_error) with the
  // interpreter lock held for the whole body and `span` entered. Inline: on
  // this thread. Otherwise: on the blocking pool, after the previous call of
  // this wrapper has returned; a call whose operation is abandoned keeps the
  // wrapper busy until the body returns. Errors are of the runtime kind,
  // with the texts "{op} failed: {}" or "{op} task panicked: {}", and
  // `workers_ended` set when the exception is one that the environment's
  // own worker processes cause once they have ended (detail::
  // workers_ended_error).
  template <typename T, typename Body>
  asio::awaitable<tl::expected<T, korvex_spaces::EnvRuntimeError>> spawn_py(std::string_view op,
                                                                            const korvex_base::log::Span& span,
                                                                            Body body);

 private:
  PyEnvironment(korvex_spaces::EnvContract contract, std::shared_ptr<const PyEnvCallState> call_state,
                std::uint64_t num_envs, bool is_vector);

  korvex_spaces::EnvContract contract_;
  korvex_proto::EndpointPhases last_phases_;
  std::shared_ptr<const PyEnvCallState> call_state_;
  std::uint64_t num_envs_ = 1;
  bool is_vector_ = false;
  bool inline_calls_ = false;
  std::optional<korvex_base::async::Runtime::Executor> blocking_;
  std::optional<korvex_base::async::StandIn> stand_in_;
  std::shared_ptr<CloseFailures> close_failures_;
  // Held by each Python call until it returns.
  std::shared_ptr<korvex_base::async::AsyncMutex> busy_ = std::make_shared<korvex_base::async::AsyncMutex>();
};

// Builds the keyword arguments of reset(): "options" goes in only when the
// environment's reset() takes it (or takes **kwargs, or cannot be
// inspected); otherwise a warning is logged once per process.
void set_reset_options(nb::handle env, nb::dict& kwargs, const korvex_spaces::MetaMap& options);

// ---------------------------------------------------------------------------

namespace detail {

std::uint64_t next_blocking_task_id();

// True for the exceptions an environment's call raises when the
// environment's own worker processes have ended under it (the pipes to them
// broken: BrokenPipeError, ConnectionResetError, EOFError) or were
// interrupted (a worker's KeyboardInterrupt, passed on as Gymnasium's
// AsyncVectorEnv does). Interpreter lock held.
bool workers_ended_error(nb::python_error& e);

template <typename T, typename Body>
tl::expected<T, korvex_spaces::EnvRuntimeError> run_py_body(std::string_view op, const korvex_base::log::Span& span,
                                                            Body& body, std::optional<std::uint64_t> task_id) {
  korvex_base::log::SpanGuard in(span);
  bool workers_ended = false;
  tl::expected<T, PythonFailure> result = call_python<T>([&]() -> T {
    try {
      return body();
    } catch (nb::python_error& e) {
      workers_ended = workers_ended_error(e);
      throw;
    }
  });
  if (result) return std::move(*result);
  const PythonFailure& failure = result.error();
  korvex_spaces::EnvRuntimeError error = korvex_spaces::EnvRuntimeError::runtime(
      failure.kind == PythonFailure::Kind::native && task_id
          ? fmt::format("{} task panicked: task {} panicked with message {}", op, *task_id, failure.text)
          : fmt::format("{} failed: {}", op, failure.text));
  error.workers_ended = workers_ended;
  return tl::unexpected(std::move(error));
}

}  // namespace detail

template <typename T, typename Body>
asio::awaitable<tl::expected<T, korvex_spaces::EnvRuntimeError>> PyEnvironment::spawn_py(
    std::string_view op, const korvex_base::log::Span& span, Body body) {
  if (inline_calls_ || !blocking_) {
    // A lane thread: the call runs right here.
    co_return detail::run_py_body<T>(op, span, body, std::nullopt);
  }
  const std::uint64_t task_id = detail::next_blocking_task_id();
  // An earlier call abandoned by its operation may still be inside Python.
  korvex_base::async::AsyncMutex::Guard busy = co_await busy_->lock();
  auto [tx, rx] = korvex_base::async::make_oneshot<tl::expected<T, korvex_spaces::EnvRuntimeError>>();
  // Read on the thread standing in for the server's poller: the call runs
  // there once this request's reaction has returned.
  const std::optional<korvex_base::async::StandIn::Executor> here = korvex_base::async::StandIn::here();
  asio::post(here ? *here : *blocking_, [op = std::string(op), span, body = std::move(body), tx = std::move(tx),
                                         busy = std::move(busy), task_id]() mutable {
    tl::expected<T, korvex_spaces::EnvRuntimeError> result = detail::run_py_body<T>(op, span, body, task_id);
    busy.unlock();
    (void)tx.send(std::move(result));
  });
  std::optional<tl::expected<T, korvex_spaces::EnvRuntimeError>> result = co_await rx.receive();
  if (!result) {
    co_return tl::unexpected(
        korvex_spaces::EnvRuntimeError::runtime(fmt::format("{} task panicked: task {} was cancelled", op, task_id)));
  }
  co_return std::move(*result);
}

}  // namespace korvex_py
