// The environment client: one HTTP/2 channel to one environment endpoint,
// the handshake that checks its contract and settles the workflow edition,
// and the reset, step, render and close requests that travel on the one
// Join stream the client opens on first use, matched to their answers by
// request id.
//
//   auto client = co_await EnvClient::connect_with_token("tcp://127.0.0.1:50051", "");
//   auto hs = co_await client->handshake();
//   auto reply = co_await client->step(step_request);
//   co_await client->close();
//
// Operations have no time limit of their own: a caller bounds one with its
// own timer (`co_await (client.step(r) || timer.async_wait(use_awaitable))`)
// and may abandon it at any wait; the client stays usable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <tl/expected.hpp>

#include "korvex/core/v1/core.pb.h"
#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex/env/v1/env.pb.h"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/client_channel.hpp"
#include "korvex_grpc/env/client_join.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_proto/endpoint_phases.hpp"

namespace korvex_grpc::env::client {

template <typename T>
using Result = tl::expected<T, error::Error>;

// Moves only forward: Connected after connect, Ready after the handshake,
// Closed after a local close.
enum class ClientState : std::uint8_t { Connected = 0, Ready = 1, Closed = 2 };

// What a successful handshake learnt of the environment.
struct EnvHandshake {
  korvex::core::v1::EnvContract env_contract;  // as received, spaces present
  std::string workflow_edition;                // negotiated
  std::vector<std::string> offered_editions;   // the environment's, in its order
  std::map<std::string, std::string> capabilities;
  std::size_t num_envs = 1;  // the contract's, 0 read as 1

  std::vector<std::string> session_offer() const { return offered_editions; }
};

// The contract must carry a spec with both spaces; checked in that order.
// Fails with Protocol(HandshakeFailed).
Result<void> validate_env_contract(const korvex::core::v1::EnvContract& contract);

// Timings of the last answer an operation received.
struct LastPhases {
  std::optional<std::uint64_t> endpoint_total_ns;
  korvex_proto::EndpointPhases phases;

  friend bool operator==(const LastPhases&, const LastPhases&) = default;
};

// State the client shares with its Join stream machinery.
class Shared {
 public:
  explicit Shared(ClientState state = ClientState::Connected, std::optional<JoinStream> stream = std::nullopt)
      : slot_(std::move(stream)), state_(static_cast<std::uint8_t>(state)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::optional<JoinStream> stream() const;
  // Replaces the slot; the stream it held is released outside the lock.
  void set_stream(std::optional<JoinStream> stream);
  // Empties the slot only while it still holds the stream of that call.
  void clear_stream_of(const void* call_id);

  ClientState state() const;
  void set_state(ClientState state) { state_.store(static_cast<std::uint8_t>(state), std::memory_order_release); }
  void set_state_byte(std::uint8_t byte) { state_.store(byte, std::memory_order_release); }

  // "grpc-req-{n}", n counting from 1.
  std::string next_request_id();
  std::uint64_t requests_issued() const { return request_counter_.load(std::memory_order_relaxed); }

  korvex_base::async::AsyncMutex& open_lock() { return open_lock_; }

 private:
  mutable std::mutex slot_mu_;
  std::optional<JoinStream> slot_;
  korvex_base::async::AsyncMutex open_lock_;
  std::atomic<std::uint64_t> request_counter_{0};
  std::atomic<std::uint8_t> state_;
};

class EnvClient {
 public:
  // Parses the address ("unix://path", "tcp://host:port", "http://host:port"
  // or "host:port"), builds the channel and waits until its connection is
  // established (at most 10 s). The token (empty: none) goes with every call.
  static asio::awaitable<Result<EnvClient>> connect_with_token(std::string address, std::string token);
  // The same for a caller with a deadline of its own: a peer that takes the
  // connection is given `attempt_within` (not 10 s) to establish it, while
  // a refused connection (nothing listening) still fails at once.
  static asio::awaitable<Result<EnvClient>> connect_with_token(std::string address, std::string token,
                                                               std::chrono::milliseconds attempt_within);
  // The same for a caller with a deadline of its own that waits for an
  // endpoint still starting: a refused attempt (nothing listening, no socket
  // file yet) is tried again after a short pause, and a peer that takes the
  // connection is waited for, until the connection is established or the
  // caller stops awaiting. Every failed attempt is recorded in `attempts`,
  // which the caller reads once this has ended. An address the parser
  // refuses, or one no attempt could use (`unusable_target`), fails at once.
  static asio::awaitable<Result<EnvClient>> connect_patiently(std::string address, std::string token,
                                                              ConnectAttempts& attempts);

