// The server end of a Join call on gRPC's asynchronous API, as every service
// shares it: the call's objects and completion tags, arming the next call,
// the reply queue with its one write in flight, cancellation, Finish and the
// call's retirement. How requests are read (ahead, or one when asked) is the
// service's own, in a state derived from JoinCallState.
//
// No reaction waits on anything: each takes the state's short lock, hands
// its outcome to a waiting task and returns. gRPC forbids starting a read or
// write once Finish has been called, and the call's objects are gone once it
// is retired: `starting` counts operations decided under the lock but
// started outside it, and Finish and the retirement wait until it is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/async_stream.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/server/completion_queue.hpp"
#include "korvex_grpc/server/live_calls.hpp"

namespace korvex_grpc::server {

// Join is served on raw bytes, so a message that is not a JoinRequest is told
// apart from the client's end of the stream.
using RawJoinStream = grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
using JoinLock = std::unique_lock<std::mutex>;

// Asks the service for the next Join call on its completion queue (the raw
// Join method's request, with `tag` as the arrival's tag).
using JoinRequestCall = std::function<void(grpc::ServerContext* context, RawJoinStream* stream, void* tag)>;

// How an arriving call is decided, on the poller thread (never waits): the
// status that refuses it, or none once its tasks have been started on `call`.
template <typename Handle>
using JoinAdmission =
    std::function<std::optional<grpc::Status>(const grpc::ServerContextBase& context, std::shared_ptr<Handle> call)>;

// Replies queued and not yet delivered, at the most.
inline constexpr std::size_t kJoinReplyCapacity = 64;

template <typename ReadResult>
struct JoinCallOps;

// Everything here is guarded by `mu` (inherited with the wait list of the
// tasks waiting for room in the reply queue). `ReadResult` is what a read of
// the service's stream hands its reader.
template <typename ReadResult>
struct JoinCallState : korvex_base::async::detail::WaitState {
  using Ops = JoinCallOps<ReadResult>;

  Ops* ops = nullptr;  // none before admission and once retired
  int starting = 0;
  bool done_tag_seen = false;   // gRPC is done with the call
  bool call_cancelled = false;  // as the done tag told
  bool cancelled = false;       // the client went away
  bool broken = false;          // replies can no longer be delivered
  bool retired = false;

  bool finish_wanted = false;
  bool finish_sent = false;
  bool finish_in_flight = false;
  grpc::Status finish_status;

  grpc::ByteBuffer read_buf;  // gRPC's while read_in_flight
  bool read_in_flight = false;
  std::optional<korvex_base::async::OneshotSender<ReadResult>> read_waiter;

  // The front is the reply being written while write_in_flight.
  std::deque<grpc::ByteBuffer> queue;
  bool write_in_flight = false;

  virtual ~JoinCallState() = default;

  // What the service's reading adds. The reactions run on the poller thread.
  virtual void on_read(bool ok) = 0;
  // The event asked for by JoinCallOps::recheck_read_end.
  virtual void on_read_end() {}
  // A write completed and the call goes on without another: called with the
  // lock held, returns with it released.
  virtual void on_room(JoinLock& lock) { release(lock); }
  // The done tag told a cancellation (lock held). True: a read waiting now
  // ends at once, as when the call retires.
  virtual bool on_cancelled() { return false; }
  // The call retires (lock held).
  virtual void on_retire() {}
  // What a read still waiting when the call is over gets.
  virtual ReadResult gone_result() const = 0;
  // Replies are no longer taken (lock held).
  virtual bool replies_moot() const = 0;

