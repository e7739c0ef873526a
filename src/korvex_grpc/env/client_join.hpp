// The client end of the environment Join stream: a bounded request queue
// written one message at a time, the routing of every answer by its request
// id to the one-shot slot its caller waits on, and the map of those waiting
// slots. The call itself (korvex_grpc/client/join_call.hpp) is polled by
// whoever waits: a blocking caller alone in flight polls it itself, and a
// pump thread of the call's own polls it for tasks that cannot, for several
// callers at once and to take the call to its end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex/env/v1/env.pb.h"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/client/join_call.hpp"

namespace korvex_grpc::env::client {

// What a waiting request receives: its answer, or the status that broke the
// stream. A slot closed without either means the stream ended normally (or a
// later request took over the same id).
using Reply = std::variant<korvex::env::v1::JoinResponse, grpc::Status>;
using ReplySender = korvex_base::async::OneshotSender<Reply>;
using ReplyReceiver = korvex_base::async::OneshotReceiver<Reply>;

// The request kind as log fields name it: "reset", "step", "render",
// "close", "configure", or "empty" for a request without a kind.
std::string_view request_kind_name(const korvex::env::v1::JoinRequest& request);
// The answer kind in debug form, without its payload: "None", "Some(Step)".
std::string response_kind_debug(const korvex::env::v1::JoinResponse& response);

// The reply slots of one Join stream by request id. Open from creation;
// closed for good once the stream has ended or failed.
class PendingMap {
 public:
  PendingMap() : map_(std::in_place) {}
  PendingMap(const PendingMap&) = delete;
  PendingMap& operator=(const PendingMap&) = delete;

  // Registers a slot; false when the map is closed. A slot already under the
  // id is replaced and dropped, so its waiter sees its slot closed.
  bool insert(std::string request_id, ReplySender sender);
  // Drops the id's slot, if any (the request was never sent).
  void remove(const std::string& request_id);
  bool is_open() const;
  // Slots still registered; 0 once closed.
  std::size_t size() const;

 private:
  friend void dispatch_response(PendingMap&, korvex::env::v1::JoinResponse);
  friend void dispatch_response(PendingMap&, const grpc::Status&);
  friend void dispatch_stream_end(PendingMap&);

  using Map = std::unordered_map<std::string, ReplySender>;
  std::optional<Map> take();

  mutable std::mutex mu_;
  std::optional<Map> map_;
};

// An answer goes to the slot under its request id, which is removed; an
// answer whose waiter has gone is dropped silently. An answer with no slot
// (abandoned before it was sent, answered already, or after the map closed)
// is logged as a warning and dropped.
void dispatch_response(PendingMap& pending, korvex::env::v1::JoinResponse response);
// The stream failed: the map closes and every waiter gets its own copy of the
// status.
void dispatch_response(PendingMap& pending, const grpc::Status& status);
// The stream ended: the map closes and every slot is dropped unanswered.
void dispatch_stream_end(PendingMap& pending);

using korvex_grpc::client::AnswerWait;
using RequestSender = korvex_grpc::client::RequestSender<korvex::env::v1::JoinRequest>;

// The open Join stream as the client keeps it; copies share everything.
struct JoinStream {
  std::shared_ptr<RequestSender> sender;
  std::shared_ptr<PendingMap> pending;
  // Identifies the call this stream belongs to.
  const void* call_id = nullptr;
};

// Called once when the call ends with an error status before the server
// accepted it (no response header arrived): the stream was refused.
using RefusedHook = std::function<void(const void* call_id)>;

// Starts a Join call on the channel, authorised by the already filled
// context, and returns at once: requests may be queued before the server has
// answered anything. `store` receives the stream before anything polls the
// call, so a refusal always finds it stored.
void open_join_stream(std::shared_ptr<grpc::Channel> channel,
                      std::unique_ptr<grpc::ClientContext> context, RefusedHook on_refused,
                      const std::function<void(JoinStream)>& store);

}  // namespace korvex_grpc::env::client
