// The machinery under a client's end of a Join stream, whatever service it
// belongs to: the call on gRPC's asynchronous API with a completion queue of
// its own, the bounded request queue written one message at a time, and the
// polling of that queue by whoever waits (the blocking caller itself, or a
// pump thread of the call's own). What the answers mean is the client's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "korvex_base/async/wait_driver.hpp"
#include "korvex_grpc/fork_watch.hpp"
#include "korvex_grpc/spin_wait.hpp"
#include "korvex_grpc/wire/decode.hpp"

namespace korvex_grpc::client {

// Requests queued and not yet taken by the call before a sender waits.
inline constexpr std::size_t kRequestQueueCapacity = 32;

// What a Join call hands to the client it serves. Every method runs on the
// one thread polling the call at the time, never two at once.
class JoinEvents {
 public:
  virtual ~JoinEvents() = default;
  // An answer arrived. False when it is not one: the client has failed its
  // waiters, and the call is cancelled and taken to its end.
  virtual bool decode(grpc::ByteBuffer bytes) = 0;
  // Hands on the answer `decode` accepted last, once the next read is out.
  virtual void deliver() = 0;
  // The call's status is known; `accepted` when an answer arrived before.
  virtual void on_end(const grpc::Status& status, bool accepted, const grpc::ClientContext& context) = 0;
};

// JoinEvents for answers of one message type.
template <typename Response>
class AnswerDecoder : public JoinEvents {
 public:
  bool decode(grpc::ByteBuffer bytes) final {
    auto decoded = korvex_grpc::wire::decode_into(bytes, next_);
    if (decoded) [[likely]]
      return true;
    undecodable(bytes.Length(), decoded.error().message);
    return false;
  }
  void deliver() final { deliver(std::move(next_)); }

 protected:
  // A reply of `bytes` bytes could not be decoded, as the decode error `why`
  // tells.
  virtual void undecodable(std::size_t bytes, const std::string& why) = 0;
  virtual void deliver(Response response) = 0;

 private:
  Response next_;
};

// How a call names itself.
struct JoinCallNames {
  std::string method;          // "/package.Service/Join"
  std::string_view service;    // "env", "model": as log texts name it
  std::string_view log_target;
  std::string_view pump_thread;
  // The call's headers go out at once, so the server sees the stream before
  // its first request; otherwise they wait for that request and go out with
  // it, and starting the call takes no write of its own.
  bool announce_at_start = false;
};

// One Join call on gRPC's asynchronous API with a completion queue of its
// own. No gRPC thread runs anything of it: whoever waits polls the queue. A
// blocking caller (one thread, one request in flight) polls it itself, so its
// answer needs no thread hand-off; otherwise a pump thread of the call's own
// polls it while tasks that cannot poll wait, while several callers wait at
// once, and to take the call to its end once every sender has gone. One
// thread polls at a time. Replies are read as raw bytes, so a reply that does
// not decode is told apart from the server's end of the stream.
class JoinCall final : public korvex_base::async::WaitDriver, public std::enable_shared_from_this<JoinCall> {
 public:
  JoinCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> context, JoinCallNames names,
           std::unique_ptr<JoinEvents> events);
  ~JoinCall() override;

  // Starts the call with its first read outstanding; the call holds itself
  // until its queue is drained. Nothing is polled yet. Requests sent before
  // announced headers have gone out wait in the queue.
  void start();
  // The pump runs from the start: it takes in what arrives while nobody
  // waits.
  void start_pump();

  // Queues the request, waiting while the queue is full. False (the request
  // dropped) once the call can send no more.
  asio::awaitable<bool> send(grpc::ByteBuffer bytes);
  // The last sender has gone: the request stream ends once the queue is
  // written.
  void senders_gone();
  // Ends the call at once, whatever it still waits for: the server sees it
  // cancelled, and every waiter gets the cancelled status.
  void cancel();
  // Takes in what has already arrived (answers, the end), unless another
  // thread is doing so; returns at once.
  void refresh();

