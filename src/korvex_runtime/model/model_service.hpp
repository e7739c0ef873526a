// The model service's request side: what the gRPC Join stream machinery
// calls for each request, answered by the request handling over the server's
// shared handler, route setup and route-config map.
#pragma once

#include <memory>

#include "korvex_grpc/model/request_handler.hpp"
#include "korvex_runtime/model/request_handling.hpp"

namespace korvex_runtime::model {

class ModelServiceRequests final : public korvex_grpc::model::ModelRequestHandler {
 public:
  explicit ModelServiceRequests(ModelServiceState state) : state_(std::move(state)) {}

  asio::awaitable<::korvex::model::v1::JoinResponse> handle(::korvex::model::v1::JoinRequest request,
                                                            std::chrono::steady_clock::time_point arrival,
                                                            std::uint32_t in_flight, std::uint64_t stream) override {
    co_return co_await handle_model_request(std::move(request), state_, arrival, in_flight, stream);
  }

  // A stream that ended without its close (a client dropped or gone) does
  // not leave its routes behind.
  asio::awaitable<void> stream_ended(std::uint64_t stream) override {
    co_await release_stream_routes(state_, stream);
  }

  const ModelServiceState& state() const { return state_; }

 private:
  ModelServiceState state_;
};

}  // namespace korvex_runtime::model
