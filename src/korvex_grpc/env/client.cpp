/*
 * Runs the client's side of an env server: it connects a channel, makes the handshake as a unary
 * call, then carries step, reset, render and close as requests on one shared Join stream. The
 * order matters: the handshake moves the state from Connected to Ready, operations refuse to run
 * before that, and an answered close or an accepted shutdown makes it Closed. An operation opens
 * the stream if none is held, gives its request an id, registers a reply slot under that id,
 * queues the request and waits for the slot. The stream, the state and the id counter live in a
 * Shared object, which the stream's end callback reaches through a weak pointer.
 */
#include "korvex_grpc/env/client.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/client_context.h>

#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/client/unary_call.hpp"
#include "korvex_grpc/env/client_channel.hpp"
#include "korvex_grpc/env/wire_error.hpp"
#include "korvex_grpc/helpers/address.hpp"
#include "korvex_grpc/helpers/auth.hpp"
#include "korvex_proto/negotiation.hpp"

namespace korvex_grpc::env::client {

namespace log = korvex_base::log;
namespace v1 = korvex::env::v1;

namespace {

constexpr std::string_view kClientTarget = "korvex_grpc::env::client";
// Names the short-lived thread of both unary calls, handshake and shutdown. At 15 characters it
// just fits the longest thread name Linux accepts.
constexpr std::string_view kCallThread = "korvex-env-call";
// Debug texts of unexpected answers can hold whole observations.
constexpr std::size_t kMaxDebugText = 512;

// Wraps the error so that one return statement serves functions of different Result types: the
// unexpected value converts to a Result of whatever value type the caller declares.
tl::unexpected<error::Error> fail(error::Error e) { return tl::unexpected(std::move(e)); }

error::Error handshake_failed(std::string text) {
  return error::ProtocolError::handshake_failed(std::move(text));
}

// The peer's texts of a list, as the server's log line shows them: each bare
// when plain, else quoted with escapes.
std::string peer_list(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  return korvex_base::shown_list(texts, [](const std::string& t) { return korvex_base::quoted_if_needed(t); });
}

// What the operations expect of each answer.
template <typename Response>
struct Expected;

// The primary template has no definition, so an operation on a response type without a
// specialisation fails to compile. In each specialisation `kind` must name the same oneof case
// that `take` moves out, because protobuf's mutable accessor switches the oneof to its own case,
// and clears what was there, when another one is set.
template <>
struct Expected<v1::StepResponse> {
  static constexpr std::string_view name = "StepResponse";
  static constexpr auto kind = v1::JoinResponse::kStep;
  static v1::StepResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_step()); }
};
template <>
struct Expected<v1::ResetResponse> {
  static constexpr std::string_view name = "ResetResponse";
  static constexpr auto kind = v1::JoinResponse::kReset;
  static v1::ResetResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_reset()); }
};
template <>
struct Expected<v1::RenderResponse> {
  static constexpr std::string_view name = "RenderResponse";
  static constexpr auto kind = v1::JoinResponse::kRender;
  static v1::RenderResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_render()); }
};
template <>
struct Expected<v1::CloseEnvsResponse> {
  static constexpr std::string_view name = "CloseEnvsResponse";
  static constexpr auto kind = v1::JoinResponse::kClose;
  static v1::CloseEnvsResponse take(v1::JoinResponse& r) { return std::move(*r.mutable_close()); }
};

// The expected answer, its EnvError as Environment, or UnexpectedMessage.
template <typename Response>
Result<Response> take_answer(v1::JoinResponse& reply) {
  using E = Expected<Response>;
  // The case is tested before `take` touches the reply. The payload is moved out, so the reply's
  // content must not be read again after a match.
  if (reply.kind_case() == E::kind) return E::take(reply);
  if (reply.kind_case() == v1::JoinResponse::kError) return fail(wire::proto_error_to_env_error(reply.error()));
  // Reached by an answer of another operation's kind and by one with no kind set. The reply is
  // still whole here, so its text can go into the error.
  return fail(error::ProtocolError::unexpected_message(std::string(E::name), response_kind_detail(reply)));
}

}  // namespace

// --- handshake checks -------------------------------------------------------------

