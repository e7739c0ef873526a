/*
 * Connects to a model service, shakes hands with it and then carries adapter requests and their
 * answers over one long-lived stream. The order is connect, handshake, operations: the handshake
 * opens the stream, and an operation tried earlier is refused. An operation wraps its message in a
 * JoinRequest; route_operation validates it and gives it an id, send_on_stream registers a reply
 * slot under that id, queues the request and waits, and take_answer unwraps the reply. The slots
 * live in a PendingMap shared with the side of the stream that receives answers. Failures come
 * back as values in Result.
 */
#include "korvex_grpc/model/client.hpp"

#include <atomic>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/client/unary_call.hpp"
#include "korvex_grpc/env/client_channel.hpp"
#include "korvex_grpc/helpers/address.hpp"
#include "korvex_grpc/helpers/auth.hpp"

namespace korvex_grpc::model {

namespace log = korvex_base::log;
namespace v1 = korvex::model::v1;

namespace {

constexpr std::string_view kClientTarget = "korvex_grpc::model::client";

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves Result<void>, Result<ModelClient> and the answers alike.
tl::unexpected<error::Error> fail(error::Error e) { return tl::unexpected(std::move(e)); }

error::Error decode_error(std::string text) { return error::ProtocolError::decode(std::move(text)); }

// What each route operation expects of its answer.
template <typename Response>
struct Expected;

// The primary template has no definition, so take_answer for a response type without a
// specialisation does not compile. In each specialisation the name, the kind and the accessor must
// belong to the same message.
template <>
struct Expected<v1::ResolveAdapterResponse> {
  static constexpr std::string_view name = "ResolveAdapterResponse";
  static constexpr auto kind = v1::JoinResponse::kResolveAdapter;
  // Call only after the kind has been checked: on a reply of another kind the mutable accessor
  // would clear what is there and hand back an empty message. The reply is left with a moved-from
  // message.
  static v1::ResolveAdapterResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_resolve_adapter()); }
};
template <>
struct Expected<v1::PredictResponse> {
  static constexpr std::string_view name = "PredictResponse";
  static constexpr auto kind = v1::JoinResponse::kPredict;
  static v1::PredictResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_predict()); }
};
template <>
struct Expected<v1::ResetAdapterResponse> {
  static constexpr std::string_view name = "ResetAdapterResponse";
  static constexpr auto kind = v1::JoinResponse::kResetAdapter;
  static v1::ResetAdapterResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_reset_adapter()); }
};
template <>
struct Expected<v1::ReleaseAdapterResponse> {
  static constexpr std::string_view name = "ReleaseAdapterResponse";
  static constexpr auto kind = v1::JoinResponse::kReleaseAdapter;
  static v1::ReleaseAdapterResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_release_adapter()); }
};

// Turns a reply that matched by id into the answer the operation wants. A PredictResponse expected
// but a reset answer received gives an unexpected-message error that names "PredictResponse" and
// shows "Some(ResetAdapter(...".
template <typename Response>
Result<Response> take_answer(v1::JoinResponse& reply) {
  using E = Expected<Response>;
  if (reply.kind_case() == E::kind) return E::take(reply);
  // The model's own error is a legitimate answer to any operation, so it is translated before the
  // remaining kinds are reported as a protocol error.
  if (reply.kind_case() == v1::JoinResponse::kError) return fail(model_error_to_grpc_error(reply.error()));
  return fail(error::ProtocolError::unexpected_message(std::string(E::name), response_kind_debug(reply)));
}

// The route's context as the operation validated it; null for predict's own
// check to report.
const v1::AdapterContext* context_of(const v1::JoinRequest& r) {
  // The getter of an unset message field returns a default instance, so without the has_context
  // tests a missing context would look like one with empty ids. The pointer refers into the
  // request and is valid only while that request is neither moved nor changed there.
  switch (r.kind_case()) {
    case v1::JoinRequest::kResolveAdapter:
      return r.resolve_adapter().has_context() ? &r.resolve_adapter().context() : nullptr;
    case v1::JoinRequest::kPredict:
      return r.predict().has_context() ? &r.predict().context() : nullptr;
    case v1::JoinRequest::kResetAdapter:
      return r.reset_adapter().has_context() ? &r.reset_adapter().context() : nullptr;
    case v1::JoinRequest::kReleaseAdapter:
      return r.release_adapter().has_context() ? &r.release_adapter().context() : nullptr;
    default:
      return nullptr;
  }
}

// Predict has its own check because it must look at the episodes too. For the others a null
// context is reported with the request's label, for instance "reset_adapter missing adapter
// context"; a request without a kind reads "empty missing adapter context".
Result<void> validate_request(const v1::JoinRequest& r) {
  if (r.kind_case() == v1::JoinRequest::kPredict) return validate_predict_route(r.predict());
  const auto* context = context_of(r);
  if (!context) return fail(decode_error(fmt::format("{} missing adapter context", request_kind_label(r))));
  return validate_route(*context);
}

}  // namespace

