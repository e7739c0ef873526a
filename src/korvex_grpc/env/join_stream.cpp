#include "korvex_grpc/env/join_stream.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/alarm.h>
#include <grpcpp/support/async_stream.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
using korvex_base::async::OneshotSender;
using Clock = std::chrono::steady_clock;

namespace {
struct CallOps;

constexpr const char* kCancelledText = "Cancelled: the client cancelled the call or the connection was lost";
constexpr const char* kShutdownText = "Unavailable: server shutting down";

struct Arrived {
  pb::JoinRequest request;
  Clock::time_point at;
};
}  // namespace

// Everything below is guarded by `mu` (inherited with the wait list of the
// tasks waiting for room in the reply queue).
//
// gRPC forbids starting a read or write once Finish has been called, and the
// call's objects are gone once it is retired. `starting` counts operations
// decided under the lock but started outside it; Finish and the retirement
// wait until it is back to zero.
struct JoinStream::State : korvex_base::async::detail::WaitState {
  CallOps* ops = nullptr;  // none once the call is retired
  int starting = 0;
  bool finish_in_flight = false;
  bool done_tag_seen = false;  // gRPC is done with the call
  bool call_cancelled = false;  // as the done tag told

  bool finish_wanted = false;
  bool finish_sent = false;
  grpc::Status finish_status;

  bool cancelled = false;
  bool shutting_down = false;
  bool done = false;

  // Owned by gRPC while read_in_flight, and by the reaction decoding it.
  grpc::ByteBuffer read_buf;
  bool read_in_flight = false;
  std::deque<Arrived> arrived;  // read ahead, not yet taken by the session
  std::size_t in_hand = 0;      // arrived, plus taken and not yet released
  // How reading ended (End or Undecodable), told once `arrived` is empty.
  std::optional<ReadResult::Kind> read_end;
  std::string read_end_text;
  std::optional<OneshotSender<ReadResult>> read_waiter;

  // The front is the reply being written while write_in_flight.
  std::deque<grpc::ByteBuffer> queue;
  bool write_in_flight = false;
  bool broken = false;  // a write failed: the client no longer receives
};

namespace {

using State = JoinStream::State;
using ReadResult = JoinStream::ReadResult;
using Lock = std::unique_lock<std::mutex>;

ReadResult read_error(std::string text) {
  ReadResult r;
  r.kind = ReadResult::Kind::Error;
  r.error = std::move(text);
  return r;
}

// What a read gets now, if anything: an error once the call is over, a
// request read ahead, or how reading ended. Called with the lock held.
std::optional<ReadResult> ready_read(State& s, const std::shared_ptr<State>& self) {
  if (s.shutting_down) return read_error(kShutdownText);
  if (s.cancelled || s.done) return read_error(kCancelledText);
  if (!s.arrived.empty()) {
    ReadResult r;
    r.kind = ReadResult::Kind::Request;
    r.request = std::move(s.arrived.front().request);
    r.arrived = s.arrived.front().at;
    r.work = JoinStream::Work(self);
    s.arrived.pop_front();
    return r;
  }
  if (s.read_end) {
    ReadResult r;
    r.kind = *s.read_end;
    r.error = s.read_end_text;
    return r;
  }
  if (s.finish_wanted) return ReadResult{};
  return std::nullopt;
}

void deliver(std::optional<OneshotSender<ReadResult>> waiter, std::optional<ReadResult> result) {
  if (waiter && result) (void)waiter->send(std::move(*result));
}

// Called with the lock held; returns with it released. Wakes the tasks
// waiting for room and finishes the call once nothing stands in the way.
void release(State& s, Lock& lock);

// Called with the lock held; returns with it released. Reads on while
// there is room for more work and more replies, then releases.
void pump(State& s, Lock& lock);

// One call's gRPC objects and its completion tags. It keeps itself alive
// until gRPC has delivered every tag it was given, then retires.
struct CallOps {
  enum class Event : std::uint8_t { Read, ReadEnd, Write, Finish, Done };
  struct OpTag final : JoinStream::Tag {
    OpTag(CallOps* o, Event e) : ops(o), event(e) {}
    void proceed(bool ok) override { ops->on_event(event, ok); }
    CallOps* ops;
    Event event;
  };

