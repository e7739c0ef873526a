#include "korvex_grpc/env/join_stream.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
using korvex_base::async::OneshotSender;

namespace {
class JoinReactor;

constexpr const char* kCancelledText = "Cancelled: the client cancelled the call or the connection was lost";
constexpr const char* kShutdownText = "Unavailable: server shutting down";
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

  pb::JoinRequest read_buf;
  std::optional<OneshotSender<ReadResult>> read_waiter;
  bool read_ended = false;

  // The front is the reply being written while write_in_flight.
  std::deque<pb::JoinResponse> queue;
  bool write_in_flight = false;
  bool broken = false;  // a write failed: the client no longer receives
};

namespace {

using State = JoinStream::State;
using ReadResult = JoinStream::ReadResult;
using Lock = std::unique_lock<std::mutex>;

ReadResult read_error(std::string text) { return ReadResult{ReadResult::Kind::Error, {}, std::move(text)}; }

// The answer to a read that cannot start, if any.
std::optional<ReadResult> closed_read(const State& s) {
  if (s.shutting_down) return read_error(kShutdownText);
  if (s.cancelled || s.done) return read_error(kCancelledText);
  if (s.read_ended || s.finish_wanted) return ReadResult{};
  return std::nullopt;
}

void deliver(std::optional<OneshotSender<ReadResult>> waiter, ReadResult result) {
  if (waiter) (void)waiter->send(std::move(result));
}

// Called with the lock held; returns with it released. Wakes the tasks
// waiting for room and finishes the call once nothing stands in the way.
void release(State& s, Lock& lock);

class JoinReactor final : public JoinStream::Reactor {
 public:
  JoinReactor(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void OnReadDone(bool ok) override {
    auto& s = *state_;
    std::optional<OneshotSender<ReadResult>> waiter;
    ReadResult result;
    {
      Lock lock(s.mu);
      waiter = std::exchange(s.read_waiter, std::nullopt);
      if (ok) {
        result.kind = ReadResult::Kind::Request;
        result.request = std::move(s.read_buf);
        s.read_buf.Clear();
      } else {
        s.read_ended = true;
        if (s.shutting_down) {
          result = read_error(kShutdownText);
        } else if (s.cancelled || (s.context != nullptr && s.context->IsCancelled())) {
          result = read_error(kCancelledText);
        }
      }
    }
    deliver(std::move(waiter), std::move(result));
  }

  void OnWriteDone(bool ok) override;

  void OnCancel() override {
    auto& s = *state_;
    std::optional<OneshotSender<ReadResult>> waiter;
    Lock lock(s.mu);
    s.cancelled = true;
    s.broken = true;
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
    {
      Lock lock(s.mu);
      s.done = true;
      s.reactor = nullptr;
      s.context = nullptr;
      s.queue.clear();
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

// Called with the lock held, a reply queued and none in flight; returns with
// the lock released.
void start_write(State& s, Lock& lock) {
  s.write_in_flight = true;
  ++s.starting;
  JoinReactor* reactor = s.reactor;
  const pb::JoinResponse* message = &s.queue.front();  // deque keeps it in place while others are appended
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
    release(s, lock);
  }
}

class RefusedJoin final : public JoinStream::Reactor {
 public:
  explicit RefusedJoin(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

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
  JoinReactor* reactor = nullptr;
  {
    Lock lock(s->mu);
    if (auto closed = closed_read(*s)) co_return std::move(*closed);
    auto [tx, rx] = korvex_base::async::make_oneshot<ReadResult>();
    s->read_waiter = std::move(tx);
    receiver = std::move(rx);
    ++s->starting;
    reactor = s->reactor;
  }
  reactor->StartRead(&s->read_buf);
  {
    Lock lock(s->mu);
    --s->starting;
    release(*s, lock);
  }
  auto result = co_await receiver.receive();
  if (!result) co_return read_error(kCancelledText);
  co_return std::move(*result);
}

asio::awaitable<bool> JoinStream::send(pb::JoinResponse response) {
  auto s = state_;
  for (;;) {
    {
      Lock lock(s->mu);
      if (s->broken || s->cancelled || s->done || s->finish_wanted) co_return false;
      if (s->queue.size() < kResponseCapacity) {
        s->queue.push_back(std::move(response));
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
  {
    Lock lock(s.mu);
    s.shutting_down = true;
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

}  // namespace korvex_grpc::env