// --- validation and errors ---------------------------------------------------------

std::string route_request_id(const v1::AdapterContext* context, ModelClient& client) {
  // For a route operation the context's id has already been found non-empty, so it is the one
  // used. Two operations in flight whose contexts carry the same id therefore collide in the
  // pending map, and the second is refused.
  if (context && !context->request_id().empty()) return context->request_id();
  return client.next_request_id();
}

Result<void> validate_route(const v1::AdapterContext& context) {
  // With both ids empty the error names env_id, since the first failure returns.
  if (context.env_id().empty()) return fail(decode_error("model env_id is empty"));
  if (context.request_id().empty()) return fail(decode_error("model request_id is empty"));
  return {};
}

Result<void> validate_predict_route(const v1::PredictRequest& request) {
  if (!request.has_context()) return fail(decode_error("predict missing adapter context"));
  if (auto ok = validate_route(request.context()); !ok) return ok;
  if (request.episode_info().empty()) return fail(decode_error("model predict must include at least one episode_id"));
  // The views point into the request's own strings, which outlive this set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  for (int i = 0; i < request.episode_info_size(); ++i) {
    const std::string& id = request.episode_info(i).episode_id();
    if (id.empty()) return fail(decode_error(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    // The second member of insert's result is false when the id was already there: for "a", "b",
    // "a" the loop fails at index 2.
    if (!seen.insert(id).second) {
      return fail(decode_error(fmt::format("model predict has duplicate episode_id {}", korvex_base::quoted(korvex_base::shortened(id)))));
    }
  }
  return {};
}

error::Error model_error_to_grpc_error(const v1::ModelError& wire) {
  error::ModelError e;
  e.code = error::model_error_code_from_wire(static_cast<std::int32_t>(wire.code()));
  // The peer wrote the message: shown with what would act on a terminal
  // escaped and each further line marked as its own.
  e.message = korvex_base::escaped_lines(korvex_base::shortened(wire.message(), korvex_base::kShownMessageLimit));
  e.is_recoverable = wire.is_recoverable();
  if (!wire.debug_info().empty()) e.debug_info = wire.debug_info();
  return error::Error(std::move(e));
}

// --- connection ---------------------------------------------------------------------

ModelClient::ModelClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token)
    : channel_(std::move(channel)),
      address_(std::move(address)),
      token_(std::move(token)),
      pending_(std::make_shared<PendingMap>()),
      request_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// No call is made to the model service yet: the client returned is connected but not ready, and
// handshake must follow. The strings are taken by value so that the coroutine owns them while it
// is suspended.
asio::awaitable<Result<ModelClient>> ModelClient::connect(std::string address, std::string token) {
  namespace addr = helpers::address;
  auto normalised = addr::normalize_tcp_session_address(address);
  if (!normalised) co_return fail(std::move(normalised).error());
  // The environment client's channel, for this TCP target: the same
  // keepalive, connect timeout and message limits.
  auto target = addr::parse_env_connect_target(*normalised);
  if (!target) co_return fail(std::move(target).error());
  const std::string shown = addr::shown_address(*normalised);
  // A reason returned here means no attempt could succeed, so the failure is reported before a
  // channel is created.
  if (auto unusable = env::client::unusable_target(*target, shown)) {
    co_return fail(error::TransportError::connect_failed(std::move(*unusable)));
  }
  auto channel = env::client::create_env_channel(*target);
  if (!channel) co_return fail(error::TransportError::connect_failed("the channel could not be created"));
  // A gRPC channel connects lazily, so creating it proves nothing about the peer. The channel is
  // passed without a move because the client built below still needs it.
  auto connected = co_await env::client::wait_until_connected(channel, shown, env::client::kConnectTimeout);
  if (!connected) co_return fail(error::TransportError::connect_failed(std::move(connected).error()));
  co_return ModelClient(std::move(channel), std::move(*normalised), std::move(token));
}

// The checks on the address are those of connect, but connect_until_ready supplies the channel
// itself. `attempts` is held by reference across the wait, so the caller must keep it alive until
// this coroutine finishes or is destroyed.
asio::awaitable<Result<ModelClient>> ModelClient::connect_patiently(std::string address, std::string token,
                                                                    env::client::ConnectAttempts& attempts) {
  namespace addr = helpers::address;
  auto normalised = addr::normalize_tcp_session_address(address);
  if (!normalised) co_return fail(std::move(normalised).error());
  auto target = addr::parse_env_connect_target(*normalised);
  if (!target) co_return fail(std::move(target).error());
  auto channel = co_await env::client::connect_until_ready(*target, addr::shown_address(*normalised), attempts);
  if (!channel) co_return fail(error::TransportError::connect_failed(std::move(channel).error()));
  co_return ModelClient(std::move(*channel), std::move(*normalised), std::move(token));
}

