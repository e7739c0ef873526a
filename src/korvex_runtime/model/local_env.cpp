#include "korvex_runtime/model/local_env.hpp"

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/client_join.hpp"
#include "korvex_grpc/env/wire_error.hpp"

namespace korvex_runtime::model {

namespace v1 = korvex::env::v1;
namespace gerr = korvex_grpc::error;

bool env_error_recoverable(const gerr::Error& error) {
  if (const auto* e = error.get_if<gerr::EnvError>()) return e->is_recoverable;
  if (const auto* e = error.get_if<gerr::ModelError>()) return e->is_recoverable;
  if (error.get_if<gerr::Timeout>() != nullptr) return true;
  if (const auto* e = error.get_if<gerr::TransportError>()) {
    return e->kind == gerr::TransportError::Kind::Unavailable ||
           (e->kind == gerr::TransportError::Kind::Status && e->code == grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  return false;
}

namespace {

constexpr std::string_view kLocalRunTarget = "korvex_runtime::model";

PhaseTimings phases_of(const v1::JoinResponse& r) {
  PhaseTimings p;
  if (r.has_endpoint_total_ns()) p.endpoint_total_ns = r.endpoint_total_ns();
  if (r.has_lane_skew_ns()) p.endpoint.lane_skew_ns = r.lane_skew_ns();
  p.endpoint.decode_ns = r.decode_ns();
  p.endpoint.user_ns = r.user_ns();
  p.endpoint.encode_ns = r.encode_ns();
  p.endpoint.queue_ns = r.queue_ns();
  return p;
}

// One exchange on the client's Join stream, with that exchange's own reply.
asio::awaitable<tl::expected<v1::JoinResponse, gerr::Error>> exchange(korvex_grpc::env::EnvClient& client,
                                                                      v1::JoinRequest request) {
  if (auto ready = client.ensure_ready(); !ready) co_return tl::unexpected(std::move(ready).error());
  auto opened = co_await client.ensure_join_stream();
  if (!opened) co_return tl::unexpected(std::move(opened).error());
  request.set_request_id(client.next_request_id());
  co_return co_await client.send_on_stream(std::move(request));
}

gerr::Error unexpected_reply(std::string_view expected, const v1::JoinResponse& reply) {
  if (reply.kind_case() == v1::JoinResponse::kError) {
    return korvex_grpc::env::wire::proto_error_to_env_error(reply.error());
  }
  return gerr::ProtocolError::unexpected_message(std::string(expected),
                                                 korvex_grpc::env::client::response_kind_detail(reply));
}

}  // namespace

namespace {

// One step or reset: the matching reply with its own timings, or the
// driver's error for it.
template <typename Out, typename Request>
asio::awaitable<tl::expected<Out, RuntimeError>> env_operation(korvex_grpc::env::EnvClient& client, Request request,
                                                               OperationName operation) {
  constexpr bool is_step = std::is_same_v<Out, RuntimeEnvStep>;
  v1::JoinRequest join;
  if constexpr (is_step) {
    *join.mutable_step() = std::move(request);
  } else {
    *join.mutable_reset() = std::move(request);
  }
  auto reply = co_await exchange(client, std::move(join));
  const auto expected_kind = is_step ? v1::JoinResponse::kStep : v1::JoinResponse::kReset;
  std::optional<gerr::Error> failure;
  if (!reply) {
    failure = std::move(reply).error();
  } else if (reply->kind_case() != expected_kind) {
    failure = unexpected_reply(is_step ? "Step" : "Reset", *reply);
  }
  if (failure) {
    const bool recoverable = env_error_recoverable(*failure);
    co_return tl::unexpected(RuntimeError::env_rpc_with_recoverability(operation, 0, recoverable, std::move(*failure)));
  }
  Out out;
  out.phases = phases_of(*reply);
  if constexpr (is_step) {
    out.response = std::move(*reply->mutable_step());
  } else {
    out.response = std::move(*reply->mutable_reset());
  }
  co_return out;
}

// The end of the Join stream the client has open, watched from before the
// client lets go of it: a reply slot no request answers, closed (or handed
// the failure status) when the call ends, and the call kept polled to its
// end meanwhile.
struct StreamEnd {
  korvex_base::async::OneshotReceiver<korvex_grpc::env::client::Reply> ended;
  korvex_grpc::env::client::AnswerWait polled;
};

std::optional<StreamEnd> watch_stream_end(korvex_grpc::env::EnvClient& client) {
  auto stream = client.shared()->stream();
  if (!stream) return std::nullopt;
  auto [tx, rx] = korvex_base::async::make_oneshot<korvex_grpc::env::client::Reply>();
  // A map already closed: the call has ended.
  if (!stream->pending->insert(client.next_request_id(), std::move(tx))) return std::nullopt;
  return StreamEnd{std::move(rx), stream->sender->wait_for_answer()};
}

asio::awaitable<void> await_stream_end(std::optional<StreamEnd> end,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!end) co_return;
  if (!deadline) {
    co_await end->ended.wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await (end->ended.wait() || timer.async_wait(asio::use_awaitable));
}

// Requests the run sent and no longer waits for (a step still running when
// the run failed or was interrupted) are still being worked on by the
// server, which answers a close, or ends the call after the client's end,
// only once they are done: however long the environment takes. Cancelling
// the call ends the session on the server at once instead, and the next
// client is admitted as soon as the environment is free.
bool cancel_if_requests_left(korvex_grpc::env::EnvClient& client) {
  auto stream = client.shared()->stream();
  if (!stream || stream->pending->size() == 0) return false;
  KVX_DEBUG(kLocalRunTarget, "cancelling the Join call: the run left requests unanswered",
            korvex_base::log::field("requests", stream->pending->size()));
  stream->sender->cancel();
  return true;
}

}  // namespace

asio::awaitable<void> release_env_client(korvex_grpc::env::EnvClient& client, korvex_base::Duration timeout) {
  const auto deadline = korvex_base::deadline_after(timeout);
  cancel_if_requests_left(client);
  auto end = watch_stream_end(client);
  client.close_local();
  co_await await_stream_end(std::move(end), deadline);
}

asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> EnvClientRuntimeEnv::step(v1::StepRequest request) {
  co_return co_await env_operation<RuntimeEnvStep>(*client_, std::move(request), kEnvStep);
}

asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> EnvClientRuntimeEnv::reset(v1::ResetRequest request) {
  co_return co_await env_operation<RuntimeEnvReset>(*client_, std::move(request), kEnvReset);
}

asio::awaitable<tl::expected<void, std::string>> EnvClientRuntimeEnv::close(korvex_base::Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto client = client_;
  const auto deadline = korvex_base::deadline_after(timeout);
  if (cancel_if_requests_left(*client)) {
    co_await release_env_client(*client, timeout);
    co_return tl::expected<void, std::string>{};
  }
  auto end = watch_stream_end(*client);
  if (!deadline) {
    // Too far to represent: no limit.
    auto closed = co_await client->close();
    if (!closed) co_return tl::unexpected(to_string(closed.error()));
    co_await await_stream_end(std::move(end), deadline);
    co_return tl::expected<void, std::string>{};
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto outcome = co_await (client->close() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return tl::unexpected(to_string(korvex_grpc::error::Error(gerr::Timeout{timeout})));
  auto closed = std::get<0>(std::move(outcome));
  if (!closed) co_return tl::unexpected(to_string(closed.error()));
  // The server ends the call once it has answered the close; by then it has
  // freed its Join slot.
  co_await await_stream_end(std::move(end), deadline);
  co_return tl::expected<void, std::string>{};
}

}  // namespace korvex_runtime::model