  void waiter_arrived(bool driver);
  void waiter_left(bool driver);

  bool drive_until(std::chrono::steady_clock::time_point until) override;
  void poll_ready() override { catch_up(); }
  void wake() override;

 private:
  struct WriteState;

  bool polled_within(std::chrono::steady_clock::duration span) const;
  bool drained() const;
  static bool pump_needed(const WriteState& s);
  void wake_pump();
  void pump();
  void catch_up();
  void kick(std::unique_lock<std::mutex>& lock);
  void handle(void* tag, bool ok);
  void on_read(bool ok);
  void read_ended();
  void on_write(bool ok);
  void on_finish();
  void settle(std::unique_lock<std::mutex>& lock);
  void on_drained();

  // Set once the senders have gone; declared first, so it ends after every
  // gRPC object below.
  std::optional<LetGoCall> let_go_;
  std::shared_ptr<grpc::Channel> channel_;  // kept for as long as the call lives
  std::unique_ptr<grpc::ClientContext> context_;
  JoinCallNames names_;
  std::unique_ptr<JoinEvents> events_;  // the polling thread's
  std::shared_ptr<WriteState> ws_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  grpc::ByteBuffer write_buf_;  // the write in flight; owned by gRPC meanwhile
  grpc::ByteBuffer read_buf_;   // the polling thread's
  grpc::Status status_;         // filled by Finish
  bool accepted_ = false;       // the polling thread's
  grpc::Alarm kick_alarm_;
  std::timed_mutex poll_mu_;  // held by the one thread polling the queue
  SpinWait spin_;             // a blocking caller's waits, under poll_mu_
  // When a caller last polled the queue, on the steady clock.
  std::atomic<std::chrono::steady_clock::rep> last_polled_{0};
  std::condition_variable pump_cv_;  // waits on ws_->mu
  std::shared_ptr<JoinCall> self_;
};

// A task waiting for answers on the stream, from before its request is
// queued until its answer (or the end) has reached it. On a thread that
// drives its own wait (korvex_base::async::DrivingScope) the task offers the
// stream as that thread's driver; any other task has the stream polled for
// it by the pump.
class AnswerWait {
 public:
  explicit AnswerWait(std::shared_ptr<JoinCall> call);
  AnswerWait(AnswerWait&&) noexcept = default;
  AnswerWait& operator=(AnswerWait&&) = delete;
  AnswerWait(const AnswerWait&) = delete;
  ~AnswerWait();

 private:
  std::shared_ptr<JoinCall> call_;
  bool driver_ = false;
  std::optional<korvex_base::async::DriverRegistration> registration_;
};

// The sending side of the request queue. The request stream ends (the server
// sees the client's end of the Join call) when the last holder lets go.
template <typename Request>
class RequestSender {
 public:
  static constexpr std::size_t kCapacity = kRequestQueueCapacity;

  explicit RequestSender(std::shared_ptr<JoinCall> call) : call_(std::move(call)) {}
  ~RequestSender() {
    if (call_) call_->senders_gone();
  }
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Queues the request, waiting while 32 queued requests have not been taken
  // by the call. False (the request dropped) once the call can send no more.
  asio::awaitable<bool> send(Request request) const {
    grpc::ByteBuffer bytes;
    bool own = false;
    if (!grpc::SerializationTraits<Request>::Serialize(request, &bytes, &own).ok()) co_return false;
    std::shared_ptr<JoinCall> call = call_;
    co_return co_await call->send(std::move(bytes));
  }

  AnswerWait wait_for_answer() const { return AnswerWait(call_); }

  // Takes in what the stream has already received (answers, its end), unless
  // another thread is doing so; returns at once.
  void refresh() const { call_->refresh(); }

  // Cancels the call: for a caller that has abandoned requests the server is
  // still working on, and will not wait for their answers nor for a close.
  void cancel() const { call_->cancel(); }

 private:
  std::shared_ptr<JoinCall> call_;
};

}  // namespace korvex_grpc::client
