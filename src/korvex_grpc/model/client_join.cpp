#include "korvex_grpc/model/client_join.hpp"

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/client_callback.h>

#include "korvex_base/async/detail/parked.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/internal/deferred_release.hpp"
#include "korvex_grpc/error.hpp"

namespace korvex_grpc::model {

namespace log = korvex_base::log;
namespace v1 = korvex::model::v1;
using v1::JoinRequest;
using v1::JoinResponse;

namespace {
constexpr std::string_view kStreamTarget = "korvex_grpc::model::stream";
const std::string kJoinMethod = "/korvex.model.v1.ModelService/Join";
// Debug texts of answers can hold whole action chunks.
constexpr std::size_t kMaxDebugText = 512;
}  // namespace

std::string_view request_kind_label(const JoinRequest& request) {
  switch (request.kind_case()) {
    case JoinRequest::kResolveAdapter:
      return "resolve_adapter";
    case JoinRequest::kPredict:
      return "predict";
    case JoinRequest::kReleaseAdapter:
      return "release_adapter";
    case JoinRequest::kClose:
      return "close";
    case JoinRequest::kGroupedPredict:
      return "grouped_predict";
    case JoinRequest::kResetAdapter:
      return "reset_adapter";
    case JoinRequest::KIND_NOT_SET:
      break;
  }
  return "empty";
}

std::string response_kind_debug(const JoinResponse& response) {
  const google::protobuf::Message* message = nullptr;
  std::string_view variant;
  switch (response.kind_case()) {
    case JoinResponse::kResolveAdapter:
      variant = "ResolveAdapter", message = &response.resolve_adapter();
      break;
    case JoinResponse::kPredict:
      variant = "Predict", message = &response.predict();
      break;
    case JoinResponse::kReleaseAdapter:
      variant = "ReleaseAdapter", message = &response.release_adapter();
      break;
    case JoinResponse::kClose:
      variant = "Close", message = &response.close();
      break;
    case JoinResponse::kGroupedPredict:
      variant = "GroupedPredict", message = &response.grouped_predict();
      break;
    case JoinResponse::kResetAdapter:
      variant = "ResetAdapter", message = &response.reset_adapter();
      break;
    case JoinResponse::kError:
      variant = "Error", message = &response.error();
      break;
    case JoinResponse::KIND_NOT_SET:
      return "None";
  }
  std::string body = message->ShortDebugString();
  if (body.size() > kMaxDebugText) {
    body.resize(kMaxDebugText);
    body += "...";
  }
  if (body.empty()) return fmt::format("Some({}({}))", variant, message->GetDescriptor()->name());
  return fmt::format("Some({}({} {{ {} }}))", variant, message->GetDescriptor()->name(), body);
}

// --- pending map --------------------------------------------------------------

PendingMap::Insert PendingMap::insert(const std::string& request_id, ReplySender sender) {
  std::lock_guard lock(mu_);
  if (ended_) return Insert::Ended;
  auto [it, inserted] = map_.try_emplace(request_id);
  if (!inserted) return Insert::InFlight;
  it->second = std::move(sender);
  return Insert::Inserted;
}

void PendingMap::remove(const std::string& request_id) {
  ReplySender removed;
  std::lock_guard lock(mu_);
  auto it = map_.find(request_id);
  if (it == map_.end()) return;
  removed = std::move(it->second);
  map_.erase(it);
}

std::size_t PendingMap::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool PendingMap::contains(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  return map_.contains(request_id);
}

std::optional<grpc::Status> PendingMap::end_status() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void deliver_response(PendingMap& pending, JoinResponse response) {
  ReplySender waiter;
  bool found = false;
  {
    std::lock_guard lock(pending.mu_);
    auto it = pending.map_.find(response.request_id());
    if (it != pending.map_.end()) {
      waiter = std::move(it->second);
      pending.map_.erase(it);
      found = true;
    }
  }
  if (!found) {
    KVX_WARN(kStreamTarget, "discarding model response with no pending request id",
             log::field("stale_request_id", response.request_id()),
             log::field("response_kind", response_kind_debug(response)));
    return;
  }
  // A caller that stopped waiting gets nothing; the answer goes with the
  // refused send.
  (void)waiter.send(Reply(std::in_place_index<0>, std::move(response)));
}

void fail_all_pending(PendingMap& pending, std::optional<grpc::Status> status) {
  grpc::Status final = status ? std::move(*status) : grpc::Status(grpc::StatusCode::UNAVAILABLE, "model join stream ended");
  std::unordered_map<std::string, ReplySender> drained;
  {
    std::lock_guard lock(pending.mu_);
    drained.swap(pending.map_);
    // The first end is the one later requests are told about.
    if (!pending.ended_) pending.ended_ = final;
  }
  for (auto& [id, waiter] : drained) (void)waiter.send(Reply(std::in_place_index<1>, final));
}

// --- the Join call ------------------------------------------------------------

// The write side's state; `mu` (from WaitState) guards every member, and the
// wait list holds senders waiting for room in the queue.
struct ModelWriteState : korvex_base::async::detail::WaitState {
  std::deque<JoinRequest> queue;  // not yet handed to gRPC
  bool writing = false;           // a write or the writes-done is in flight
  bool closed = false;            // nothing more will be written
  bool senders_gone = false;
  bool hold_released = false;
};

// The reactor of one Join call; its read side is the response pump. It keeps
// itself alive until gRPC is done with it; senders keep it alive beyond that.
// Answers are read as raw bytes so that one that is not a JoinResponse is told
// apart from the server's end of the stream.
class ModelJoinCall final : public grpc::ClientBidiReactor<JoinRequest, grpc::ByteBuffer> {
 public:
  ModelJoinCall(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<grpc::ClientContext> context,
                std::shared_ptr<PendingMap> pending)
      : channel_(std::move(channel)),
        context_(std::move(context)),
        pending_(std::move(pending)),
        ws_(std::make_shared<ModelWriteState>()) {}

