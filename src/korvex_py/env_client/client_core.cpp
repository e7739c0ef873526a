// Connect, the blocking calls and the close discipline of the environment
// clients.
#include "korvex_py/env_client/client_core.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "korvex/address.hpp"
#include "korvex_base/text.hpp"
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace log = korvex_base::log;
using korvex::env::RemoteVectorEnv;

namespace {

template <typename T>
using EndpointResult = tl::expected<T, korvex::error::Error>;

// A child a signal handler forks while a call waits leaves the call with
// what the handler raised, into the program's frames.
constexpr ForkedChildPlace kClientCallPlace{nullptr, "an environment client's call", "the call", "the call"};

// The value of a completed call, or the Python exception of how it ended.
template <typename T>
T unwrap(RpcOutcome<EndpointResult<T>>&& outcome) {
  using O = RpcOutcome<EndpointResult<T>>;
  if (auto* done = std::get_if<typename O::Completed>(&outcome.outcome)) {
    if (!done->result) raise_endpoint_error(done->result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*done->result);
    else return;
  }
  if (auto* interrupted = std::get_if<typename O::Interrupted>(&outcome.outcome)) interrupted->error.raise();
  if (auto* timed_out = std::get_if<typename O::TimedOut>(&outcome.outcome)) {
    raise(PyExc_TimeoutError,
          fmt::format("remote environment call timed out after {}", timeout_seconds_text(timed_out->timeout)));
  }
  raise_runtime_error(detail::failure_text(std::get<typename O::Failed>(outcome.outcome).failure));
}

}  // namespace

template <typename T, typename F>
T ClientCore::call(F&& operation, const std::optional<Duration>& timeout) {
  owner_.ensure_owned("this client");
  // What the remote environment answers once closed.
  if (!remote_) raise(PyExc_ConnectionError, "not connected");
  auto& client_shared = *remote_->client().shared();
  const std::uint64_t issued_before = client_shared.requests_issued();
  auto outcome = leaving_forked_children(kClientCallPlace, [&] {
    ReleasedGil unlocked;
    return run_rpc<EndpointResult<T>>(std::forward<F>(operation), timeout,
                                      [&] { forget_abandoned(issued_before); });
  });
  return unwrap<T>(std::move(outcome));
}

void ClientCore::forget_abandoned(std::uint64_t issued_before) {
  // An abandoned request's slot would otherwise wait for a reply that may
  // never come (a stuck environment), one more slot per timed-out call. This
  // object serves one call at a time, so every id issued since the call began
  // belongs to it.
  if (!remote_) return;
  const auto& shared = remote_->client().shared();
  auto stream = shared->stream();
  if (!stream) return;
  const std::uint64_t issued_now = shared->requests_issued();
  for (std::uint64_t n = issued_before + 1; n <= issued_now; ++n) {
    stream->pending->remove(fmt::format("grpc-req-{}", n));
  }
}

std::size_t ClientCore::pending_replies() const {
  if (!remote_) return 0;
  auto stream = remote_->client().shared()->stream();
  return stream ? stream->pending->size() : 0;
}

std::unique_ptr<ClientCore> ClientCore::connect(std::string_view role, std::string_view address,
                                                std::optional<double> connect_timeout_seconds,
                                                std::optional<double> request_timeout_seconds) {
  ensure_transport_usable("a client");
  auto use = std::make_unique<TransportUse>();
  korvex_base::init_tracing(role);
  auto profiler = korvex_base::ProfileCollector::create(role);
  std::optional<log::SpanGuard> span;
  if (korvex_base::profiling_enabled_from_env()) {
    span.emplace(log::Level::Info, kClientLogTarget, "korvex.client.connect", log::field("address", address));
  }
  auto phase = profiler->start("client.connect");

  shared_runtime();
  auto target = korvex::address::ConnectAddress::parse(address);
  if (!target) raise_endpoint_error(target.error());
  auto request_timeout = optional_timeout(request_timeout_seconds, "request_timeout_seconds");
  auto connect_timeout = optional_timeout(connect_timeout_seconds, "connect_timeout_seconds");

  const std::string tried = korvex::address::to_string(*target);
  // Without a connect timeout a refusal (nothing listening, no socket file)
  // ends the connect at once, and an endpoint that takes the connection but
  // never answers is given up at 10 s. With one the endpoint may still be
  // starting, as in a two-process setup: a refused attempt, or one whose
  // endpoint went away during the handshake, is tried again after a short
  // pause, and a slow answer waited for, until that timeout,
  // the one deadline of the connect, which then reports the last failure
  // as its cause. Ctrl-C ends either wait, as it ends the calls.
  korvex::ConnectAttempts attempts;
  auto outcome = leaving_forked_children(kClientCallPlace, [&] {
    ReleasedGil unlocked;
    if (!connect_timeout) {
      return run_rpc<EndpointResult<RemoteVectorEnv>>(
          [target = std::move(*target)]() { return RemoteVectorEnv::connect_to(target); }, connect_timeout);
    }
    // `attempts` outlives the operation: an abandoned one is driven to its
    // end before run_rpc returns.
    return run_rpc<EndpointResult<RemoteVectorEnv>>(
        [target = std::move(*target), &attempts]() { return RemoteVectorEnv::connect_to_patiently(target, attempts); },
        connect_timeout);
  });
  if (auto* timed_out = std::get_if<RpcOutcome<EndpointResult<RemoteVectorEnv>>::TimedOut>(&outcome.outcome)) {
    raise_connect_timed_out(
        fmt::format("remote environment connect timed out after {}", timeout_seconds_text(timed_out->timeout)),
        attempts,
        fmt::format("no environment endpoint answered at {}", korvex::address::shown_address(tried)));
  }
  RemoteVectorEnv remote = unwrap<RemoteVectorEnv>(std::move(outcome));

  std::unique_ptr<ClientCore> core(new ClientCore());
  core->address_ = remote.client().address();
  const auto& contract = remote.contract();
  if (!contract.observation_space) raise_runtime_error("remote environment contract missing observation_space");
  if (!contract.action_space) raise_runtime_error("remote environment contract missing action_space");
  core->observation_space_ = *contract.observation_space;
  core->action_space_ = *contract.action_space;
  core->num_envs_ = remote.num_envs();
  if (role == "vector_env_client" && core->num_envs_ < 2) {
    raise_value_error("RemoteVectorEnv requires an endpoint with num_envs >= 2");
  }
  if (role == "env_client" && core->num_envs_ != 1) {
    raise_value_error(fmt::format("Endpoint {} serves {} environments. Use RemoteVectorEnv instead.",
                                  korvex_base::quoted(core->address_), core->num_envs_));
  }
  core->contract_ = remote.contract();
  core->env_id_ = remote.env_id();
  core->remote_ = std::make_unique<RemoteVectorEnv>(std::move(remote));
  core->request_timeout_ = request_timeout;
  core->profiler_ = std::move(profiler);
  core->use_ = std::move(use);
  phase.finish(0);
  return core;
}

