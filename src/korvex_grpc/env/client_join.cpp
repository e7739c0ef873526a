/*
 * Routes the answers of one environment Join stream back to the requests that wait for them, and
 * settles every waiter left when the stream ends. `open_join_stream` makes one `PendingMap` and
 * shares it between the stored `JoinStream`, through which requests register their slots, and the
 * event handler owned by the call. Decoded answers, undecodable replies and the final status reach
 * that handler, which passes them to the dispatch functions. Whether the map's optional holds a
 * value is the one open or closed state, read and changed under its mutex; once emptied it is not
 * filled again.
 */
#include "korvex_grpc/env/client_join.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "korvex_base/log.hpp"
#include "korvex_grpc/client/undecodable.hpp"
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
  // Declared outside the locked block so that a replaced sender is destroyed, and its slot closed,
  // only after the mutex is released.
  ReplySender replaced;
  {
    std::lock_guard lock(mu_);
    if (!map_) return false;
    // Either adds an empty sender to be filled below or finds the one already there. A second
    // insert under "a" moves the first sender into `replaced`, and the size stays 1.
    auto [it, inserted] = map_->try_emplace(std::move(request_id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(sender);
  }
  return true;
}

void PendingMap::remove(const std::string& request_id) {
  // Must stay above the lock: locals are destroyed in reverse order, so the mutex is released
  // before the sender is dropped.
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
  // An open map with no slots still counts as open; only a disengaged optional means closed.
  return map_.has_value();
}

std::size_t PendingMap::size() const {
  std::lock_guard lock(mu_);
  return map_ ? map_->size() : 0;
}

std::optional<PendingMap::Map> PendingMap::take() {
  std::lock_guard lock(mu_);
  // The exchange is what closes the map: moving out of the optional alone would leave it engaged.
  // Only the first taker gets the slots; later ones get nullopt.
  return std::exchange(map_, std::nullopt);
}

void dispatch_response(PendingMap& pending, JoinResponse response) {
  // The sender is moved out under the lock and used after it, so completing a waiter does not hold
  // up other users of the map.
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
             log::peer_field("request_id", response.request_id()), log::field("response_kind", response_kind_debug(response)));
    return;
  }
  // A waiter that has gone (its caller stopped waiting) gets nothing; the
  // answer is dropped with the rejected send.
  (void)waiter.send(Reply(std::in_place_index<0>, std::move(response)));
}

void dispatch_response(PendingMap& pending, const grpc::Status& status) {
  // Closing before sending leaves no gap: a concurrent insert either lands in the taken map and
  // gets the status, or returns false. A second failure finds the map closed and does nothing, so
  // waiters keep the first status.
  auto map = pending.take();
  if (!map) return;
  for (auto& [id, waiter] : *map) (void)waiter.send(Reply(std::in_place_index<1>, status));
}

void dispatch_stream_end(PendingMap& pending) {
  // Dropping the senders closes every slot.
  auto map = pending.take();
}

// --- the Join call ------------------------------------------------------------

namespace {

const korvex_grpc::client::JoinCallNames kJoinNames{kJoinMethod, "env", kPumpTarget, "korvex-env-pump"};

// What the env Join call hands on: answers to their slots by request id, its
// end to every slot left.
class EnvJoinEvents final : public korvex_grpc::client::AnswerDecoder<JoinResponse> {
 public:
  EnvJoinEvents(std::shared_ptr<PendingMap> pending, RefusedHook on_refused)
      : pending_(std::move(pending)), on_refused_(std::move(on_refused)) {}

  // The id the client knows the stream by.
  const void* call_id = nullptr;

  void on_end(const grpc::Status& status, bool accepted, const grpc::ClientContext& context) override {
    // An OK end does not run the refusal hook, even when the server never accepted the call.
    if (status.ok()) {
      KVX_DEBUG(kPumpTarget, "env join stream ended");
      dispatch_stream_end(*pending_);
    } else {
      KVX_ERROR(kPumpTarget, "join stream error from env server",
                log::field("code", error::status_code_name(status.error_code())),
                log::peer_field("message", status.error_message()),
                log::peer_field("source", context.debug_error_string()));
      dispatch_response(*pending_, status);
      // Runs after the dispatch, so the hook already finds the pending map closed.
      if (!accepted && on_refused_) on_refused_(call_id);
    }
    // Releases whatever the hook captured and rules out a second call, whichever way the stream
    // ended.
    on_refused_ = nullptr;
  }

 private:
  void undecodable(std::size_t size, const std::string& why) override {
    const std::string message = korvex_grpc::client::undecodable_reply_text("env", size, why);
    KVX_ERROR(kPumpTarget, "ending the env join stream: a reply could not be decoded", log::field("bytes", size),
              log::field("error", why));
    // Without a decoded reply there is no request id to route by, so every waiter fails with
    // INTERNAL. This closes the map, so the status later given to `on_end` reaches no slot.
    dispatch_response(*pending_, grpc::Status(grpc::StatusCode::INTERNAL, message));
  }
  void deliver(JoinResponse response) override { dispatch_response(*pending_, std::move(response)); }

  std::shared_ptr<PendingMap> pending_;
  RefusedHook on_refused_;
};

}  // namespace

void open_join_stream(std::shared_ptr<grpc::Channel> channel,
                      std::unique_ptr<grpc::ClientContext> context, RefusedHook on_refused,
                      const std::function<void(JoinStream)>& store) {
  auto pending = std::make_shared<PendingMap>();
  auto events = std::make_unique<EnvJoinEvents>(pending, std::move(on_refused));
  // Taken before `events` is moved away; moving the unique_ptr changes the owner, not the object's
  // address.
  EnvJoinEvents& hooks = *events;
  auto call = std::make_shared<korvex_grpc::client::JoinCall>(std::move(channel), std::move(context), kJoinNames,
                                                              std::move(events));
  const void* raw = call.get();
  // The handler is built before the call exists, so the id is filled in here, ahead of `start`,
  // for the refusal hook to report.
  hooks.call_id = raw;
  auto sender = std::make_shared<RequestSender>(call);
  // Nothing polls the call before a request waits on it, so a refusal is
  // seen only once the stream is stored.
  call->start();
  // `raw` serves as an identity and does not keep the call alive; the sender is built from the
  // shared pointer.
  store(JoinStream{std::move(sender), std::move(pending), raw});
  call->start_pump();
}

}  // namespace korvex_grpc::env::client
