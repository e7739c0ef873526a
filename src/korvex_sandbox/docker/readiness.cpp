/*
 * Polls a starting container until its environment service completes a handshake. Each round of
 * wait_for_ready races one handshake_once against a fresh timer, then decides from the result, the
 * container's state and the deadline whether to stop or to pause and try again. readiness_attempt
 * makes the same handshake a single time, without a timer or any question to docker.
 */
#include "korvex_sandbox/docker/readiness.hpp"

#include <chrono>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

// The environment client and its errors, as the endpoint layer exposes them.
#include "korvex/env/remote_vector_env.hpp"
#include "korvex_sandbox/docker/container.hpp"

namespace korvex_sandbox::docker {
namespace {

using Clock = std::chrono::steady_clock;
using ClientError = korvex_grpc::error::Error;

// The address is taken by value because the coroutine frame must own it across suspensions.
asio::awaitable<tl::expected<void, ClientError>> handshake_once(std::string address) {
  auto client = co_await korvex_grpc::env::EnvClient::connect_with_token(std::move(address), std::string());
  if (!client) co_return tl::unexpected(std::move(client).error());
  auto handshake = co_await client->handshake();
  if (!handshake) co_return tl::unexpected(std::move(handshake).error());
  co_return tl::expected<void, ClientError>();
}

// Only this kind of protocol error ends the wait early; other client errors are retried, since a
// service still starting can cause them.
bool is_refused_handshake(const ClientError& e) {
  const auto* p = e.get_if<korvex_grpc::error::ProtocolError>();
  return p != nullptr && p->kind == korvex_grpc::error::ProtocolError::Kind::HandshakeFailed;
}

Clock::duration to_clock(korvex_base::Duration d) { return std::chrono::duration_cast<Clock::duration>(d.to_chrono()); }

asio::awaitable<void> pause(korvex_base::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, to_clock(d));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<tl::expected<void, StepError>> readiness_attempt(std::string address) {
  auto r = co_await handshake_once(std::move(address));
  if (!r) co_return tl::unexpected(StepError::msg(korvex_grpc::error::to_string(r.error())));
  co_return tl::expected<void, StepError>();
}

asio::awaitable<tl::expected<void, StepError>> wait_for_ready(std::string address, std::string container_id,
                                                              ReadinessBounds bounds) {
  using namespace asio::experimental::awaitable_operators;
  // None: a deadline beyond the clock's range never passes.
  const auto deadline = korvex_base::deadline_after(bounds.deadline);
  // An absent deadline makes this false on each call, so the loop then ends only by success, a
  // stopped container or a refused handshake.
  auto past_deadline = [&] { return deadline && Clock::now() >= *deadline; };
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, to_clock(bounds.attempt));
    // Whichever ends first cancels the other; a cancelled attempt drops its
    // client and channel.
    auto outcome = co_await (handshake_once(address) || timer.async_wait(asio::use_awaitable));
    // Index 0 means the handshake finished first, whether it succeeded or returned an error; index
    // 1 means the timer did.
    if (outcome.index() == 0) {
      auto& r = std::get<0>(outcome);
      if (r) co_return tl::expected<void, StepError>();
      // Checked before the client's error, because a stopped container explains the failure better
      // than a lost connection.
      if (auto summary = container_terminated(container_id))
        co_return tl::unexpected(StepError::msg(fmt::format("sandbox container exited before ready ({})", *summary)));
      if (is_refused_handshake(r.error()) || past_deadline())
        co_return tl::unexpected(StepError::msg(korvex_grpc::error::to_string(r.error())));
    } else {
      // The deadline is looked at only after an attempt, so the wait can overrun it. With the
      // defaults and each attempt timing out, rounds end at about 2, 4.3 and so on to 29.6
      // seconds, and the one at 31.9 gives up, not counting the time docker takes.
      if (past_deadline())
        co_return tl::unexpected(StepError::msg(
            fmt::format("sandbox container did not respond within {} seconds", bounds.deadline.secs())));
      if (auto summary = container_terminated(container_id))
        co_return tl::unexpected(StepError::msg(fmt::format("sandbox container exited before ready ({})", *summary)));
    }
    // Failures such as a refused connection return at once, and without this pause the loop would
    // spin.
    co_await pause(bounds.pause);
  }
}

}  // namespace korvex_sandbox::docker
