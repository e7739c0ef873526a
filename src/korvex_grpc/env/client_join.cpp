#include "korvex_grpc/env/client_join.hpp"

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/client_callback.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/internal/deferred_release.hpp"
#include "korvex_grpc/error.hpp"

namespace korvex_grpc::env::client {

namespace log = korvex_base::log;
using korvex::env::v1::JoinRequest;
using korvex::env::v1::JoinResponse;

namespace {
constexpr std::string_view kPumpTarget = "korvex_grpc::env::stream";
const std::string kJoinMethod = "/korvex.env.v1.EnvService/Join";
}  // namespace

std::string_view request_kind_name(const JoinRequest& request) {
  switch (request.kind_case()) {
    case JoinRequest::kReset:
      return "reset";
    case JoinRequest::kStep:
      return "step";
    case JoinRequest::kRender:
      return "render";
    case JoinRequest::kClose:
      return "close";
    case JoinRequest::kConfigure:
      return "configure";
    case JoinRequest::KIND_NOT_SET:
      break;
  }
  return "empty";
}

std::string response_kind_debug(const JoinResponse& response) {
  switch (response.kind_case()) {
    case JoinResponse::kReset:
      return "Some(Reset)";
    case JoinResponse::kStep:
      return "Some(Step)";
    case JoinResponse::kRender:
      return "Some(Render)";
    case JoinResponse::kClose:
      return "Some(Close)";
    case JoinResponse::kConfigure:
      return "Some(Configure)";
    case JoinResponse::kError:
      return "Some(Error)";
    case JoinResponse::KIND_NOT_SET:
      break;
  }
  return "None";
}

// --- pending map --------------------------------------------------------------

bool PendingMap::insert(std::string request_id, ReplySender sender) {
  ReplySender replaced;
  {
    std::lock_guard lock(mu_);
    if (!map_) return false;
    auto [it, inserted] = map_->try_emplace(std::move(request_id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(sender);
  }
  return true;
}

void PendingMap::remove(const std::string& request_id) {
  ReplySender removed;
  std::lock_guard lock(mu_);
  if (!map_) return;
  auto it = map_->find(request_id);
  if (it == map_->end()) return;
  removed = std::move(it->second);
  map_->erase(it);
}

bool PendingMap::is_open() const {
  std::lock_guard lock(mu_);
  return map_.has_value();
}

std::size_t PendingMap::size() const {
  std::lock_guard lock(mu_);
  return map_ ? map_->size() : 0;
}

std::optional<PendingMap::Map> PendingMap::take() {
  std::lock_guard lock(mu_);
  return std::exchange(map_, std::nullopt);
}

void dispatch_response(PendingMap& pending, JoinResponse response) {
  ReplySender waiter;
  bool found = false;
  {
    std::lock_guard lock(pending.mu_);
    if (pending.map_) {
      auto it = pending.map_->find(response.request_id());
      if (it != pending.map_->end()) {
        waiter = std::move(it->second);
        pending.map_->erase(it);
        found = true;
      }
    }
  }
  if (!found) {
    KVX_WARN(kPumpTarget, "discarding env response with no waiting request (abandoned or duplicate)",
             log::field("request_id", response.request_id()), log::field("response_kind", response_kind_debug(response)));
    return;
  }
  // A waiter that has gone (its caller stopped waiting) gets nothing; the
  // answer is dropped with the rejected send.
  (void)waiter.send(Reply(std::in_place_index<0>, std::move(response)));
}

void dispatch_response(PendingMap& pending, const grpc::Status& status) {
  auto map = pending.take();
  if (!map) return;
  for (auto& [id, waiter] : *map) (void)waiter.send(Reply(std::in_place_index<1>, status));
}

void dispatch_stream_end(PendingMap& pending) {
  // Dropping the senders closes every slot.
  auto map = pending.take();
}

// --- the Join call ------------------------------------------------------------


// The write side's state; `mu` (from WaitState) guards every member, and the
// wait list holds senders waiting for room in the queue.
struct WriteState : korvex_base::async::detail::WaitState {
  std::deque<JoinRequest> queue;  // not yet handed to gRPC
  bool writing = false;           // a write or the writes-done is in flight
  bool closed = false;            // nothing more will be written
  bool senders_gone = false;
  bool hold_released = false;
};

// The reactor of one Join call and its response pump. It keeps itself alive
// until gRPC is done with it; senders keep it alive beyond that.
// Replies are read as raw bytes, so a reply that is not a JoinResponse is told
// apart from the server's end of the stream.
class JoinCall final : public grpc::ClientBidiReactor<JoinRequest, grpc::ByteBuffer> {
 public:
  JoinCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> context,
           std::shared_ptr<PendingMap> pending, RefusedHook on_refused)
      : channel_(std::move(channel)),
        context_(std::move(context)),
        pending_(std::move(pending)),
        on_refused_(std::move(on_refused)),
        ws_(std::make_shared<WriteState>()) {}

  // Binds the call; operations may be started from here on, and run once
  // the call is started.
  void prepare(std::shared_ptr<JoinCall> self) {
    self_ = std::move(self);
    grpc::TemplatedGenericStub<JoinRequest, grpc::ByteBuffer> stub(channel_);
    stub.PrepareBidiStreamingCall(context_.get(), kJoinMethod, grpc::StubOptions(), this);
    // Writes are started from outside the reactions; the hold keeps the call
    // open for them until the write side is finished.
    AddHold();
    StartRead(&read_buf_);
  }

  void start() { StartCall(); }

  asio::awaitable<bool> send(JoinRequest request) {
    for (;;) {
      {
        std::unique_lock lock(ws_->mu);
        if (ws_->closed) co_return false;
        if (!ws_->writing) {
          ws_->writing = true;
          write_buf_ = std::move(request);
          lock.unlock();
          StartWrite(&write_buf_);
          co_return true;
        }
        if (ws_->queue.size() < RequestSender::kCapacity) {
          ws_->queue.push_back(std::move(request));
          co_return true;
        }
      }
      co_await korvex_base::async::detail::async_wait_on(
          ws_, [](WriteState& s) { return s.closed || s.queue.size() < RequestSender::kCapacity; },
          asio::use_awaitable);
    }
  }

  void senders_gone() {
    std::unique_lock lock(ws_->mu);
    ws_->senders_gone = true;
    if (ws_->closed || ws_->writing || !ws_->queue.empty()) return;
    ws_->closed = true;
    ws_->writing = true;
    lock.unlock();
    StartWritesDone();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) accepted_.store(true, std::memory_order_release);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The server has finished the call: nothing queued can be sent any
      // more, and once no write is in flight the call completes, which
      // settles the waiters with the call's status.
      close_writes();
      return;
    }
    accepted_.store(true, std::memory_order_release);
    grpc::ByteBuffer bytes;
    bytes.Swap(&read_buf_);
    const std::size_t size = bytes.Length();
    JoinResponse response;
    if (!grpc::SerializationTraits<JoinResponse>::Deserialize(&bytes, &response).ok()) {
      // Nothing after it can be trusted to line up with the waiting
      // requests: every one fails now, and the call ends.
      const std::string message = fmt::format("env server sent a reply that could not be decoded ({} bytes)", size);
      KVX_ERROR(kPumpTarget, "ending the env join stream: a reply could not be decoded",
                log::field("bytes", size));
      dispatch_response(*pending_, grpc::Status(grpc::StatusCode::INTERNAL, message));
      close_writes();
      context_->TryCancel();
      return;
    }
    StartRead(&read_buf_);
    dispatch_response(*pending_, std::move(response));
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(ws_->mu);
    ws_->writing = false;
    if (!ok) {
      lock.unlock();
      close_writes();
      return;
    }
    if (!ws_->closed && !ws_->queue.empty()) {
      write_buf_ = std::move(ws_->queue.front());
      ws_->queue.pop_front();
      ws_->writing = true;
      ws_->complete_all(lock);  // room for one more; unlocks
      StartWrite(&write_buf_);
      return;
    }
    if (!ws_->closed && ws_->senders_gone) {
      ws_->closed = true;
      ws_->writing = true;
      lock.unlock();
      StartWritesDone();
      return;
    }
    release_hold_if_finished(lock);
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    std::unique_lock lock(ws_->mu);
    ws_->writing = false;
    release_hold_if_finished(lock);
  }