Result<void> validate_env_contract(const korvex::core::v1::EnvContract& contract) {
  // Presence is tested from the outside in: reading an unset spec yields protobuf's default
  // instance, so without this first test a missing spec would be reported as a missing
  // observation_space.
  if (!contract.has_spec()) return fail(handshake_failed("env_contract missing spec"));
  if (!contract.spec().has_observation_space()) return fail(handshake_failed("env_contract missing observation_space"));
  if (!contract.spec().has_action_space()) return fail(handshake_failed("env_contract missing action_space"));
  return {};
}

// Renders an answer for error texts in the form Some(Step(StepResponse { fields })), or None when
// no kind is set. The inner name comes from the message's descriptor, the outer one from the oneof
// case.
std::string response_kind_detail(const v1::JoinResponse& response) {
  const google::protobuf::Message* message = nullptr;
  std::string_view variant;
  switch (response.kind_case()) {
    case v1::JoinResponse::kReset:
      variant = "Reset", message = &response.reset();
      break;
    case v1::JoinResponse::kStep:
      variant = "Step", message = &response.step();
      break;
    case v1::JoinResponse::kRender:
      variant = "Render", message = &response.render();
      break;
    case v1::JoinResponse::kClose:
      variant = "Close", message = &response.close();
      break;
    case v1::JoinResponse::kConfigure:
      variant = "Configure", message = &response.configure();
      break;
    case v1::JoinResponse::kError:
      variant = "Error", message = &response.error();
      break;
    case v1::JoinResponse::KIND_NOT_SET:
      // Returns straight away because there is no message to print; past the switch `message` is
      // dereferenced, so every case that breaks out must have set it.
      return "None";
  }
  std::string body = message->ShortDebugString();
  // The limit covers the body alone, before the dots and the wrapper: a body of 600 bytes becomes
  // its first 512 plus three dots, while one of exactly 512 stays whole.
  if (body.size() > kMaxDebugText) {
    body.resize(kMaxDebugText);
    body += "...";
  }
  return fmt::format("Some({}({} {{ {} }}))", variant, message->GetDescriptor()->name(), body);
}

// --- shared state -----------------------------------------------------------------

std::optional<JoinStream> Shared::stream() const {
  // The lock covers just the copy. Callers work on their own copy, so another task may replace or
  // clear the slot meanwhile without pulling the stream from under them.
  std::lock_guard lock(slot_mu_);
  return slot_;
}

void Shared::set_stream(std::optional<JoinStream> stream) {
  {
    std::lock_guard lock(slot_mu_);
    std::swap(slot_, stream);
  }
  // `stream` now holds the old content, released here, outside the lock.
}

void Shared::clear_stream_of(const void* call_id) {
  // Declared before the lock guard, so it is destroyed after it: the stream taken out of the slot
  // is released once the mutex is free again.
  std::optional<JoinStream> old;
  std::lock_guard lock(slot_mu_);
  // The id comparison keeps a late end notice harmless: if call A has ended but the slot already
  // holds call B, B stays. A second notice for the same call finds nothing to clear.
  if (slot_ && slot_->call_id == call_id) std::swap(slot_, old);
}

ClientState Shared::state() const {
  // The state is stored as a number: 0 is Connected, 1 is Ready, and anything else reads as
  // Closed, so an unexpected value refuses operations rather than allowing them.
  switch (state_.load(std::memory_order_acquire)) {
    case 0:
      return ClientState::Connected;
    case 1:
      return ClientState::Ready;
    default:
      return ClientState::Closed;
  }
}

