#include "korvex_grpc/env/join_stream.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
using korvex_base::async::OneshotSender;
using Clock = std::chrono::steady_clock;

namespace {
class JoinReactor;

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
// reactor is gone after OnDone. `starting` counts Start* calls decided under
// the lock but made outside it (gRPC may run a reaction on the calling
// thread); Finish waits until it is back to zero.
struct JoinStream::State : korvex_base::async::detail::WaitState {
  JoinReactor* reactor = nullptr;
  grpc::CallbackServerContext* context = nullptr;
  int starting = 0;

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

class JoinReactor final : public JoinStream::Reactor {
 public:
  JoinReactor(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void OnReadDone(bool ok) override {
    auto& s = *state_;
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
      if (s.read_waiter && (result = ready_read(s, state_))) waiter = std::exchange(s.read_waiter, std::nullopt);
      pump(s, lock);
    } else {
      Lock lock(s.mu);
      s.read_in_flight = false;
      if (!s.read_end) s.read_end = ReadResult::Kind::End;
      // A failed read after a cancelled call is an error, not the client's end.
      if (s.context != nullptr && s.context->IsCancelled() && !s.shutting_down) s.cancelled = true;
      if (s.read_waiter && (result = ready_read(s, state_))) waiter = std::exchange(s.read_waiter, std::nullopt);
      release(s, lock);
    }
    deliver(std::move(waiter), std::move(result));
  }

  void OnWriteDone(bool ok) override;

  void OnCancel() override {
    auto& s = *state_;
    std::optional<OneshotSender<ReadResult>> waiter;
    std::deque<Arrived> dropped;
    Lock lock(s.mu);
    s.cancelled = true;
    s.broken = true;
    // Requests read ahead will not run: nobody is left to answer.
    dropped.swap(s.arrived);
    s.in_hand -= dropped.size();
    // gRPC still holds the reply being written until its OnWriteDone.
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
    release(s, lock);
    deliver(std::move(waiter), read_error(kCancelledText));
  }

  void OnDone() override {
    auto& s = *state_;
    std::optional<OneshotSender<ReadResult>> waiter;
    std::deque<Arrived> dropped;
    {
      Lock lock(s.mu);
      s.done = true;
      s.reactor = nullptr;
      s.context = nullptr;
      s.queue.clear();
      dropped.swap(s.arrived);
      s.in_hand -= dropped.size();
      waiter = std::exchange(s.read_waiter, std::nullopt);
      s.complete_all(lock);
    }
    deliver(std::move(waiter), read_error(kCancelledText));
    delete this;
  }

  std::shared_ptr<State> state_;
};

void release(State& s, Lock& lock) {
  JoinReactor* finish_on = nullptr;
  grpc::Status status;
  if (s.finish_wanted && !s.finish_sent && s.starting == 0 && !s.write_in_flight && (s.queue.empty() || s.broken)) {
    s.finish_sent = true;
    s.queue.clear();
    finish_on = s.reactor;
    status = s.finish_status;
  }
  s.complete_all(lock);
  if (finish_on != nullptr) finish_on->Finish(std::move(status));
}

bool may_read(const State& s) {
  return s.reactor != nullptr && !s.read_in_flight && !s.read_end && !s.finish_wanted && !s.cancelled && !s.done &&
         !s.shutting_down && s.in_hand < JoinStream::kWorkCapacity && s.queue.size() < JoinStream::kResponseCapacity;
}

void pump(State& s, Lock& lock) {
  if (may_read(s)) {
    s.read_in_flight = true;
    ++s.starting;
    JoinReactor* reactor = s.reactor;
    lock.unlock();
    reactor->StartRead(&s.read_buf);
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
  JoinReactor* reactor = s.reactor;
  const grpc::ByteBuffer* message = &s.queue.front();  // deque keeps it in place while others are appended
  lock.unlock();
  reactor->StartWrite(message);
  lock.lock();
  --s.starting;
  release(s, lock);
}

void JoinReactor::OnWriteDone(bool ok) {
  auto& s = *state_;
  Lock lock(s.mu);
  s.queue.pop_front();
  s.write_in_flight = false;
  if (!ok) {
    s.broken = true;
    s.queue.clear();
  }
  if (!s.broken && !s.queue.empty() && !s.finish_sent && s.reactor != nullptr) {
    start_write(s, lock);
  } else {
    // Room in the queue again: reading may resume.
    pump(s, lock);
  }
}

class RefusedJoin final : public JoinStream::Reactor {
 public:
  explicit RefusedJoin(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

void JoinStream::Work::release() {
  if (!state_) return;
  auto s = std::exchange(state_, nullptr);
  Lock lock(s->mu);
  if (s->in_hand > 0) --s->in_hand;
  pump(*s, lock);
}

std::pair<JoinStream::Reactor*, std::shared_ptr<JoinStream>> JoinStream::open(grpc::CallbackServerContext* context) {
  auto state = std::make_shared<State>();
  auto* reactor = new JoinReactor(state);
  state->reactor = reactor;
  state->context = context;
  return {reactor, std::make_shared<JoinStream>(std::move(state))};
}

JoinStream::Reactor* JoinStream::refuse(grpc::Status status) { return new RefusedJoin(std::move(status)); }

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
    dropped.swap(s.arrived);
    s.in_hand -= dropped.size();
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
