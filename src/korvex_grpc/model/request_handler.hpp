// What the model service's Join stream asks of the layer above: the answer to
// one request, built after the request's route gate and permit. Every failure
// of a request is carried inside its reply; the answer never fails as a whole.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "korvex/model/v1/model.pb.h"

namespace korvex_grpc::model {

class ModelRequestHandler {
 public:
  virtual ~ModelRequestHandler() = default;

  // `arrival` is when the request was read off the stream; `in_flight` the
  // stream's requests holding a permit at the start, this one included;
  // `stream` tells the server's Join streams apart (unique per server).
  // Called from several tasks at once (different routes and streams).
  virtual asio::awaitable<korvex::model::v1::JoinResponse> handle(korvex::model::v1::JoinRequest request,
                                                                  std::chrono::steady_clock::time_point arrival,
                                                                  std::uint32_t in_flight, std::uint64_t stream) = 0;

  // The Join stream `stream` is over, however it ended (its close, the
  // client's end of the stream, a lost connection, a message that did not
  // decode), and none of its requests is still running. What the stream set
  // up and did not release (its routes) is released here, as its close would
  // release it. Called once per stream.
  virtual asio::awaitable<void> stream_ended(std::uint64_t stream) { co_return; }
};

}  // namespace korvex_grpc::model