  // Called with the lock held; returns with it released. Sends Finish once
  // nothing stands in its way, retires the call once gRPC is done with it and
  // nothing of it is outstanding, and wakes the waiting tasks.
  void release(JoinLock& lock) {
    Ops* finish_on = nullptr;
    grpc::Status status;
    if (finish_wanted && !finish_sent && starting == 0 && !write_in_flight && (queue.empty() || broken) &&
        ops != nullptr) {
      finish_sent = true;
      finish_in_flight = true;
      queue.clear();
      finish_on = ops;
      status = finish_status;
    }
    std::optional<korvex_base::async::OneshotSender<ReadResult>> waiter;
    std::shared_ptr<Ops> retired_ops;
    if (ops != nullptr && done_tag_seen && !read_in_flight && !write_in_flight && !finish_in_flight && starting == 0) {
      retired_ops = std::move(ops->self);
      ops = nullptr;
      retired = true;
      queue.clear();
      on_retire();
      waiter = std::exchange(read_waiter, std::nullopt);
    }
    complete_all(lock);
    // The finish tag keeps the call alive until it is delivered.
    if (finish_on != nullptr) finish_on->rw.Finish(status, &finish_on->finish_tag);
    if (waiter) (void)waiter->send(gone_result());
  }

  // Called with the lock held and no read in flight; returns with it held,
  // the read started.
  void start_read(JoinLock& lock) {
    read_in_flight = true;
    ++starting;
    Ops* on = ops;
    lock.unlock();
    on->rw.Read(&read_buf, &on->read_tag);
    lock.lock();
    --starting;
  }

  // Called with the lock held, a reply queued and none in flight; returns
  // with the lock released.
  void start_write(JoinLock& lock) {
    write_in_flight = true;
    ++starting;
    Ops* on = ops;
    const grpc::ByteBuffer* message = &queue.front();  // a deque keeps it in place while others are appended
    lock.unlock();
    on->rw.Write(*message, &on->write_tag);
    lock.lock();
    --starting;
    release(lock);
  }

  void on_write(bool ok) {
    JoinLock lock(mu);
    queue.pop_front();
    write_in_flight = false;
    if (!ok) {
      broken = true;
      queue.clear();
    }
    if (!broken && !queue.empty() && !finish_sent && ops != nullptr && !done_tag_seen) {
      start_write(lock);
    } else {
      on_room(lock);
    }
  }

  void on_finish() {
    JoinLock lock(mu);
    finish_in_flight = false;
    release(lock);
  }

  void on_done(bool is_cancelled) {
    std::optional<korvex_base::async::OneshotSender<ReadResult>> waiter;
    JoinLock lock(mu);
    done_tag_seen = true;
    call_cancelled = is_cancelled;
    if (call_cancelled) {
      cancelled = true;
      broken = true;
      // gRPC still holds the reply being written until its tag comes back.
      if (write_in_flight) {
        queue.erase(queue.begin() + 1, queue.end());
      } else {
        queue.clear();
      }
      if (on_cancelled()) waiter = std::exchange(read_waiter, std::nullopt);
    }
    // A call gRPC is done with takes no Finish any more.
    finish_sent = true;
    release(lock);
    if (waiter) (void)waiter->send(gone_result());
  }

  // Ends the call with `status` once every queued reply has been written (at
  // once when they can no longer be). Only the first status counts.
  void finish(grpc::Status status) {
    JoinLock lock(mu);
    if (!finish_wanted) {
      finish_wanted = true;
      finish_status = std::move(status);
    }
    release(lock);
  }

  bool call_ended() {
    std::lock_guard lock(mu);
    return cancelled || broken || retired;
  }
};

// Queues a reply on `state`'s call, waiting while the queue is full. False,
// the reply dropped, when it cannot be encoded or the call takes no more.
template <typename State, typename Message>
asio::awaitable<bool> send_join_reply(std::shared_ptr<State> state, Message message) {
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<Message>::Serialize(message, &bytes, &own).ok()) co_return false;
  for (;;) {
    {
      JoinLock lock(state->mu);
      if (state->replies_moot()) co_return false;
      if (state->queue.size() < kJoinReplyCapacity) {
        state->queue.push_back(std::move(bytes));
        if (!state->write_in_flight) state->start_write(lock);
        co_return true;
      }
    }
    co_await korvex_base::async::detail::async_wait_on(
        state, [](State& s) { return s.queue.size() < kJoinReplyCapacity || s.replies_moot(); }, asio::use_awaitable);
  }
}

