#include "korvex_grpc/model/join_call.hpp"

#include <deque>
#include <utility>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::model {

namespace pb = korvex::model::v1;
using korvex_base::async::OneshotSender;
using Lock = std::unique_lock<std::mutex>;
using ReadResult = JoinCall::ReadResult;

namespace {
struct CallOps;
}

// Everything is guarded by `mu` (inherited with the wait list of the tasks
// waiting for room in the reply queue). gRPC forbids starting an operation
// once Finish has been called, and the call's objects are gone once it is
// retired; `starting` counts operations decided under the lock but started
// outside it, and Finish and the retirement wait until it is back to zero.
struct JoinCall::State : korvex_base::async::detail::WaitState {
  CallOps* ops = nullptr;  // none before admission and once retired
  int starting = 0;
  bool done_tag_seen = false;
  bool cancelled = false;  // the client went away
  bool broken = false;     // replies can no longer be delivered
  bool retired = false;

  bool finish_wanted = false;
  bool finish_sent = false;
  bool finish_in_flight = false;
  grpc::Status finish_status;

  grpc::ByteBuffer read_buf;  // gRPC's while read_in_flight
  bool read_in_flight = false;
  bool read_over = false;  // End or a decode failure: no further read
  std::optional<OneshotSender<ReadResult>> read_waiter;

  // The front is the reply being written while write_in_flight.
  std::deque<grpc::ByteBuffer> queue;
  bool write_in_flight = false;
};

namespace {

using State = JoinCall::State;

grpc::Status gone_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "the client cancelled the call or the connection was lost");
}

ReadResult error_result(grpc::Status status) {
  ReadResult r;
  r.kind = ReadResult::Kind::Error;
  r.status = std::move(status);
  return r;
}

bool call_over(const State& s) { return s.cancelled || s.broken || s.retired || s.done_tag_seen; }

struct CallOps {
  enum class Event : std::uint8_t { Read, Write, Finish, Done };
  struct OpTag final : server::CompletionTag {
    OpTag(CallOps* o, Event e) : ops(o), event(e) {}
    void proceed(bool ok) override { ops->on_event(event, ok); }
    CallOps* ops;
    Event event;
  };

  explicit CallOps(const std::shared_ptr<server::LiveCalls>& c) : counted(c) {}

  grpc::ServerContext context;
  JoinCall::RawStream rw{&context};
  OpTag read_tag{this, Event::Read};
  OpTag write_tag{this, Event::Write};
  OpTag finish_tag{this, Event::Finish};
  OpTag done_tag{this, Event::Done};
  server::LiveCalls::Counted counted;
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<CallOps> self;  // until retired

  void on_event(Event event, bool ok);
};

// Called with the lock held; returns with it released. Sends Finish once
// nothing stands in its way, retires the call once gRPC is done with it and
// nothing of it is outstanding, and wakes the waiting tasks.
void release(State& s, Lock& lock) {
  CallOps* finish_on = nullptr;
  grpc::Status status;
  if (s.finish_wanted && !s.finish_sent && s.ops != nullptr && s.starting == 0 && !s.write_in_flight &&
      (s.queue.empty() || s.broken)) {
    s.finish_sent = true;
    s.finish_in_flight = true;
    s.queue.clear();
    finish_on = s.ops;
    status = s.finish_status;
  }
  std::shared_ptr<CallOps> retired;
  std::optional<OneshotSender<ReadResult>> waiter;
  if (s.ops != nullptr && s.done_tag_seen && !s.read_in_flight && !s.write_in_flight && !s.finish_in_flight &&
      s.starting == 0) {
    retired = std::move(s.ops->self);
    s.ops = nullptr;
    s.retired = true;
    s.queue.clear();
    waiter = std::exchange(s.read_waiter, std::nullopt);
  }
  s.complete_all(lock);
  if (finish_on != nullptr) finish_on->rw.Finish(status, &finish_on->finish_tag);
  if (waiter) (void)waiter->send(error_result(gone_status()));
}

// Called with the lock held, a reply queued and none in flight; returns with
// the lock released.
void start_write(State& s, Lock& lock) {
  s.write_in_flight = true;
  ++s.starting;
  CallOps* ops = s.ops;
  const grpc::ByteBuffer* message = &s.queue.front();  // a deque keeps it in place while others are appended
  lock.unlock();
  ops->rw.Write(*message, &ops->write_tag);
  lock.lock();
  --s.starting;
  release(s, lock);
}