  void start(std::shared_ptr<ModelJoinCall> self) {
    self_ = std::move(self);
    grpc::TemplatedGenericStub<JoinRequest, grpc::ByteBuffer> stub(channel_);
    stub.PrepareBidiStreamingCall(context_.get(), kJoinMethod, grpc::StubOptions(), this);
    // Writes are started from outside the reactions; the hold keeps the call
    // open for them until the write side is finished.
    AddHold();
    StartRead(&read_buf_);
    StartCall();
  }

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
          ws_, [](ModelWriteState& s) { return s.closed || s.queue.size() < RequestSender::kCapacity; },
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

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The server has finished the call; OnDone settles the waiters.
      close_writes();
      return;
    }
    grpc::ByteBuffer bytes;
    bytes.Swap(&read_buf_);
    const std::size_t size = bytes.Length();
    JoinResponse response;
    if (!grpc::SerializationTraits<JoinResponse>::Deserialize(&bytes, &response).ok()) {
      // Nothing after it can be trusted to line up with the waiting
      // requests: every one fails now, and the call ends.
      KVX_ERROR(kStreamTarget, "ending the model join stream: a reply could not be decoded", log::field("bytes", size));
      fail_all_pending(*pending_, grpc::Status(grpc::StatusCode::INTERNAL,
                                               fmt::format("model server sent a reply that could not be decoded ({} bytes)", size)));
      close_writes();
      context_->TryCancel();
      return;
    }
    // Delivered before the next read starts: the pump handles answers one at
    // a time, in the order they arrived.
    deliver_response(*pending_, std::move(response));
    StartRead(&read_buf_);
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
      KVX_WARN(kStreamTarget, "model join stream ended");
      fail_all_pending(*pending_);
    } else {
      if (pending_->size() > 0) {
        KVX_ERROR(kStreamTarget, "model join stream error from server",
                  log::field("code", error::status_code_name(status.error_code())),
                  log::field("message", status.error_message()), log::field("source", context_->debug_error_string()));
      } else {
        KVX_DEBUG(kStreamTarget, "model join stream closed on teardown",
                  log::field("code", error::status_code_name(status.error_code())),
                  log::field("source", context_->debug_error_string()));
      }
      fail_all_pending(*pending_, status);
    }
    // Last. The call's context holds the channel, possibly its last
    // reference, which must not be dropped on this gRPC thread.
    env::client::release_outside_grpc(std::move(self_));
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
  std::shared_ptr<ModelWriteState> ws_;
  JoinRequest write_buf_;  // the write in flight; owned by the writer
  grpc::ByteBuffer read_buf_;
  std::shared_ptr<ModelJoinCall> self_;
};

RequestSender::~RequestSender() {
  if (call_) call_->senders_gone();
}

asio::awaitable<bool> RequestSender::send(JoinRequest request) const {
  auto call = call_;
  co_return co_await call->send(std::move(request));
}

std::shared_ptr<RequestSender> spawn_join_call(std::shared_ptr<grpc::Channel> channel,
                                               std::unique_ptr<grpc::ClientContext> context,
                                               std::shared_ptr<PendingMap> pending) {
  auto call = std::make_shared<ModelJoinCall>(std::move(channel), std::move(context), std::move(pending));
  ModelJoinCall* raw = call.get();
  auto sender = std::make_shared<RequestSender>(call);
  raw->start(std::move(call));
  return sender;
}

}  // namespace korvex_grpc::model
