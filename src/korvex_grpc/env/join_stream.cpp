#include "korvex_grpc/env/join_stream.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/wire/decode.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
using korvex_base::async::OneshotSender;
using Clock = std::chrono::steady_clock;
using server::JoinLock;

namespace {

constexpr const char* kCancelledText = "Cancelled: the client cancelled the call or the connection was lost";
constexpr const char* kShutdownText = "Unavailable: server shutting down";

struct Arrived {
  pb::JoinRequest request;
  Clock::time_point at;
};

using ReadResult = JoinStream::ReadResult;

ReadResult read_error(std::string text) {
  ReadResult r;
  r.kind = ReadResult::Kind::Error;
  r.error = std::move(text);
  return r;
}

void deliver(std::optional<OneshotSender<ReadResult>> waiter, std::optional<ReadResult> result) {
  if (waiter && result) (void)waiter->send(std::move(*result));
}

}  // namespace

// The call reads ahead of the session: what it read waits in `arrived` until
// the session takes it, and counts in `in_hand` until its Work is dropped.
struct JoinStream::State final : server::JoinCallState<ReadResult>, std::enable_shared_from_this<JoinStream::State> {
  bool shutting_down = false;

  std::deque<Arrived> arrived;  // read ahead, not yet taken by the session
  std::size_t in_hand = 0;      // arrived, plus taken and not yet released
  // How reading ended (End or Undecodable), told once `arrived` is empty.
  std::optional<ReadResult::Kind> read_end;
  std::string read_end_text;

  // What a read gets now, if anything: an error once the call is over, a
  // request read ahead, or how reading ended. Called with the lock held.
  std::optional<ReadResult> ready_read() {
    if (shutting_down) return read_error(kShutdownText);
    if (cancelled || retired) return read_error(kCancelledText);
    if (!arrived.empty()) {
      ReadResult r;
      r.kind = ReadResult::Kind::Request;
      r.request = std::move(arrived.front().request);
      r.arrived = arrived.front().at;
      r.work = JoinStream::Work(shared_from_this());
      arrived.pop_front();
      return r;
    }
    if (read_end) {
      ReadResult r;
      r.kind = *read_end;
      r.error = read_end_text;
      return r;
    }
    if (finish_wanted) return ReadResult{};
    return std::nullopt;
  }

  // Requests read ahead and not yet taken by the session will not run.
  // Called with the lock held.
  void drop_unstarted() {
    in_hand -= arrived.size();
    arrived.clear();
  }

  bool may_read() const {
    return ops != nullptr && !done_tag_seen && !read_in_flight && !read_end && !finish_wanted && !cancelled &&
           !retired && !shutting_down && in_hand < kWorkCapacity && queue.size() < kResponseCapacity;
  }

  // Called with the lock held; returns with it released. Reads on while
  // there is room for more work and more replies, then releases.
  void pump(JoinLock& lock) {
    if (may_read()) start_read(lock);
    release(lock);
  }

  void on_read(bool ok) override;
  void on_read_end() override;
  void on_room(JoinLock& lock) override { pump(lock); }

  bool on_cancelled() override {
    // Requests read ahead will not run: nobody is left to answer.
    drop_unstarted();
    if (!finish_wanted) {
      finish_wanted = true;
      finish_status = grpc::Status(grpc::StatusCode::CANCELLED, "Join call cancelled");
    }
    return true;
  }

  void on_retire() override { drop_unstarted(); }

  ReadResult gone_result() const override { return read_error(kCancelledText); }

  bool replies_moot() const override { return broken || cancelled || retired || finish_wanted; }
};