  grpc::ServerContext context;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> rw{&context};
  OpTag read_tag{this, Event::Read};
  OpTag write_tag{this, Event::Write};
  OpTag finish_tag{this, Event::Finish};
  OpTag done_tag{this, Event::Done};
  OpTag read_end_tag{this, Event::ReadEnd};
  grpc::CompletionQueue* cq = nullptr;
  grpc::Alarm read_end_alarm;
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<CallOps> self;  // until retired

  void on_event(Event event, bool ok);
  void on_read(bool ok);
  void on_read_end();
  void on_write(bool ok);
  void on_done();
};

// Takes the requests read ahead and not yet taken by the session out of the
// state: they will not run. Called with the lock held.
void drop_unstarted(State& s, std::deque<Arrived>& dropped) {
  dropped.swap(s.arrived);
  s.in_hand -= dropped.size();
}

// Called with the lock held. Once gRPC is done with the call and no
// operation of it is outstanding, the call is retired: nothing is started on
// it again, and what the session still waits for ends. Returns the call's
// own hold, to be dropped after the lock.
std::shared_ptr<CallOps> retire_if_finished(State& s, std::deque<Arrived>& dropped,
                                            std::optional<OneshotSender<ReadResult>>& waiter) {
  if (s.ops == nullptr || !s.done_tag_seen || s.read_in_flight || s.write_in_flight || s.finish_in_flight ||
      s.starting != 0) {
    return nullptr;
  }
  std::shared_ptr<CallOps> hold = std::move(s.ops->self);
  s.ops = nullptr;
  s.done = true;
  s.queue.clear();
  drop_unstarted(s, dropped);
  waiter = std::exchange(s.read_waiter, std::nullopt);
  return hold;
}

void release(State& s, Lock& lock) {
  CallOps* finish_on = nullptr;
  grpc::Status status;
  if (s.finish_wanted && !s.finish_sent && s.starting == 0 && !s.write_in_flight && (s.queue.empty() || s.broken) &&
      s.ops != nullptr) {
    s.finish_sent = true;
    s.finish_in_flight = true;
    s.queue.clear();
    finish_on = s.ops;
    status = s.finish_status;
  }
  std::deque<Arrived> dropped;
  std::optional<OneshotSender<ReadResult>> waiter;
  std::shared_ptr<CallOps> retired = retire_if_finished(s, dropped, waiter);
  s.complete_all(lock);
  // The finish tag keeps the call alive until it is delivered.
  if (finish_on != nullptr) finish_on->rw.Finish(status, &finish_on->finish_tag);
  deliver(std::move(waiter), read_error(kCancelledText));
}

bool may_read(const State& s) {
  return s.ops != nullptr && !s.done_tag_seen && !s.read_in_flight && !s.read_end && !s.finish_wanted && !s.cancelled && !s.done &&
         !s.shutting_down && s.in_hand < JoinStream::kWorkCapacity && s.queue.size() < JoinStream::kResponseCapacity;
}

void pump(State& s, Lock& lock) {
  if (may_read(s)) {
    s.read_in_flight = true;
    ++s.starting;
    CallOps* ops = s.ops;
    lock.unlock();
    ops->rw.Read(&s.read_buf, &ops->read_tag);
    lock.lock();
    --s.starting;
  }
  release(s, lock);
}

// Called with the lock held, a reply queued and none in flight; returns with
// the lock released.
void start_write(State& s, Lock& lock) {
  s.write_in_flight = true;
  ++s.starting;
  CallOps* ops = s.ops;
  const grpc::ByteBuffer* message = &s.queue.front();  // deque keeps it in place while others are appended
  lock.unlock();
  ops->rw.Write(*message, &ops->write_tag);
  lock.lock();
  --s.starting;
  release(s, lock);
}

void CallOps::on_event(Event event, bool ok) {
  // The state outlives this call's retirement within the reaction.
  std::shared_ptr<State> keep = state;
  switch (event) {
    case Event::Read: on_read(ok); break;
    case Event::ReadEnd: on_read_end(); break;
    case Event::Write: on_write(ok); break;
    case Event::Finish: {
      Lock lock(keep->mu);
      keep->finish_in_flight = false;
      release(*keep, lock);
      break;
    }
    case Event::Done: on_done(); break;
  }
}

void CallOps::on_read(bool ok) {
  auto& s = *state;
  std::optional<OneshotSender<ReadResult>> waiter;
  std::optional<ReadResult> result;
  if (ok) {
    grpc::ByteBuffer bytes;
    {
      Lock lock(s.mu);
      bytes.Swap(&s.read_buf);
    }
    // Decoded outside the lock; read_in_flight stays set meanwhile, so the
    // next read cannot overtake this one.
    const std::size_t size = bytes.Length();
    pb::JoinRequest request;
    const bool decoded = grpc::SerializationTraits<pb::JoinRequest>::Deserialize(&bytes, &request).ok();
    Lock lock(s.mu);
    s.read_in_flight = false;
    if (decoded) {
      s.arrived.push_back(Arrived{std::move(request), Clock::now()});
      ++s.in_hand;
    } else {
      s.read_end = ReadResult::Kind::Undecodable;
      s.read_end_text = fmt::format("a message of {} bytes is not a JoinRequest", size);
    }
    if (s.read_waiter && (result = ready_read(s, state))) waiter = std::exchange(s.read_waiter, std::nullopt);
    pump(s, lock);
  } else {
    // A read fails both when the client has finished sending and when the
    // call was cancelled; which one it was is known from the call's done
    // tag. A cancellation queues that tag with the failed read, so it is
    // looked at once the events already queued have run (the read stays in
    // flight meanwhile). A stream the server is shutting down needs no such
    // look, and its queue may be closing.
    {
      Lock lock(s.mu);
      if (!s.done_tag_seen && !s.shutting_down) {
        lock.unlock();
        read_end_alarm.Set(cq, gpr_now(GPR_CLOCK_MONOTONIC), &read_end_tag);
        return;
      }
    }
    on_read_end();
    return;
  }
  deliver(std::move(waiter), std::move(result));
}

void CallOps::on_read_end() {
  auto& s = *state;
  std::optional<OneshotSender<ReadResult>> waiter;
  std::optional<ReadResult> result;
  {
    Lock lock(s.mu);
    s.read_in_flight = false;
    if (!s.read_end) s.read_end = ReadResult::Kind::End;
    // A failed read after a cancelled call is an error, not the client's end.
    if (s.call_cancelled && !s.shutting_down) s.cancelled = true;
    if (s.read_waiter && (result = ready_read(s, state))) waiter = std::exchange(s.read_waiter, std::nullopt);
    release(s, lock);
  }
  deliver(std::move(waiter), std::move(result));
}

void CallOps::on_write(bool ok) {
  auto& s = *state;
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
    // Room in the queue again: reading may resume.
    pump(s, lock);
  }
}