std::string Shared::next_request_id() {
  // fetch_add returns the value before the addition, hence the + 1: a counter at 0 gives
  // "grpc-req-1", then "grpc-req-2". Relaxed order is enough, as the ids need to be distinct but
  // order no other memory.
  return fmt::format("grpc-req-{}", request_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// --- connection -------------------------------------------------------------------

EnvClient::EnvClient(std::shared_ptr<grpc::Channel> channel, std::string address, std::string token)
    : channel_(std::move(channel)),
      address_(std::move(address)),
      token_(std::move(token)),
      shared_(std::make_shared<Shared>()) {}

asio::awaitable<Result<EnvClient>> EnvClient::connect_channel(std::string address, std::string token,
                                                              std::chrono::milliseconds wait) {
  // Parsing and the usability check come first, so an address that cannot work fails without a
  // channel being created or any of `wait` being spent.
  auto target = helpers::address::parse_env_connect_target(address);
  if (!target) co_return fail(std::move(target).error());
  const std::string shown = helpers::address::shown_address(target->display);
  if (auto unusable = unusable_target(*target, shown)) {
    co_return fail(error::TransportError::connect_failed(std::move(*unusable)));
  }
  auto channel = create_env_channel(*target, wait);
  if (!channel) co_return fail(error::TransportError::connect_failed("the channel could not be created"));
  auto connected = co_await wait_until_connected(channel, shown, wait);
  if (!connected) co_return fail(error::TransportError::connect_failed(std::move(connected).error()));
  // The client keeps the parsed target's display form as its address, not the string the caller
  // passed; the spans and the handshake's timeout text show that form.
  co_return EnvClient(std::move(channel), std::move(target->display), std::move(token));
}

asio::awaitable<Result<EnvClient>> EnvClient::connect_with_token(std::string address, std::string token) {
  return connect_channel(std::move(address), std::move(token), kConnectTimeout);
}

asio::awaitable<Result<EnvClient>> EnvClient::connect_with_token(std::string address, std::string token,
                                                                 std::chrono::milliseconds attempt_within) {
  return connect_channel(std::move(address), std::move(token), attempt_within);
}

asio::awaitable<Result<EnvClient>> EnvClient::connect_patiently(std::string address, std::string token,
                                                                ConnectAttempts& attempts) {
  auto target = helpers::address::parse_env_connect_target(address);
  if (!target) co_return fail(std::move(target).error());
  // Unlike connect_channel, no single wait is given here: the caller's `attempts` object is handed
  // on by reference, so it must outlive this coroutine.
  auto channel = co_await connect_until_ready(*target, helpers::address::shown_address(target->display), attempts);
  if (!channel) co_return fail(error::TransportError::connect_failed(std::move(channel).error()));
  co_return EnvClient(std::move(*channel), std::move(target->display), std::move(token));
}

Result<void> EnvClient::authorize(grpc::ClientContext& context) const {
  // Called for each new context, as a gRPC ClientContext serves one call and cannot be used again.
  // The handshake, the Join stream and the shutdown each attach the token this way.
  return helpers::auth::attach_token(context, token_);
}

asio::awaitable<Result<EnvHandshake>> EnvClient::handshake() { return handshake(kConnectTimeout); }

// Checks run from the transport inwards: call status, base, compatibility, contract, edition. The
// state becomes Ready only after the last of them, so a failed handshake leaves the client
// Connected and it may be tried again. Without `answer_within` no deadline is set and the wait for
// an answer is unbounded.
asio::awaitable<Result<EnvHandshake>> EnvClient::handshake(std::optional<std::chrono::milliseconds> answer_within) {
  log::Span span(log::Level::Info, kClientTarget, "korvex.grpc.client.handshake", log::field("address", address_));
  // Refuses a second handshake on a Ready client as well as one on a closed client; both get
  // NotConnected.
  if (state() != ClientState::Connected) co_return fail(error::ClientError::NotConnected);

  v1::HandshakeRequest request;
  *request.mutable_base() = korvex_proto::core_handshake_request("korvex-env");
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto ok = authorize(*context); !ok) co_return fail(std::move(ok).error());
  // gRPC takes a deadline as a point in time, so the span is added to the clock here, after the
  // token is attached. It must be set before the call starts.
  if (answer_within) context->set_deadline(std::chrono::system_clock::now() + *answer_within);

  auto [status, reply] = co_await korvex_grpc::client::decoded_unary_call<v1::HandshakeRequest, v1::HandshakeResponse>(
      channel_, std::move(context), std::move(request), "/korvex.env.v1.EnvService/Handshake", "env", kCallThread);
  if (!status.ok()) {
    // A peer that took the connection and never answered is, to the caller,
    // an endpoint it could not connect to.
    if (answer_within && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      co_return fail(error::TransportError::connect_failed(fmt::format(
          "connection to {} not established within {}ms (no answer to the handshake)",
          helpers::address::shown_address(address_),
          answer_within->count())));
    }
    // A DEADLINE_EXCEEDED that arrives when this side set no deadline ends up here too, as an
    // ordinary status, since there is no time span of ours to report.
    co_return fail(status_to_grpc_error(status));
  }

  if (!reply.has_base()) co_return fail(handshake_failed("handshake response missing base"));
  const auto& base = reply.base();
  // The peer chooses this text, so it is shortened and escaped before it becomes part of an error
  // that may be logged or shown.
  if (!base.compatible()) co_return fail(handshake_failed(korvex_base::escaped_in_place(korvex_base::shortened(base.error_message()))));
  if (!reply.has_env_contract()) co_return fail(handshake_failed("no env_contract in response"));
  if (auto ok = validate_env_contract(reply.env_contract()); !ok) co_return fail(std::move(ok).error());
  // An empty result means that the two sides share no edition. The error then lists both sets, the
  // peer's quoted where needed and our own as they are.
  auto edition = korvex_proto::negotiate_workflow_edition(base.supported_workflow_editions());
  if (!edition) {
    co_return fail(handshake_failed(fmt::format("no mutual workflow edition with the env: env offered [{}], this "
                                                "runtime supports [{}]",
                                                peer_list(base.supported_workflow_editions()),
                                                fmt::join(korvex_proto::supported_workflow_editions(), ", "))));
  }

  EnvHandshake hs;
  hs.workflow_edition = std::string(*edition);
  hs.offered_editions.assign(base.supported_workflow_editions().begin(), base.supported_workflow_editions().end());
  hs.capabilities.insert(base.capabilities().begin(), base.capabilities().end());
  // An unset number reads as 0 in protobuf and counts as one env: 0 gives 1, while 8 stays 8. This
  // has to be read before the next statement moves the contract out of the reply.
  hs.num_envs = reply.env_contract().num_envs() == 0 ? 1 : reply.env_contract().num_envs();
  hs.env_contract = std::move(*reply.mutable_env_contract());
  shared_->set_state(ClientState::Ready);
  co_return hs;
}

// --- state ------------------------------------------------------------------------

Result<void> EnvClient::ensure_ready() const {
  // Tells the two refusals apart: a Connected client still lacks its handshake, while a Closed one
  // cannot be used again and gets NotConnected.
  switch (state()) {
    case ClientState::Ready:
      return {};
    case ClientState::Connected:
      return fail(error::ClientError::NotHandshaked);
    case ClientState::Closed:
      break;
  }
  return fail(error::ClientError::NotConnected);
}

void EnvClient::close_local() {
  // Empties the slot before marking the client closed. Letting go of the sender ends the request
  // stream once its last holder has gone, so an exchange still holding a copy of the stream is not
  // cut off by this.
  shared_->set_stream(std::nullopt);
  shared_->set_state(ClientState::Closed);
}

// --- the Join stream -----------------------------------------------------------------

asio::awaitable<Result<void>> EnvClient::ensure_join_stream() {
  // A quick test that spares the usual case the lock. Two first operations may both find the slot
  // empty, so the test is repeated once the lock is held: the second then finds the stream the
  // first one opened and does not open another.
  if (shared_->stream()) co_return Result<void>{};
  auto opening = co_await shared_->open_lock().lock();
  if (shared_->stream()) co_return Result<void>{};
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto ok = authorize(*context); !ok) co_return fail(std::move(ok).error());
  // The end callback holds Shared weakly: a strong pointer would let the call keep alive the very
  // object whose slot holds its stream. If Shared has gone by the time the call ends, there is no
  // slot left to clear.
  std::weak_ptr<Shared> weak = shared_;
  // gRPC servers send their response headers with their first answer, so
  // acceptance cannot be awaited here; a call refused before any answer
  // empties the slot again, and the next operation opens a new one.
  open_join_stream(
      channel_, std::move(context),
      [weak](const void* call_id) {
        if (auto shared = weak.lock()) shared->clear_stream_of(call_id);
      },
      [this](JoinStream stream) { shared_->set_stream(std::move(stream)); });
  co_return Result<void>{};
}

