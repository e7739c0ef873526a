// The server end of one Join call on the gRPC callback API. gRPC drives a
// reactor; the Join session sees this handle instead: it reads requests one
// at a time (the next read starts only when the session asks, so unread
// requests wait in the transport) and queues replies, at most 64 undelivered,
// that the reactor writes one at a time, since gRPC allows one write in flight.
// No gRPC callback waits on anything here: each takes a short lock, hands its
// outcome to a waiting task and returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include "korvex/env/v1/env.pb.h"

namespace korvex_grpc::env {

class JoinStream {
 public:
  static constexpr std::size_t kResponseCapacity = 64;

  using Reactor = grpc::ServerBidiReactor<korvex::env::v1::JoinRequest, korvex::env::v1::JoinResponse>;

  struct ReadResult {
    enum class Kind { Request, End, Error };
    Kind kind = Kind::End;
    korvex::env::v1::JoinRequest request;  // Kind::Request
    std::string error;                     // Kind::Error: what ended the stream
  };

  // The reactor to return from the Join method (gRPC owns it until its
  // OnDone) and the session's handle on the same call.
  static std::pair<Reactor*, std::shared_ptr<JoinStream>> open(grpc::CallbackServerContext* context);

  // A reactor that ends the call at once with `status` (a refused Join).
  static Reactor* refuse(grpc::Status status);

  // The next request; End when the client closed its side; Error when the
  // call was cancelled, the connection failed, or the server is shutting down.
  // One read at a time.
  asio::awaitable<ReadResult> read();

  // Queues a reply, waiting while 64 are undelivered. False, the reply
  // dropped, when the client can no longer receive it.
  asio::awaitable<bool> send(korvex::env::v1::JoinResponse response);

  // Ends the call with `status` once every queued reply has been written (at
  // once when they can no longer be). Only the first status counts.
  void finish(grpc::Status status);

  // The server is stopping: a pending or later read reports an error, so the
  // session ends in order and then finishes the call.
  void shut_down();

  bool is_shutting_down() const;
  // gRPC is done with the call (after finish, or after the client went away).
  bool is_done() const;

  struct State;
  explicit JoinStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvex_grpc::env