void CallOps::on_event(Event event, bool ok) {
  // The state outlives the call's retirement within this reaction.
  std::shared_ptr<State> keep = state;
  State& s = *keep;
  switch (event) {
    case Event::Read: {
      std::optional<ReadResult> result;
      if (ok) {
        grpc::ByteBuffer bytes;
        {
          Lock lock(s.mu);
          bytes.Swap(&s.read_buf);
        }
        const std::size_t size = bytes.Length();
        ReadResult r;
        if (grpc::SerializationTraits<pb::JoinRequest>::Deserialize(&bytes, &r.request).ok()) {
          r.kind = ReadResult::Kind::Request;
          r.arrived = JoinCall::Clock::now();
        } else {
          r = error_result(grpc::Status(grpc::StatusCode::INTERNAL,
                                        fmt::format("failed to decode a Join message of {} bytes", size)));
        }
        result = std::move(r);
      }
      std::optional<OneshotSender<ReadResult>> waiter;
      {
        Lock lock(s.mu);
        s.read_in_flight = false;
        // A failed read: the client has finished sending, or the call is
        // over; the done tag tells the latter apart for the writers.
        if (!result) result = call_over(s) ? error_result(gone_status()) : ReadResult{};
        if (result->kind != ReadResult::Kind::Request) s.read_over = true;
        waiter = std::exchange(s.read_waiter, std::nullopt);
        release(s, lock);
      }
      if (waiter) (void)waiter->send(std::move(*result));
      break;
    }
    case Event::Write: {
      Lock lock(s.mu);
      s.queue.pop_front();
      s.write_in_flight = false;
      if (!ok) {
        s.broken = true;
        s.queue.clear();
      }
      if (!s.broken && !s.queue.empty() && !s.finish_sent && s.ops != nullptr && !s.done_tag_seen) {
        start_write(s, lock);
      } else {
        release(s, lock);
      }
      break;
    }
    case Event::Finish: {
      Lock lock(s.mu);
      s.finish_in_flight = false;
      release(s, lock);
      break;
    }
    case Event::Done: {
      Lock lock(s.mu);
      s.done_tag_seen = true;
      if (context.IsCancelled()) {
        s.cancelled = true;
        s.broken = true;
        // gRPC still holds the reply being written until its tag comes back.
        if (s.write_in_flight) {
          s.queue.erase(s.queue.begin() + 1, s.queue.end());
        } else {
          s.queue.clear();
        }
      }
      // A call gRPC is done with takes no Finish any more.
      s.finish_sent = true;
      release(s, lock);
      break;
    }
  }
}

class Acceptor final : public server::CompletionTag {
 public:
  Acceptor(JoinCall::RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const JoinCall::Admission> admission,
           std::shared_ptr<JoinCall::LiveCalls> calls)
      : request_(std::move(request)), cq_(cq), admission_(std::move(admission)), calls_(std::move(calls)) {}

  void arm() {
    call_ = std::make_shared<CallOps>(calls_);
    call_->self = call_;
    call_->context.AsyncNotifyWhenDone(&call_->done_tag);
    request_(&call_->context, &call_->rw, this);
  }

  void proceed(bool ok) override {
    std::shared_ptr<CallOps> arrived = std::move(call_);
    if (!ok) {
      // The server is shutting down: the call never started and none of its
      // tags will come back.
      arrived->self.reset();
      delete this;
      return;
    }
    arm();
    State& s = *arrived->state;
    {
      Lock lock(s.mu);
      s.ops = arrived.get();
    }
    if (auto refusal = (*admission_)(arrived->context, std::make_shared<JoinCall>(arrived->state))) {
      Lock lock(s.mu);
      s.finish_wanted = true;
      s.finish_status = std::move(*refusal);
      release(s, lock);
    }
  }

 private:
  JoinCall::RequestCall request_;
  grpc::CompletionQueue& cq_;
  std::shared_ptr<const JoinCall::Admission> admission_;
  std::shared_ptr<JoinCall::LiveCalls> calls_;
  std::shared_ptr<CallOps> call_;
};

}  // namespace

void JoinCall::accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                      std::shared_ptr<LiveCalls> calls) {
  (new Acceptor(std::move(request), cq, std::move(admission), std::move(calls)))->arm();
}

asio::awaitable<ReadResult> JoinCall::read() {
  auto s = state_;
  co_await korvex_base::async::detail::async_wait_on(
      s, [](State& st) { return st.queue.size() < kReplyCapacity || call_over(st); }, asio::use_awaitable);
  korvex_base::async::OneshotReceiver<ReadResult> receiver;
  {
    Lock lock(s->mu);
    if (call_over(*s) || s->ops == nullptr || s->finish_wanted) co_return error_result(gone_status());
    if (s->read_over) co_return ReadResult{};
    auto [tx, rx] = korvex_base::async::make_oneshot<ReadResult>();
    s->read_waiter = std::move(tx);
    receiver = std::move(rx);
    s->read_in_flight = true;
    ++s->starting;
    CallOps* ops = s->ops;
    lock.unlock();
    ops->rw.Read(&s->read_buf, &ops->read_tag);
    lock.lock();
    --s->starting;
    release(*s, lock);
  }
  auto result = co_await receiver.receive();
  if (!result) co_return error_result(gone_status());
  co_return std::move(*result);
}

asio::awaitable<bool> JoinCall::send(pb::JoinResponse response) {
  auto s = state_;
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<pb::JoinResponse>::Serialize(response, &bytes, &own).ok()) co_return false;
  for (;;) {
    {
      Lock lock(s->mu);
      if (call_over(*s) || s->ops == nullptr || s->finish_sent) co_return false;
      if (s->queue.size() < kReplyCapacity) {
        s->queue.push_back(std::move(bytes));
        if (!s->write_in_flight) {
          start_write(*s, lock);
        }
        co_return true;
      }
    }
    co_await korvex_base::async::detail::async_wait_on(
        s, [](State& st) { return st.queue.size() < kReplyCapacity || call_over(st) || st.finish_sent; },
        asio::use_awaitable);
  }
}

void JoinCall::finish(grpc::Status status) {
  auto& s = *state_;
  Lock lock(s.mu);
  if (!s.finish_wanted) {
    s.finish_wanted = true;
    s.finish_status = std::move(status);
  }
  release(s, lock);
}

bool JoinCall::call_ended() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || state_->broken || state_->retired;
}

}  // namespace korvex_grpc::model
