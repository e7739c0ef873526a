/*
 * Turns the callbacks of one Join call into reads and sends that coroutines can await. A read
 * waits for room among the replies, leaves a one-shot sender in the shared state and starts the
 * gRPC read; the completion decodes the bytes and answers through that sender. Accepting, sending
 * and finishing are passed on to the machinery shared with other Join calls. The state's mutex
 * guards the handover between the poller thread and the reader.
 */
#include "korvex_grpc/model/join_call.hpp"

#include <utility>

#include <asio/use_awaitable.hpp>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/wire/decode.hpp"

namespace korvex_grpc::model {

namespace pb = korvex::model::v1;
using korvex_base::async::OneshotSender;
using server::JoinLock;
using ReadResult = JoinCall::ReadResult;

namespace {

grpc::Status gone_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "the client cancelled the call or the connection was lost");
}

ReadResult error_result(grpc::Status status) {
  ReadResult r;
  r.kind = ReadResult::Kind::Error;
  r.status = std::move(status);
  return r;
}

}  // namespace

// A read is started only when the reader asks for one.
struct JoinCall::State final : server::JoinCallState<ReadResult> {
  bool read_over = false;  // End or a decode failure: no further read

  bool call_over() const { return cancelled || broken || retired || done_tag_seen; }

  ReadResult gone_result() const override { return error_result(gone_status()); }
  bool replies_moot() const override { return call_over() || finish_sent; }

  // Runs when a started read completes. The bytes are swapped out under the lock and decoded
  // without it, so a large message does not block the writers.
  void on_read(bool ok) override {
    std::optional<ReadResult> result;
    if (ok) {
      grpc::ByteBuffer bytes;
      {
        JoinLock lock(mu);
        bytes.Swap(&read_buf);
      }
      ReadResult r;
      if (auto decoded = wire::decode_into(bytes, r.request)) {
        r.kind = ReadResult::Kind::Request;
        r.arrived = JoinCall::Clock::now();
      } else {
        r.kind = ReadResult::Kind::Undecodable;
        r.why = std::move(decoded.error().message);
      }
      result = std::move(r);
    }
    std::optional<OneshotSender<ReadResult>> waiter;
    {
      JoinLock lock(mu);
      read_in_flight = false;
      // A failed read: the client has finished sending, or the call is
      // over; the done tag tells the latter apart for the writers.
      if (!result) result = call_over() ? error_result(gone_status()) : ReadResult{};
      // End, Error and Undecodable are all final. After an undecodable message, a further read()
      // gives End, or Error if the call is over by then.
      if (result->kind != ReadResult::Kind::Request) read_over = true;
      waiter = std::exchange(read_waiter, std::nullopt);
      release(lock);
    }
    // Sent after the lock is released, because the reader may resume right here and call read()
    // again, which takes the same lock.
    if (waiter) (void)waiter->send(std::move(*result));
  }
};

void JoinCall::accept(RequestCall request, grpc::CompletionQueue& cq, std::shared_ptr<const Admission> admission,
                      std::shared_ptr<LiveCalls> calls) {
  server::JoinAcceptor<JoinCall>::start(std::move(request), cq, std::move(admission), std::move(calls));
}

asio::awaitable<ReadResult> JoinCall::read() {
  // A copy of the pointer keeps the state alive while the coroutine is suspended, even if the
  // handle goes away.
  auto s = state_;
  co_await korvex_base::async::detail::async_wait_on(
      s, [](State& st) { return st.queue.size() < kReplyCapacity || st.call_over(); }, asio::use_awaitable);
  korvex_base::async::OneshotReceiver<ReadResult> receiver;
  {
    JoinLock lock(s->mu);
    // Checked again under the lock, since the call may have ended after the wait above was
    // satisfied.
    if (s->call_over() || s->ops == nullptr || s->finish_wanted) co_return error_result(gone_status());
    if (s->read_over) co_return ReadResult{};
    auto [tx, rx] = korvex_base::async::make_oneshot<ReadResult>();
    // The waiter is in place before the read starts, so the completion finds it.
    s->read_waiter = std::move(tx);
    receiver = std::move(rx);
    s->start_read(lock);
    s->release(lock);
  }
  auto result = co_await receiver.receive();
  // The sender was dropped without a result, which is reported like a lost call.
  if (!result) co_return error_result(gone_status());
  co_return std::move(*result);
}

asio::awaitable<bool> JoinCall::send(pb::JoinResponse response) {
  return server::send_join_reply(state_, std::move(response));
}

void JoinCall::finish(grpc::Status status) { state_->finish(std::move(status)); }

bool JoinCall::call_ended() const { return state_->call_ended(); }

}  // namespace korvex_grpc::model
