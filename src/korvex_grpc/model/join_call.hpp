// The server end of one model Join call on gRPC's asynchronous API: the
// call's operations complete on the server's completion queue, whose poller
// thread runs the reactions below; the stream's reader and request tasks see
// this handle. One read and one write are outstanding at most; a read is
// started only when the reader asks for the next request and fewer than 64
// replies wait to be delivered, so a client that stops reading stops being
// read. The call is served on raw bytes, so a message that is not a
// JoinRequest is told apart from the client's end of the stream. No reaction
// waits on anything: each takes a short lock, hands its outcome on and returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_stream.h>

#include "korvex/model/v1/model.pb.h"
#include "korvex_grpc/server/join_call.hpp"
#include "korvex_grpc/server/live_calls.hpp"

namespace korvex_grpc::model {

class JoinCall {
 public:
  static constexpr std::size_t kReplyCapacity = server::kJoinReplyCapacity;
  using Clock = std::chrono::steady_clock;
  using RawStream = server::RawJoinStream;

  struct State;
  struct ReadResult;

  using LiveCalls = server::LiveCalls;
  using RequestCall = server::JoinRequestCall;
  // Refuses an arriving call, or starts its tasks on it.
  using Admission = server::JoinAdmission<JoinCall>;

  // Asks for Join calls one after another, until the server shuts down.
  static void accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                     std::shared_ptr<LiveCalls> calls);

  struct ReadResult {
    enum class Kind { Request, End, Error, Undecodable };
    Kind kind = Kind::End;
    korvex::model::v1::JoinRequest request;  // Kind::Request
    Clock::time_point arrived;               // Kind::Request: stamped right after decoding
    grpc::Status status;                     // Kind::Error: what ended the stream
    std::string why;                         // Kind::Undecodable: the decode error's text
  };

  // The next request. Waits first while 64 replies are undelivered. End once
  // the client has closed its side; Undecodable when the message is not a
  // JoinRequest (nothing after it is read); Error when the call is over. One
  // read at a time.
  asio::awaitable<ReadResult> read();

  // Queues a reply, waiting while 64 are undelivered. False, the reply
  // dropped, when the client can no longer receive it.
  asio::awaitable<bool> send(korvex::model::v1::JoinResponse response);

  // Ends the call with `status` once every queued reply has been written (at
  // once when they can no longer be). Only the first status counts.
  void finish(grpc::Status status);

  // The client can no longer receive replies (it cancelled, the connection
  // was lost, or a write failed): work not yet started is moot.
  bool call_ended() const;

  explicit JoinCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvex_grpc::model