void JoinStream::State::on_read(bool ok) {
  std::optional<OneshotSender<ReadResult>> waiter;
  std::optional<ReadResult> result;
  if (!ok) {
    // A read fails both when the client has finished sending and when the
    // call was cancelled; which one it was is known from the call's done
    // tag. A cancellation queues that tag with the failed read, so it is
    // looked at once the events already queued have run (the read stays in
    // flight meanwhile, which keeps the call's objects). A stream the server
    // is shutting down needs no such look, and its queue may be closing.
    {
      JoinLock lock(mu);
      if (!done_tag_seen && !shutting_down) {
        Ops* on = ops;
        lock.unlock();
        on->recheck_read_end();
        return;
      }
    }
    on_read_end();
    return;
  }
  grpc::ByteBuffer bytes;
  {
    JoinLock lock(mu);
    bytes.Swap(&read_buf);
  }
  // Decoded outside the lock; read_in_flight stays set meanwhile, so the
  // next read cannot overtake this one.
  pb::JoinRequest request;
  auto decoded = wire::decode_into(bytes, request);
  JoinLock lock(mu);
  read_in_flight = false;
  if (decoded) {
    arrived.push_back(Arrived{std::move(request), Clock::now()});
    ++in_hand;
  } else {
    read_end = ReadResult::Kind::Undecodable;
    read_end_text = std::move(decoded.error().message);
  }
  if (read_waiter && (result = ready_read())) waiter = std::exchange(read_waiter, std::nullopt);
  pump(lock);
  deliver(std::move(waiter), std::move(result));
}

void JoinStream::State::on_read_end() {
  std::optional<OneshotSender<ReadResult>> waiter;
  std::optional<ReadResult> result;
  {
    JoinLock lock(mu);
    read_in_flight = false;
    if (!read_end) read_end = ReadResult::Kind::End;
    // A failed read after a cancelled call is an error, not the client's end.
    if (call_cancelled && !shutting_down) cancelled = true;
    if (read_waiter && (result = ready_read())) waiter = std::exchange(read_waiter, std::nullopt);
    release(lock);
  }
  deliver(std::move(waiter), std::move(result));
}

void JoinStream::Work::release() {
  if (!state_) return;
  auto s = std::exchange(state_, nullptr);
  JoinLock lock(s->mu);
  if (s->in_hand > 0) --s->in_hand;
  s->pump(lock);
}

void JoinStream::accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                        std::shared_ptr<server::LiveCalls> calls) {
  server::JoinAcceptor<JoinStream>::start(std::move(request), cq, std::move(admission), std::move(calls));
}

asio::awaitable<JoinStream::ReadResult> JoinStream::read() {
  auto s = state_;
  korvex_base::async::OneshotReceiver<ReadResult> receiver;
  {
    JoinLock lock(s->mu);
    if (auto ready = s->ready_read()) co_return std::move(*ready);
    auto [tx, rx] = korvex_base::async::make_oneshot<ReadResult>();
    s->read_waiter = std::move(tx);
    receiver = std::move(rx);
    s->pump(lock);
  }
  auto result = co_await receiver.receive();
  if (!result) co_return read_error(kCancelledText);
  co_return std::move(*result);
}

asio::awaitable<bool> JoinStream::send(pb::JoinResponse response) {
  return server::send_join_reply(state_, std::move(response));
}

void JoinStream::finish(grpc::Status status) { state_->finish(std::move(status)); }

void JoinStream::shut_down() {
  auto& s = *state_;
  std::optional<OneshotSender<ReadResult>> waiter;
  {
    JoinLock lock(s.mu);
    s.shutting_down = true;
    s.drop_unstarted();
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
  return state_->retired;
}

bool JoinStream::call_ended() const { return state_->call_ended(); }

asio::awaitable<void> JoinStream::ended() {
  auto s = state_;
  // The call's state wakes its waits whenever anything of the call changes;
  // before its session starts, that is only its end.
  while (!s->call_ended()) {
    co_await korvex_base::async::detail::async_wait_on(
        s, [](State& st) { return st.cancelled || st.broken || st.retired; }, asio::use_awaitable);
  }
}

bool JoinStream::client_done() const {
  JoinLock lock(state_->mu);
  return state_->read_end.has_value() || state_->cancelled || state_->broken || state_->retired ||
         state_->done_tag_seen;
}

}  // namespace korvex_grpc::env
