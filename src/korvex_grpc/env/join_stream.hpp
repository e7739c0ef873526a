// The server end of one Join call on gRPC's asynchronous API: the call's
// operations complete on the server's completion queue, whose own poller
// thread runs the reactions below; the Join session sees this handle instead.
// (The callback API costs a round trip several tens of microseconds more on
// this gRPC version, in its own thread hand-offs.) The reactor reads ahead
// of the session, stamping each request with its arrival, but only while
// fewer than 64 requests are in hand (read and not yet answered) and fewer
// than 64 replies wait to be delivered, so a client that sends without
// reading leaves the rest in the transport. Replies are written one at a
// time, since gRPC allows one write in flight. The reactor sees the raw
// bytes, so a message that is not a JoinRequest is told apart from the end of
// the stream. No reaction waits on anything here: each takes a short lock,
// hands its outcome to a waiting task and returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_stream.h>

#include "korvex/env/v1/env.pb.h"
#include "korvex_grpc/server/join_call.hpp"

namespace korvex_grpc::env {

class JoinStream {
 public:
  static constexpr std::size_t kResponseCapacity = server::kJoinReplyCapacity;
  // Requests read and not yet answered.
  static constexpr std::size_t kWorkCapacity = 64;

  struct State;
  struct ReadResult;

  // Refuses an arriving Join call, or starts its session with the stream.
  using Admission = server::JoinAdmission<JoinStream>;
  using RequestCall = server::JoinRequestCall;

  // Asks for Join calls one after another, until the server shuts down.
  // `calls` counts each call for as long as its gRPC objects live.
  static void accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                     std::shared_ptr<server::LiveCalls> calls);

  // One request in hand: reading may go on past it once this is dropped
  // (after its reply was queued, or when it is not going to run).
  class Work {
   public:
    Work() = default;
    explicit Work(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Work(Work&&) noexcept = default;
    Work& operator=(Work&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Work() { release(); }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  struct ReadResult {
    enum class Kind { Request, End, Error, Undecodable };
    Kind kind = Kind::End;
    korvex::env::v1::JoinRequest request;          // Kind::Request
    std::chrono::steady_clock::time_point arrived;  // Kind::Request
    Work work;                                      // Kind::Request
    std::string error;  // Kind::Error: what ended the stream; Kind::Undecodable: why
  };

  // The next request in arrival order; End when the client closed its side;
  // Undecodable when the next message is not a JoinRequest (nothing after it
  // is read); Error when the call was cancelled, the connection failed, or
  // the server is shutting down, and then requests read ahead are dropped
  // unrun. One read at a time.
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
  // The client can no longer receive replies: work not yet started is moot.
  bool call_ended() const;
  // Completes once call_ended() holds. gRPC tells the call's end as it
  // comes (the call's done notice, a failed write), so nothing looks in
  // between.
  asio::awaitable<void> ended();
  // The client sends nothing more: it ended its side, cancelled the call,
  // or the connection was lost.
  bool client_done() const;

  explicit JoinStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvex_grpc::env