Result<void> ModelClient::authorized_request(grpc::ClientContext& context) const {
  return helpers::auth::attach_token(context, token_);
}

// fetch_add returns the value before the addition, hence the + 1: the counter starts at 0 and the
// first id is "model-grpc-req-1". Relaxed order is enough because the number only has to be
// unique; no other data is published through it.
std::string ModelClient::next_request_id() {
  return fmt::format("model-grpc-req-{}", request_counter_->fetch_add(1, std::memory_order_relaxed) + 1);
}

asio::awaitable<Result<void>> ModelClient::handshake() {
  // Running again on a ready client would open a second Join call feeding the same pending map.
  if (ready_) co_return fail(error::ClientError::NotConnected);
  v1::HandshakeRequest request;
  *request.mutable_base() = korvex_proto::core_handshake_request("korvex-model");
  // A ClientContext serves a single call, so this one is not reused for the Join stream, which
  // gets its own with the token attached anew.
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto ok = authorized_request(*context); !ok) co_return fail(std::move(ok).error());

  auto [status, reply] = co_await korvex_grpc::client::decoded_unary_call<v1::HandshakeRequest, v1::HandshakeResponse>(
      channel_, std::move(context), std::move(request), "/korvex.model.v1.ModelService/Handshake", "model",
      "korvex-model-call");
  if (!status.ok()) co_return fail(status_to_grpc_error(status));
  // Without this test a missing base would read as default values, and the peer would appear to
  // have declared itself incompatible with an empty message.
  if (!reply.has_base()) co_return fail(error::ProtocolError::handshake_failed("handshake response missing base"));
  const auto& base = reply.base();
  if (!base.compatible()) {
    co_return fail(error::ProtocolError::handshake_failed(korvex_base::escaped_in_place(korvex_base::shortened(base.error_message()))));
  }
  // Both records are replaced, not added to, so a handshake repeated after a failure leaves no
  // leftovers. They are already filled if opening the stream then fails.
  offered_editions_.assign(base.supported_workflow_editions().begin(), base.supported_workflow_editions().end());
  peer_capabilities_ = std::map<std::string, std::string>(base.capabilities().begin(), base.capabilities().end());
  if (auto ok = setup_join_stream(); !ok) co_return fail(std::move(ok).error());
  // Set last, so that a failure at any earlier step leaves the client not ready and the handshake
  // can be tried again.
  ready_ = true;
  co_return Result<void>{};
}

Result<void> ModelClient::setup_join_stream() {
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto ok = authorized_request(*context); !ok) return ok;
  // The call shares pending_ with this client: send_on_stream puts slots in and the receiving side
  // takes them out. When the token is refused above, sender_ keeps its former value.
  sender_ = spawn_join_call(channel_, std::move(context), pending_);
  return {};
}

// --- the Join stream -----------------------------------------------------------------

