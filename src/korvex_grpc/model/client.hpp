// The model service client: one HTTP/2 channel to one served model, the
// handshake that records what the model offers, and the route requests
// (resolve, predict, reset and release adapter) that travel on the one Join
// stream opened at the handshake, matched to their answers by request id.
//
//   auto client = co_await ModelClient::connect("tcp://127.0.0.1:50051", "");
//   co_await client->handshake();
//   auto reply = co_await client->predict(request);
//
// Operations have no time limit of their own: a caller bounds one with its
// own timer or abandons it at any wait; the client stays usable.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <tl/expected.hpp>

#include "korvex/model/v1/model.grpc.pb.h"
#include "korvex/model/v1/model.pb.h"
#include "korvex_grpc/env/client_channel.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_grpc/model/client_join.hpp"
#include "korvex_proto/negotiation.hpp"

namespace korvex_grpc::model {

template <typename T>
using Result = tl::expected<T, error::Error>;

class ModelClient {
 public:
  // Normalises the TCP address (a Unix socket is refused), builds the
  // channel and waits until its connection is established (at most 10 s).
  // The token (empty: none) goes with every call.
  static asio::awaitable<Result<ModelClient>> connect(std::string address, std::string token);
  // The same for a caller with a deadline of its own that waits for a model
  // still starting: a refused attempt is tried again after a short pause,
  // and a peer that takes the connection is waited for, until the
  // connection is established or the caller stops awaiting. Every failed
  // attempt is recorded in `attempts`. An address refused by the checks,
  // or one no attempt could use, fails at once.
  static asio::awaitable<Result<ModelClient>> connect_patiently(std::string address, std::string token,
                                                                env::client::ConnectAttempts& attempts);

  ModelClient(ModelClient&&) noexcept = default;
  ModelClient& operator=(ModelClient&&) noexcept = default;
  ModelClient(const ModelClient&) = delete;
  ModelClient& operator=(const ModelClient&) = delete;
  ~ModelClient() = default;

  // The Handshake call; records the model's editions and capabilities, opens
  // the Join stream and marks the client ready. Refused once ready.
  asio::awaitable<Result<void>> handshake();
  // Opens the Join call with its response pump; a previous stream's sender is
  // replaced.
  Result<void> setup_join_stream();

  // Fills the call's metadata with the token, refusing a token metadata
  // cannot carry (nothing is sent then).
  Result<void> authorized_request(grpc::ClientContext& context) const;

  // "model-grpc-req-{n}", n counting from 1.
  std::string next_request_id();

  // One exchange: registers the request's id, queues the request and waits
  // for the answer with the same id. The answer's kind is not examined.
  asio::awaitable<Result<korvex::model::v1::JoinResponse>> send_on_stream(korvex::model::v1::JoinRequest request);

  asio::awaitable<Result<korvex::model::v1::ResolveAdapterResponse>> resolve_adapter(
      korvex::model::v1::ResolveAdapterRequest request);
  asio::awaitable<Result<korvex::model::v1::PredictResponse>> predict(korvex::model::v1::PredictRequest request);
  asio::awaitable<Result<korvex::model::v1::ResetAdapterResponse>> reset_adapter(
      korvex::model::v1::ResetAdapterRequest request);
  asio::awaitable<Result<korvex::model::v1::ReleaseAdapterResponse>> release_adapter(
      korvex::model::v1::ReleaseAdapterRequest request);

  korvex_proto::SessionOffer model_session_offer() const { return {offered_editions_}; }
  const std::vector<std::string>& offered_editions() const { return offered_editions_; }
  const std::map<std::string, std::string>& peer_capabilities() const { return peer_capabilities_; }
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  bool is_ready() const { return ready_; }
  // Requests awaiting their answer on the current stream.
  std::size_t pending_requests() const { return pending_->size(); }
  const std::shared_ptr<PendingMap>& pending() const { return pending_; }

 private:
  ModelClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token);

  template <typename Response>
  asio::awaitable<Result<Response>> route_operation(korvex::model::v1::JoinRequest request);

  std::shared_ptr<grpc::Channel> channel_;
  std::string address_;
  std::string token_;
  std::shared_ptr<RequestSender> sender_;
  std::shared_ptr<PendingMap> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter_;
  std::map<std::string, std::string> peer_capabilities_;
  std::vector<std::string> offered_editions_;
  bool ready_ = false;
};

// The context's own id when it has a non-empty one, else a minted one.
std::string route_request_id(const korvex::model::v1::AdapterContext* context, ModelClient& client);

// env_id, then request_id must be non-empty. Protocol(DecodeError) otherwise.
Result<void> validate_route(const korvex::model::v1::AdapterContext& context);
// The context and its ids, then at least one episode, each with a non-empty
// id seen only once. Protocol(DecodeError) otherwise.
Result<void> validate_predict_route(const korvex::model::v1::PredictRequest& request);

// Always Model: message and recoverable flag copied, empty debug info absent,
// codes without a variant read as Unspecified.
error::Error model_error_to_grpc_error(const korvex::model::v1::ModelError& error);

}  // namespace korvex_grpc::model