// One call's gRPC objects and its completion tags. It keeps itself alive
// until gRPC has delivered every tag it was given, then retires.
template <typename ReadResult>
struct JoinCallOps {
  using State = JoinCallState<ReadResult>;
  enum class Event : std::uint8_t { Read, ReadEnd, Write, Finish, Done };
  struct OpTag final : CompletionTag {
    OpTag(JoinCallOps* o, Event e) : ops(o), event(e) {}
    void proceed(bool ok) override { ops->on_event(event, ok); }
    JoinCallOps* ops;
    Event event;
  };

  JoinCallOps(std::shared_ptr<State> s, grpc::CompletionQueue& queue, const std::shared_ptr<LiveCalls>& calls)
      : cq(&queue), state(std::move(s)) {
    if (calls) counted.emplace(calls);
  }

  grpc::ServerContext context;
  RawJoinStream rw{&context};
  OpTag read_tag{this, Event::Read};
  OpTag write_tag{this, Event::Write};
  OpTag finish_tag{this, Event::Finish};
  OpTag done_tag{this, Event::Done};
  OpTag read_end_tag{this, Event::ReadEnd};
  grpc::CompletionQueue* cq;
  std::optional<grpc::Alarm> read_end_alarm;
  std::optional<LiveCalls::Counted> counted;
  std::shared_ptr<State> state;
  std::shared_ptr<JoinCallOps> self;  // until retired

  // Has the state's on_read_end run once the events already queued have run.
  void recheck_read_end() {
    if (!read_end_alarm) read_end_alarm.emplace();
    read_end_alarm->Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), &read_end_tag);
  }

  void on_event(Event event, bool ok) {
    // The state outlives the call's retirement within this reaction.
    std::shared_ptr<State> keep = state;
    switch (event) {
      case Event::Read: keep->on_read(ok); break;
      case Event::ReadEnd: keep->on_read_end(); break;
      case Event::Write: keep->on_write(ok); break;
      case Event::Finish: keep->on_finish(); break;
      case Event::Done: keep->on_done(context.IsCancelled()); break;
    }
  }
};

// Asks for one Join call after another, until the server shuts down, and
// hands each arrival to the service as a `Handle` over its `Handle::State`.
template <typename Handle>
class JoinAcceptor final : public CompletionTag {
 public:
  using State = typename Handle::State;
  using ReadResult = typename Handle::ReadResult;
  using Ops = JoinCallOps<ReadResult>;
  using RequestCall = JoinRequestCall;
  using Admission = JoinAdmission<Handle>;

  // `calls`, when given, counts each call for as long as its objects live.
  static void start(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                    std::shared_ptr<LiveCalls> calls) {
    (new JoinAcceptor(std::move(request), cq, std::move(admission), std::move(calls)))->arm();
  }

  void proceed(bool ok) override {
    std::shared_ptr<Ops> arrived = std::move(call_);
    std::shared_ptr<State> state = std::move(state_);
    if (!ok) {
      // The server is shutting down: the call never started, and no tag of
      // it will come back.
      arrived->self.reset();
      delete this;
      return;
    }
    arm();
    {
      JoinLock lock(state->mu);
      state->ops = arrived.get();
    }
    if (auto refusal = (*admission_)(arrived->context, std::make_shared<Handle>(state))) {
      JoinLock lock(state->mu);
      state->finish_wanted = true;
      state->finish_status = std::move(*refusal);
      state->release(lock);
    }
  }

 private:
  JoinAcceptor(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
               std::shared_ptr<LiveCalls> calls)
      : request_(std::move(request)), cq_(cq), admission_(std::move(admission)), calls_(std::move(calls)) {}

  void arm() {
    state_ = std::make_shared<State>();
    call_ = std::make_shared<Ops>(state_, cq_, calls_);
    call_->self = call_;
    call_->context.AsyncNotifyWhenDone(&call_->done_tag);
    request_(&call_->context, &call_->rw, this);
  }

  RequestCall request_;
  grpc::CompletionQueue& cq_;
  std::shared_ptr<const Admission> admission_;
  std::shared_ptr<LiveCalls> calls_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Ops> call_;
};

}  // namespace korvex_grpc::server