asio::awaitable<Result<v1::JoinResponse>> ModelClient::send_on_stream(v1::JoinRequest request) {
  // Copied because the request is moved into the queue below, while the guard and the log lines
  // still need its id. The kind label is a view of a literal and survives the move as well.
  const std::string request_id = request.request_id();
  const std::string_view kind = request_kind_label(request);
  if (!sender_) co_return fail(error::ClientError::NotHandshaked);
  // From here on only these local copies are used, not the members, so the sender and the map stay
  // alive through the waits even if setup_join_stream replaces sender_ in the meantime.
  std::shared_ptr<RequestSender> sender = sender_;
  std::shared_ptr<PendingMap> pending = pending_;

  // A stream the server has ended since it was last polled refuses the
  // request here rather than take it.
  sender->refresh();
  // The slot must be in the map before the request is queued: an answer that came first would find
  // no slot and be discarded.
  auto [tx, rx] = korvex_base::async::make_oneshot<Reply>();
  switch (pending->insert(request_id, std::move(tx))) {
    case PendingMap::Insert::Inserted:
      break;
    // The removal guard does not exist yet at this point, so returning leaves the earlier
    // request's entry in place under the same id.
    case PendingMap::Insert::InFlight:
      co_return fail(decode_error(
          fmt::format("request_id {} is already in flight on this stream", korvex_base::quoted(request_id))));
    case PendingMap::Insert::Ended: {
      // The pump has finished: nothing could ever answer, so say why now.
      auto ended = pending->end_status().value_or(grpc::Status(grpc::StatusCode::UNAVAILABLE, "model join stream ended"));
      KVX_ERROR(kClientTarget, "model join stream already ended; cannot send request",
                log::field("request_id", request_id), log::field("request_kind", kind),
                log::field("code", error::status_code_name(ended.error_code())),
                log::peer_field("message", ended.error_message()));
      co_return fail(status_to_grpc_error(ended));
    }
  }

  // Until the request is queued nothing can answer it: a request abandoned
  // before then takes its entry out again rather than leave it to the end of
  // the stream.
  struct Unregister {
    // Both pointers refer to locals declared before the guard, which are destroyed after it. The
    // guard also runs when the coroutine is destroyed while suspended in send.
    PendingMap* pending;
    const std::string* id;
    bool armed = true;
    ~Unregister() {
      if (armed) pending->remove(*id);
    }
  } unregister{pending.get(), &request_id};
  // Declared after the entry's guard, so it goes first: the entry is removed
  // only once this task no longer polls for it.
  const AnswerWait waiting = sender->wait_for_answer();
  const bool queued = co_await sender->send(std::move(request));
  if (!queued) {
    // The destructor takes the entry out.
    KVX_ERROR(kClientTarget, "failed to send request because the model join stream is closed",
              log::field("request_id", request_id), log::field("request_kind", kind));
    co_return fail(error::TransportError::connection_closed());
  }
  // Queued: the entry now waits for the answer or the end of the stream, even
  // if this caller stops waiting.
  unregister.armed = false;

  // Three outcomes are possible: nothing, when the slot was dropped without a reply; a status,
  // when the stream ended; or an answer.
  auto reply = co_await rx.receive();
  if (!reply) {
    KVX_ERROR(kClientTarget, "model join stream closed while waiting for response",
              log::field("request_id", request_id), log::field("request_kind", kind));
    co_return fail(error::TransportError::connection_closed());
  }
  if (auto* status = std::get_if<grpc::Status>(&*reply)) {
    KVX_ERROR(kClientTarget, "model join stream returned an error status", log::field("request_id", request_id),
              log::field("request_kind", kind), log::field("code", error::status_code_name(status->error_code())),
              log::peer_field("message", status->error_message()));
    co_return fail(status_to_grpc_error(*status));
  }
  // The variant has two alternatives and the status was excluded above, so this get cannot throw.
  // An answer of the error kind counts as success here and becomes a failure in take_answer.
  co_return std::move(std::get<v1::JoinResponse>(*reply));
}

// --- route operations ---------------------------------------------------------------

template <typename Response>
asio::awaitable<Result<Response>> ModelClient::route_operation(v1::JoinRequest request) {
  // ready_ stays true after the stream has ended; that case is reported by send_on_stream, with
  // the status the stream ended with.
  if (!ready_) co_return fail(error::ClientError::NotHandshaked);
  // A request refused here has neither taken a slot nor reached the stream.
  if (auto ok = validate_request(request); !ok) co_return fail(std::move(ok).error());
  // The envelope carries the id by which the answer is matched: a context with request_id "r7"
  // gives a slot "r7", and the reply must name "r7".
  request.set_request_id(route_request_id(context_of(request), *this));
  auto reply = co_await send_on_stream(std::move(request));
  if (!reply) co_return fail(std::move(reply).error());
  co_return take_answer<Response>(*reply);
}

asio::awaitable<Result<v1::ResolveAdapterResponse>> ModelClient::resolve_adapter(v1::ResolveAdapterRequest request) {
  v1::JoinRequest join;
  *join.mutable_resolve_adapter() = std::move(request);
  // The type argument must agree with the field filled above; otherwise the proper answer would be
  // refused as unexpected.
  co_return co_await route_operation<v1::ResolveAdapterResponse>(std::move(join));
}

asio::awaitable<Result<v1::PredictResponse>> ModelClient::predict(v1::PredictRequest request) {
  v1::JoinRequest join;
  *join.mutable_predict() = std::move(request);
  // A predict without episodes, or with an empty or repeated episode id, fails in validation
  // before it is sent.
  co_return co_await route_operation<v1::PredictResponse>(std::move(join));
}

asio::awaitable<Result<v1::ResetAdapterResponse>> ModelClient::reset_adapter(v1::ResetAdapterRequest request) {
  v1::JoinRequest join;
  *join.mutable_reset_adapter() = std::move(request);
  co_return co_await route_operation<v1::ResetAdapterResponse>(std::move(join));
}

asio::awaitable<Result<v1::ReleaseAdapterResponse>> ModelClient::release_adapter(v1::ReleaseAdapterRequest request) {
  v1::JoinRequest join;
  *join.mutable_release_adapter() = std::move(request);
  // The client keeps no record of adapters, so neither a reset nor a release changes any local
  // state beyond the request's own slot.
  co_return co_await route_operation<v1::ReleaseAdapterResponse>(std::move(join));
}

}  // namespace korvex_grpc::model