void CallOps::on_done() {
  auto& s = *state;
  std::optional<OneshotSender<ReadResult>> waiter;
  std::deque<Arrived> dropped;
  Lock lock(s.mu);
  s.done_tag_seen = true;
  s.call_cancelled = context.IsCancelled();
  if (s.call_cancelled) {
    s.cancelled = true;
    s.broken = true;
    // Requests read ahead will not run: nobody is left to answer.
    drop_unstarted(s, dropped);
    // gRPC still holds the reply being written until its tag comes back.
    if (s.write_in_flight) {
      s.queue.erase(s.queue.begin() + 1, s.queue.end());
    } else {
      s.queue.clear();
    }
    if (!s.finish_wanted) {
      s.finish_wanted = true;
      s.finish_status = grpc::Status(grpc::StatusCode::CANCELLED, "Join call cancelled");
    }
    waiter = std::exchange(s.read_waiter, std::nullopt);
  }
  // A call gRPC is done with takes no Finish any more.
  s.finish_sent = true;
  release(s, lock);
  deliver(std::move(waiter), read_error(kCancelledText));
}

// Asks for one Join call after another, until the server shuts down.
class Acceptor final : public JoinStream::Tag {
 public:
  Acceptor(JoinStream::RequestCall request, grpc::CompletionQueue& cq,
           std::shared_ptr<const JoinStream::Admission> admission)
      : request_(std::move(request)), cq_(cq), admission_(std::move(admission)) {}