  void OnDone(const grpc::Status& status) override {
    close_writes();
    if (status.ok()) {
      KVX_DEBUG(kPumpTarget, "env join stream ended");
      dispatch_stream_end(*pending_);
    } else {
      KVX_ERROR(kPumpTarget, "join stream error from env server",
                log::field("code", error::status_code_name(status.error_code())),
                log::field("message", status.error_message()), log::field("source", context_->debug_error_string()));
      dispatch_response(*pending_, status);
      if (!accepted_.load(std::memory_order_acquire) && on_refused_) on_refused_(this);
    }
    on_refused_ = nullptr;
    // Last. The call's context holds the channel, possibly its last
    // reference, which must not be dropped on this gRPC thread.
    release_outside_grpc(std::move(self_));
  }

 private:
  // No more writes: drops what is queued, wakes senders waiting for room and,
  // with no write in flight, lets the call complete.
  void close_writes() {
    std::deque<JoinRequest> dropped;
    std::unique_lock lock(ws_->mu);
    ws_->closed = true;
    dropped.swap(ws_->queue);
    release_hold_if_finished(lock);
  }

  // Called with the lock held; always leaves it released.
  void release_hold_if_finished(std::unique_lock<std::mutex>& lock) {
    bool release = ws_->closed && !ws_->writing && !ws_->hold_released;
    if (release) ws_->hold_released = true;
    ws_->complete_all(lock);
    if (release) RemoveHold();
  }

  std::shared_ptr<grpc::Channel> channel_;  // kept for as long as the call lives
  std::unique_ptr<grpc::ClientContext> context_;
  std::shared_ptr<PendingMap> pending_;
  RefusedHook on_refused_;
  std::shared_ptr<WriteState> ws_;
  JoinRequest write_buf_;  // the write in flight; owned by the writer
  grpc::ByteBuffer read_buf_;
  std::atomic<bool> accepted_{false};
  std::shared_ptr<JoinCall> self_;
};

RequestSender::~RequestSender() {
  if (call_) call_->senders_gone();
}

asio::awaitable<bool> RequestSender::send(JoinRequest request) const {
  auto call = call_;
  co_return co_await call->send(std::move(request));
}

void open_join_stream(std::shared_ptr<grpc::Channel> channel,
                      std::unique_ptr<grpc::ClientContext> context, RefusedHook on_refused,
                      const std::function<void(JoinStream)>& store) {
  auto pending = std::make_shared<PendingMap>();
  auto call = std::make_shared<JoinCall>(std::move(channel), std::move(context), pending, std::move(on_refused));
  JoinCall* raw = call.get();
  auto sender = std::make_shared<RequestSender>(call);
  raw->prepare(std::move(call));
  store(JoinStream{std::move(sender), std::move(pending), raw});
  raw->start();
}

}  // namespace korvex_grpc::env::client