asio::awaitable<Result<v1::JoinResponse>> EnvClient::send_on_stream(v1::JoinRequest request) {
  // Reads the current span at the moment of the call, before the returned awaitable first runs.
  // Neither the client state is checked nor an id assigned here, so the request must already carry
  // an id that no other pending request uses.
  return exchange(std::move(request), log::Span::current());
}

// Makes one round trip: it registers a one-shot slot under the request's id, queues the request,
// and waits until the slot receives an answer, a status, or is dropped unfilled. The stream must
// be open already, as nothing is opened here.
asio::awaitable<Result<v1::JoinResponse>> EnvClient::exchange(v1::JoinRequest request, log::Span parent) {
  // Copied out because the request is moved into the queue further down, while the slot's removal
  // and the log lines need the id after that.
  std::string request_id = request.request_id();
  const std::string_view kind = request_kind_name(request);
  log::Span span = [&] {
    // Makes `parent` current just while the new span is constructed. The guard ends with the
    // lambda, so it is not held across any of the co_awaits below.
    log::SpanGuard outer(parent);
    return log::Span(log::Level::Info, kClientTarget, "korvex.grpc.client.join_roundtrip",
                     log::field("address", address_), log::field("request_id", request_id),
                     log::field("request_kind", kind));
  }();

  auto stream = shared_->stream();
  if (!stream) co_return fail(error::ClientError::NotHandshaked);

  // A stream the server has ended since it was last polled refuses the
  // request here rather than take it.
  stream->sender->refresh();
  auto [tx, rx] = korvex_base::async::make_oneshot<Reply>();
  // The slot goes in before the request is queued; otherwise a quick answer could arrive with
  // nobody registered for its id. A refused insert means that the stream has ended, and nothing
  // has been sent.
  if (!stream->pending->insert(request_id, std::move(tx))) {
    log::SpanGuard in(span);
    KVX_ERROR(kClientTarget, "env join stream already ended; cannot send request", log::field("request_id", request_id),
              log::field("request_kind", kind));
    co_return fail(error::TransportError::connection_closed());
  }

  // Until the request is queued nothing can answer it: a request abandoned
  // before then takes its slot out again rather than leave it to the end of
  // the stream.
  struct Unregister {
    // Both raw pointers refer to locals declared earlier in this coroutine, `stream` and
    // `request_id`, which are destroyed after this guard, even when the coroutine is abandoned
    // while suspended in send.
    PendingMap* pending;
    const std::string* id;
    bool armed = true;
    ~Unregister() {
      if (armed) pending->remove(*id);
    }
  } unregister{stream->pending.get(), &request_id};
  // Declared after the slot, so it goes first: the slot is removed only once
  // this task no longer polls for it.
  const AnswerWait waiting = stream->sender->wait_for_answer();
  const bool queued = co_await stream->sender->send(std::move(request));
  // Queued: the slot now waits for the answer or the end of the stream, even
  // if this caller stops waiting. A closed queue means the call is ending;
  // its end (the status or a plain close) still reaches the slot, so the
  // caller learns why instead of a bare "connection closed".
  unregister.armed = false;
  // Logs and goes on to the receive below instead of returning. The inner scope ends the span
  // guard before that co_await.
  if (!queued) {
    log::SpanGuard in(span);
    KVX_ERROR(kClientTarget, "failed to send request because the env join stream is closed",
              log::field("request_id", request_id), log::field("request_kind", kind));
  }

  auto reply = co_await rx.receive();
  log::SpanGuard in(span);
  // An empty result means that the sending half was dropped without a value, so there is no status
  // to pass on, just the closed connection.
  if (!reply) {
    KVX_ERROR(kClientTarget, "env join stream closed while waiting for response", log::field("request_id", request_id),
              log::field("request_kind", kind));
    co_return fail(error::TransportError::connection_closed());
  }
  // The slot carries either an answer or the status the call ended with. With the status handled
  // here, the std::get at the end cannot meet the wrong alternative.
  if (auto* status = std::get_if<grpc::Status>(&*reply)) {
    KVX_ERROR(kClientTarget, "env join stream returned an error status", log::field("request_id", request_id),
              log::field("request_kind", kind), log::field("code", error::status_code_name(status->error_code())),
              log::peer_field("message", status->error_message()));
    co_return fail(status_to_grpc_error(*status));
  }
  co_return std::move(std::get<v1::JoinResponse>(*reply));
}