  EnvClient(EnvClient&&) noexcept = default;
  EnvClient& operator=(EnvClient&&) noexcept = default;
  EnvClient(const EnvClient&) = delete;
  EnvClient& operator=(const EnvClient&) = delete;
  ~EnvClient() = default;

  // Only while Connected; leaves the client Ready. A failure changes nothing,
  // so the handshake may be retried. An endpoint that took the connection
  // but sends no answer within the connect timeout (10 s) fails as a
  // connection never established (Transport(ConnectFailed)).
  asio::awaitable<Result<EnvHandshake>> handshake();
  // The same with another bound on the answer; none leaves the wait to the
  // caller's own deadline, which then is the only one.
  asio::awaitable<Result<EnvHandshake>> handshake(std::optional<std::chrono::milliseconds> answer_within);

  // Fills the call's metadata with the token, refusing a token metadata
  // cannot carry (nothing is sent then).
  Result<void> authorize(grpc::ClientContext& context) const;

  // Each sends one request on the Join stream (opened on first use) and
  // returns the matching answer; an EnvError answer is Environment, another
  // kind Protocol(UnexpectedMessage).
  asio::awaitable<Result<korvex::env::v1::StepResponse>> step(korvex::env::v1::StepRequest request);
  asio::awaitable<Result<korvex::env::v1::ResetResponse>> reset(korvex::env::v1::ResetRequest request);
  asio::awaitable<Result<korvex::env::v1::RenderResponse>> render(korvex::env::v1::RenderRequest request);
  // Sends a close request ("client close") on an open stream, then closes the
  // client locally whatever the answer; with no stream open it closes locally
  // and sends nothing. A failed exchange leaves the client as it was.
  asio::awaitable<Result<korvex::env::v1::CloseEnvsResponse>> close();
  // The unary Shutdown call (no Join stream needed); an accepted shutdown
  // closes the client locally. Returns the reply's base.
  asio::awaitable<Result<korvex::core::v1::ShutdownResponse>> shutdown(std::string reason);

  // Opens the Join stream unless one was opened already (open or ended).
  asio::awaitable<Result<void>> ensure_join_stream();
  // One exchange: registers the request's id, queues the request and waits
  // for its answer. The answer's kind is not examined.
  asio::awaitable<Result<korvex::env::v1::JoinResponse>> send_on_stream(korvex::env::v1::JoinRequest request);

  ClientState state() const { return shared_->state(); }
  Result<void> ensure_ready() const;
  std::string next_request_id() { return shared_->next_request_id(); }
  // Empties the stream slot and marks the client Closed; sends nothing.
  // Requests already waiting keep their stream until they end.
  void close_local();
  void detach() { close_local(); }

  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  const LastPhases& last_phases() const { return last_phases_; }
  void clear_last_phases() { last_phases_ = {}; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  EnvClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token);
  static asio::awaitable<Result<EnvClient>> connect_channel(std::string address, std::string token,
                                                            std::chrono::milliseconds wait);

  // The parent spans travel as values: a span guard cannot stay entered
  // across a suspension.
  template <typename Response>
  asio::awaitable<Result<Response>> operation(korvex::env::v1::JoinRequest request, korvex_base::log::Span parent);
  asio::awaitable<Result<korvex::env::v1::JoinResponse>> exchange(korvex::env::v1::JoinRequest request,
                                                                  korvex_base::log::Span parent);
  void record_phases(const korvex::env::v1::JoinResponse& response);

  std::shared_ptr<grpc::Channel> channel_;
  std::string address_;
  std::string token_;
  std::shared_ptr<Shared> shared_;
  LastPhases last_phases_;
};

// The answer's kind as the unexpected-message error shows it: "None", or
// "Some(Step(StepResponse { ... }))" with the message's debug text (long
// texts cut).
std::string response_kind_detail(const korvex::env::v1::JoinResponse& response);

}  // namespace korvex_grpc::env::client

namespace korvex_grpc::env {
using client::ClientState;
using client::EnvClient;
using client::EnvHandshake;
}  // namespace korvex_grpc::env
