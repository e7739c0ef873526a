/*
 * Brings the answers of one bidirectional stream back to the requests that wait for them.
 * spawn_join_call ties a JoinCall to a ModelJoinEvents, which passes each decoded answer to
 * deliver_response and the end of the stream, or a reply that cannot be decoded, to
 * fail_all_pending. Both work on the PendingMap that the requesting side fills. Its mutex guards
 * the slots and the end status, and replies are sent only after it is released.
 */
#include "korvex_grpc/model/client_join.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/log.hpp"
#include "korvex_grpc/client/undecodable.hpp"
#include "korvex_grpc/error.hpp"

namespace korvex_grpc::model {

namespace log = korvex_base::log;
namespace v1 = korvex::model::v1;
using v1::JoinRequest;
using v1::JoinResponse;

namespace {
constexpr std::string_view kStreamTarget = "korvex_grpc::model::stream";
// kJoinNames below is built from this string, so it must stay defined first: objects in one source
// file are initialised in the order of their definitions.
const std::string kJoinMethod = "/korvex.model.v1.ModelService/Join";
// Debug texts of answers can hold whole action chunks.
constexpr std::size_t kMaxDebugText = 512;
}  // namespace

// The views refer to literals, so a label stays valid after the request is moved or destroyed;
// send_on_stream relies on this for its log lines.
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
  // Each case that reaches the formatting below sets this pointer; a response without a kind
  // returns earlier, so it is not null when used.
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
  // A text of 512 bytes is kept whole; one of 600 is cut to 512 and ends up 515 long with the
  // dots.
  if (body.size() > kMaxDebugText) {
    body.resize(kMaxDebugText);
    body += "...";
  }
  // A message with no field set prints as "Some(Predict(PredictResponse))", without braces. In the
  // format below, doubled braces stand for literal ones.
  if (body.empty()) return fmt::format("Some({}({}))", variant, message->GetDescriptor()->name());
  return fmt::format("Some({}({} {{ {} }}))", variant, message->GetDescriptor()->name(), body);
}

// --- pending map --------------------------------------------------------------

PendingMap::Insert PendingMap::insert(const std::string& request_id, ReplySender sender) {
  std::lock_guard lock(mu_);
  // Tested under the same lock under which fail_all_pending drains the map, so no slot can slip in
  // after the drain and wait for an answer that cannot come.
  if (ended_) return Insert::Ended;
  // Only the key is given, so a new entry starts with an empty sender; it is filled before the
  // lock is released and nobody sees it empty.
  auto [it, inserted] = map_.try_emplace(request_id);
  if (!inserted) return Insert::InFlight;
  it->second = std::move(sender);
  return Insert::Inserted;
}

void PendingMap::remove(const std::string& request_id) {
  // Declared before the lock, so it is destroyed after it: the sender's destructor runs outside
  // the mutex.
  ReplySender removed;
  std::lock_guard lock(mu_);
  auto it = map_.find(request_id);
  // Not an error: an answer or the end of the stream may have taken the slot first.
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
  // The slot is moved out under the lock and completed after it. Whoever removes the entry owns
  // the sender, so an answer and the end of the stream cannot both complete one slot.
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
  // A second answer to the same id ends up here too, because the first one removed the slot.
  if (!found) {
    KVX_WARN(kStreamTarget, "discarding model response with no pending request id",
             log::peer_field("stale_request_id", response.request_id()),
             log::field("response_kind", response_kind_debug(response)));
    return;
  }
  // A caller that stopped waiting gets nothing; the answer goes with the
  // refused send.
  (void)waiter.send(Reply(std::in_place_index<0>, std::move(response)));
}

// Can be called again: a later call finds the map empty and leaves the recorded status alone. If
// an undecodable reply has recorded INTERNAL, a following UNAVAILABLE does not replace it.
void fail_all_pending(PendingMap& pending, std::optional<grpc::Status> status) {
  grpc::Status final = status ? std::move(*status) : grpc::Status(grpc::StatusCode::UNAVAILABLE, "model join stream ended");
  std::unordered_map<std::string, ReplySender> drained;
  {
    std::lock_guard lock(pending.mu_);
    // The swap empties the map in one step, so the waiters can be completed without the lock; each
    // gets its own copy of the status.
    drained.swap(pending.map_);
    // The first end is the one later requests are told about.
    if (!pending.ended_) pending.ended_ = final;
  }
  for (auto& [id, waiter] : drained) (void)waiter.send(Reply(std::in_place_index<1>, final));
}

// --- the Join call ------------------------------------------------------------

namespace {

// The server counts a client from its Join call (its idle watchdog), so the
// call is announced at the handshake rather than with the first request.
const korvex_grpc::client::JoinCallNames kJoinNames{kJoinMethod, "model", kStreamTarget, "korvex-mdl-pump",
                                                    /*announce_at_start=*/true};

// What the model Join call hands on: answers to their slots by request id,
// its end to every slot left.
class ModelJoinEvents final : public korvex_grpc::client::AnswerDecoder<JoinResponse> {
 public:
  explicit ModelJoinEvents(std::shared_ptr<PendingMap> pending) : pending_(std::move(pending)) {}

  void on_end(const grpc::Status& status, bool /*accepted*/, const grpc::ClientContext& context) override {
    // A normal end still leaves the waiters without answers. No status is passed on, so they
    // receive UNAVAILABLE rather than an OK that would be no error.
    if (status.ok()) {
      KVX_WARN(kStreamTarget, "model join stream ended");
      fail_all_pending(*pending_);
      return;
    }
    // Must be read before fail_all_pending empties the map. It decides only how loudly the end is
    // logged: with nobody waiting it is taken as a teardown.
    if (pending_->size() > 0) {
      KVX_ERROR(kStreamTarget, "model join stream error from server",
                log::field("code", error::status_code_name(status.error_code())),
                log::peer_field("message", status.error_message()),
                log::peer_field("source", context.debug_error_string()));
    } else {
      KVX_DEBUG(kStreamTarget, "model join stream closed on teardown",
                log::field("code", error::status_code_name(status.error_code())),
                log::peer_field("source", context.debug_error_string()));
    }
    fail_all_pending(*pending_, status);
  }

 private:
  // The id is inside the reply that could not be read, so the request it answered is unknown and
  // every waiter is failed. Later requests are refused with this INTERNAL status.
  void undecodable(std::size_t size, const std::string& why) override {
    KVX_ERROR(kStreamTarget, "ending the model join stream: a reply could not be decoded", log::field("bytes", size),
              log::field("error", why));
    fail_all_pending(*pending_, grpc::Status(grpc::StatusCode::INTERNAL,
                                             korvex_grpc::client::undecodable_reply_text("model", size, why)));
  }
  void deliver(JoinResponse response) override { deliver_response(*pending_, std::move(response)); }

  // Shared ownership keeps the map alive for as long as these events exist, even when the client
  // that created it is gone.
  std::shared_ptr<PendingMap> pending_;
};

}  // namespace

std::shared_ptr<RequestSender> spawn_join_call(std::shared_ptr<grpc::Channel> channel,
                                               std::unique_ptr<grpc::ClientContext> context,
                                               std::shared_ptr<PendingMap> pending) {
  // The context and the events object are handed over to the call, while the map remains shared
  // with the caller.
  auto call = std::make_shared<korvex_grpc::client::JoinCall>(std::move(channel), std::move(context), kJoinNames,
                                                              std::make_unique<ModelJoinEvents>(std::move(pending)));
  auto sender = std::make_shared<RequestSender>(call);
  call->start();
  call->start_pump();
  return sender;
}

}  // namespace korvex_grpc::model