// --- operations ---------------------------------------------------------------------

void EnvClient::record_phases(const v1::JoinResponse& r) {
  // Starts from an empty record, so an optional figure missing from this answer stays unset
  // instead of keeping the value of the previous operation.
  LastPhases p;
  if (r.has_endpoint_total_ns()) p.endpoint_total_ns = r.endpoint_total_ns();
  if (r.has_lane_skew_ns()) p.phases.lane_skew_ns = r.lane_skew_ns();
  p.phases.decode_ns = r.decode_ns();
  p.phases.user_ns = r.user_ns();
  p.phases.encode_ns = r.encode_ns();
  p.phases.queue_ns = r.queue_ns();
  last_phases_ = p;
}

// The common path of step, reset and render: state check, stream, id, round trip, phases, then the
// typed answer. The state check comes first so that no stream is opened for a client that has not
// shaken hands.
template <typename Response>
asio::awaitable<Result<Response>> EnvClient::operation(v1::JoinRequest request, log::Span parent) {
  if (auto ok = ensure_ready(); !ok) co_return fail(std::move(ok).error());
  if (auto ok = co_await ensure_join_stream(); !ok) co_return fail(std::move(ok).error());
  // Overwrites whatever id the request held, so that ids of concurrent operations on this client
  // differ and each answer finds its own slot.
  request.set_request_id(next_request_id());
  auto reply = co_await exchange(std::move(request), std::move(parent));
  if (!reply) co_return fail(std::move(reply).error());
  // Recorded before the answer's kind is looked at, so an answer carrying an EnvError updates the
  // last phases too. A failed round trip leaves the earlier ones in place.
  record_phases(*reply);
  co_return take_answer<Response>(*reply);
}

