// The client end of the model Join stream: the map of one-shot reply slots
// keyed by request id, and the routing of every answer to its slot, failing
// every waiter when the stream ends. The call itself and its request queue
// (korvex_grpc/client/join_call.hpp) are polled by whoever waits: a blocking
// caller alone in flight polls it itself, and a pump thread of the call's own
// polls it for tasks that cannot, for several callers at once and to take the
// call to its end.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "korvex/model/v1/model.pb.h"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/client/join_call.hpp"

namespace korvex_grpc::model {

// What a waiting request receives: its answer, or the status that ended the
// stream. A slot closed without either was dropped unanswered.
using Reply = std::variant<korvex::model::v1::JoinResponse, grpc::Status>;
using ReplySender = korvex_base::async::OneshotSender<Reply>;
using ReplyReceiver = korvex_base::async::OneshotReceiver<Reply>;

// "resolve_adapter", "predict", "release_adapter", "close",
// "grouped_predict", "reset_adapter", or "empty" for a request without a kind.
std::string_view request_kind_label(const korvex::model::v1::JoinRequest& request);

// The answer's kind in debug form: "None", or
// "Some(Predict(PredictResponse { ... }))" with the message's text (long
// texts cut).
std::string response_kind_debug(const korvex::model::v1::JoinResponse& response);

// The reply slots of one Join stream by request id. An id is present from
// registration until its answer arrives, the stream ends or the request is
// withdrawn before it was queued; never twice. Once the stream has ended the
// map stays empty and remembers the status it ended with.
class PendingMap {
 public:
  enum class Insert { Inserted, InFlight, Ended };

  PendingMap() = default;
  PendingMap(const PendingMap&) = delete;
  PendingMap& operator=(const PendingMap&) = delete;

  // InFlight leaves the existing entry untouched; Ended registers nothing.
  Insert insert(const std::string& request_id, ReplySender sender);
  void remove(const std::string& request_id);
  std::size_t size() const;
  bool contains(const std::string& request_id) const;
  // The status the stream ended with; none while it is open.
  std::optional<grpc::Status> end_status() const;

 private:
  friend void deliver_response(PendingMap&, korvex::model::v1::JoinResponse);
  friend void fail_all_pending(PendingMap&, std::optional<grpc::Status>);

  mutable std::mutex mu_;
  std::unordered_map<std::string, ReplySender> map_;
  std::optional<grpc::Status> ended_;
};

// Pump step for one answer: the slot under its id is removed and receives it
// (nothing happens when its waiter has gone); an answer without a slot is
// logged at WARN and dropped.
void deliver_response(PendingMap& pending, korvex::model::v1::JoinResponse response);

// Empties the map and completes every slot with a status: the given one, or
// Unavailable "model join stream ended". The map is closed afterwards, so a
// later registration fails at once with the same status.
void fail_all_pending(PendingMap& pending, std::optional<grpc::Status> status = std::nullopt);

using korvex_grpc::client::AnswerWait;
using RequestSender = korvex_grpc::client::RequestSender<korvex::model::v1::JoinRequest>;

// Starts the Join call on the channel, authorised by the already filled
// context, with its answers delivered into `pending`, and returns the sender
// at once: requests may be queued before the server answers anything. A call
// refused by the server ends the stream with the refusal's status.
std::shared_ptr<RequestSender> spawn_join_call(std::shared_ptr<grpc::Channel> channel,
                                               std::unique_ptr<grpc::ClientContext> context,
                                               std::shared_ptr<PendingMap> pending);

}  // namespace korvex_grpc::model