  void arm() {
    call_ = std::make_shared<CallOps>();
    call_->self = call_;
    call_->cq = &cq_;
    call_->context.AsyncNotifyWhenDone(&call_->done_tag);
    request_(&call_->context, &call_->rw, this);
  }

  void proceed(bool ok) override {
    std::shared_ptr<CallOps> arrived = std::move(call_);
    if (!ok) {
      // The server is shutting down: the call never started, and no tag of
      // it will come back.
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
    if (auto refusal = (*admission_)(arrived->context, std::make_shared<JoinStream>(arrived->state))) {
      Lock lock(s.mu);
      s.finish_wanted = true;
      s.finish_status = std::move(*refusal);
      release(s, lock);
    }
  }

 private:
  JoinStream::RequestCall request_;
  grpc::CompletionQueue& cq_;
  std::shared_ptr<const JoinStream::Admission> admission_;
  std::shared_ptr<CallOps> call_;
};

}  // namespace

void JoinStream::Work::release() {
  if (!state_) return;
  auto s = std::exchange(state_, nullptr);
  Lock lock(s->mu);
  if (s->in_hand > 0) --s->in_hand;
  pump(*s, lock);
}

void JoinStream::accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission) {
  (new Acceptor(std::move(request), cq, std::move(admission)))->arm();
}

void JoinStream::poll(grpc::ServerCompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
}

asio::awaitable<JoinStream::ReadResult> JoinStream::read() {
  auto s = state_;
  korvex_base::async::OneshotReceiver<ReadResult> receiver;
  {
    Lock lock(s->mu);
    if (auto ready = ready_read(*s, s)) co_return std::move(*ready);
    auto [tx, rx] = korvex_base::async::make_oneshot<ReadResult>();
    s->read_waiter = std::move(tx);
    receiver = std::move(rx);
    pump(*s, lock);
  }
  auto result = co_await receiver.receive();
  if (!result) co_return read_error(kCancelledText);
  co_return std::move(*result);
}

asio::awaitable<bool> JoinStream::send(pb::JoinResponse response) {
  auto s = state_;
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<pb::JoinResponse>::Serialize(response, &bytes, &own).ok()) co_return false;
  for (;;) {
    {
      Lock lock(s->mu);
      if (s->broken || s->cancelled || s->done || s->finish_wanted) co_return false;
      if (s->queue.size() < kResponseCapacity) {
        s->queue.push_back(std::move(bytes));
        if (!s->write_in_flight) {
          start_write(*s, lock);
        }
        co_return true;
      }
    }
    co_await korvex_base::async::detail::async_wait_on(
        s,
        [](State& st) {
          return st.queue.size() < kResponseCapacity || st.broken || st.cancelled || st.done || st.finish_wanted;
        },
        asio::use_awaitable);
  }
}

void JoinStream::finish(grpc::Status status) {
  auto& s = *state_;
  Lock lock(s.mu);
  if (!s.finish_wanted) {
    s.finish_wanted = true;
    s.finish_status = std::move(status);
  }
  release(s, lock);
}

void JoinStream::shut_down() {
  auto& s = *state_;
  std::optional<OneshotSender<ReadResult>> waiter;
  std::deque<Arrived> dropped;
  {
    Lock lock(s.mu);
    s.shutting_down = true;
    drop_unstarted(s, dropped);
    waiter = std::exchange(s.read_waiter, std::nullopt);
  }
  deliver(std::move(waiter), read_error(kShutdownText));
}

bool JoinStream::is_shutting_down() const {
  std::lock_guard lock(state_->mu);
  return state_->shutting_down;
}

bool JoinStream::is_done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool JoinStream::call_ended() const {
  std::lock_guard lock(state_->mu);
  return state_->done || state_->cancelled || state_->broken;
}

}  // namespace korvex_grpc::env