std::optional<Duration> ClientCore::resolve_timeout(std::optional<double> timeout_seconds) const {
  if (!timeout_seconds) return request_timeout_;
  return optional_timeout(timeout_seconds, "timeout_seconds");
}

std::unique_ptr<log::SpanGuard> ClientCore::span(std::string_view op) const {
  if (!korvex_base::profiling_enabled_from_env()) return nullptr;
  return std::make_unique<log::SpanGuard>(log::Level::Info, kClientLogTarget, "korvex.client", log::field("op", op),
                                          log::field("address", std::string_view(address_)));
}

korvex::env::types::StepResult ClientCore::step_rpc(std::vector<korvex_spaces::SpaceValue> actions,
                                                    std::optional<Duration> timeout) {
  korvex::env::types::StepRequest request{std::move(actions), server_deadline_ms(timeout)};
  return call<korvex::env::types::StepResult>(
      [this, request = std::move(request)]() mutable { return remote_->step(std::move(request)); }, timeout);
}

korvex::env::types::ResetResult ClientCore::reset_rpc(std::vector<std::int64_t> seeds,
                                                      std::optional<korvex_spaces::MetaMap> options,
                                                      std::optional<Duration> timeout) {
  korvex::env::types::ResetRequest request;
  request.seeds = std::move(seeds);
  request.options = std::move(options);
  request.timeout_ms = server_deadline_ms(timeout);
  return call<korvex::env::types::ResetResult>(
      [this, request = std::move(request)]() mutable { return remote_->reset(std::move(request)); }, timeout);
}

std::optional<korvex_spaces::Bytes> ClientCore::render_message(std::uint32_t env_index,
                                                               std::optional<Duration> timeout) {
  owner_.ensure_owned("this client");
  auto phase = profiler_->start("client.render.rpc");
  const std::int64_t deadline_ms = server_deadline_ms(timeout);
  auto result = call<korvex_spaces::render::RenderResult>(
      [this, env_index, deadline_ms]() { return remote_->render(env_index, deadline_ms); }, timeout);
  phase.finish(result.frame ? result.frame->size() : 0);
  return std::move(result.frame);
}

void ClientCore::close_rpc() {
  bool answered = true;
  try {
    call<std::vector<korvex::env::types::EpisodeMetadata>>([this]() { return remote_->close(); }, request_timeout_);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    KVX_WARN(kClientLogTarget,
             "close timed out behind an in-flight server operation;                      "
             "detaching the session locally");
    remote_->detach();
    answered = false;
  }
  {
    ReleasedGil unlocked;
    remote_.reset();
    // A server that answered the close ends the call at once; one stuck in
    // an operation is not waited for.
    if (answered) wait_for_released_calls();
    use_.reset();
  }
  profiler_->log_summary_once();
}

bool ClientCore::shutdown_rpc(std::string reason) {
  bool accepted = call<bool>(
      [this, reason = std::move(reason)]() mutable { return remote_->shutdown(std::move(reason)); }, request_timeout_);
  profiler_->log_summary_once();
  return accepted;
}

}  // namespace korvex_py