asio::awaitable<Result<v1::StepResponse>> EnvClient::step(v1::StepRequest request) {
  log::Span span(log::Level::Info, kClientTarget, "korvex.grpc.client.step", log::field("address", address_));
  v1::JoinRequest join;
  *join.mutable_step() = std::move(request);
  // The operation's span is moved in and becomes the parent of the join_roundtrip span that
  // exchange creates.
  co_return co_await operation<v1::StepResponse>(std::move(join), std::move(span));
}

asio::awaitable<Result<v1::ResetResponse>> EnvClient::reset(v1::ResetRequest request) {
  log::Span span(log::Level::Info, kClientTarget, "korvex.grpc.client.reset", log::field("address", address_));
  v1::JoinRequest join;
  *join.mutable_reset() = std::move(request);
  co_return co_await operation<v1::ResetResponse>(std::move(join), std::move(span));
}

asio::awaitable<Result<v1::RenderResponse>> EnvClient::render(v1::RenderRequest request) {
  log::Span span(log::Level::Info, kClientTarget, "korvex.grpc.client.render", log::field("address", address_));
  v1::JoinRequest join;
  *join.mutable_render() = std::move(request);
  co_return co_await operation<v1::RenderResponse>(std::move(join), std::move(span));
}

asio::awaitable<Result<v1::CloseEnvsResponse>> EnvClient::close() {
  if (auto ok = ensure_ready(); !ok) co_return fail(std::move(ok).error());
  // With no stream held there is nobody to tell: the client closes locally and returns an empty
  // response. Going through `operation` would open a new stream merely to close it.
  if (!shared_->stream()) {
    close_local();
    co_return v1::CloseEnvsResponse{};
  }
  v1::JoinRequest join;
  join.set_request_id(next_request_id());
  join.mutable_close()->set_reason("client close");
  auto reply = co_await exchange(std::move(join), log::Span::current());
  // A failed round trip returns before close_local, so the state stays Ready and the caller may
  // call close again.
  if (!reply) co_return fail(std::move(reply).error());
  record_phases(*reply);
  // Comes before the answer is examined: once the server has replied, the client is closed even if
  // that reply is an EnvError or of an unexpected kind, which the caller still gets as the error.
  close_local();
  co_return take_answer<v1::CloseEnvsResponse>(*reply);
}

asio::awaitable<Result<korvex::core::v1::ShutdownResponse>> EnvClient::shutdown(std::string reason) {
  // Only a closed client is refused. Shutdown is a unary call of its own, so it needs neither a
  // handshake nor a Join stream.
  if (state() == ClientState::Closed) co_return fail(error::ClientError::NotConnected);
  v1::ShutdownRequest request;
  request.mutable_base()->set_reason(std::move(reason));
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto ok = authorize(*context); !ok) co_return fail(std::move(ok).error());
  auto [status, reply] = co_await korvex_grpc::client::decoded_unary_call<v1::ShutdownRequest, v1::ShutdownResponse>(
      channel_, std::move(context), std::move(request), "/korvex.env.v1.EnvService/Shutdown", "env", kCallThread);
  if (!status.ok()) co_return fail(status_to_grpc_error(status));
  if (!reply.has_base()) co_return fail(handshake_failed("shutdown response missing base"));
  // A server that declines leaves the client as it was, with its stream and state intact; the
  // caller reads the refusal from the returned response.
  if (reply.base().accepted()) close_local();
  co_return std::move(*reply.mutable_base());
}

}  // namespace korvex_grpc::env::client
