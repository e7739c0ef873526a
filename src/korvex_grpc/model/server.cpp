#include "korvex_grpc/model/server.hpp"

#include "korvex_base/async/poll_policy.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>
#include <grpc/grpc.h>

#include "korvex/model/v1/model.grpc.pb.h"
#include "korvex_base/async/bounded_channel.hpp"
#include "korvex_base/async/semaphore.hpp"
#include "korvex_base/async/stand_in.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/helpers/auth.hpp"
#include "korvex_grpc/model/health_service.hpp"
#include "korvex_grpc/model/join_call.hpp"
#include "korvex_grpc/model/route_tails.hpp"
#include "korvex_grpc/server/async_server.hpp"
#include "korvex_grpc/server/completion_queue.hpp"
#include "korvex_grpc/server/live_calls.hpp"
#include "korvex_grpc/server/shutdown_answer.hpp"
#include "korvex_grpc/server/internal/completer_executor.hpp"
#include "korvex_grpc/server/internal/trampoline_executor.hpp"
#include "korvex_grpc/server/unary_call.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_proto/peer_info.hpp"

namespace korvex_grpc::model {

namespace pb = korvex::model::v1;
using korvex_base::async::Runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInvalidToken = "invalid route token";
constexpr const char* kUndeliveredReply = "model join response receiver closed before response could be delivered";

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// What every call and stream shares with the server.
struct Core {
  std::shared_ptr<ModelRequestHandler> handler;
  lifecycle::ServeOptions options;
  std::string token;
  lifecycle::ShutdownTrigger trigger;
  std::optional<lifecycle::ActivitySender> activity;
  std::shared_ptr<Runtime> runtime;
  std::atomic<std::uint64_t> next_stream{1};

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  bool stopping = false;
  std::size_t accept_tasks = 0;

  bool authorized(const grpc::ServerContextBase& context) const {
    return helpers::auth::caller_authorized(context, token);
  }
};

grpc::Status answer_handshake(const Core& core, const grpc::ServerContextBase& context,
                              const pb::HandshakeRequest& request, pb::HandshakeResponse& response) {
  if (!core.authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
  if (!request.has_base()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base");
  const auto& generation = request.base().protocol_generation();
  const bool compatible = korvex_proto::evaluate_handshake(generation);
  auto* out = response.mutable_base();
  out->set_compatible(compatible);
  *out->mutable_peer_info() = korvex_proto::peer_info(korvex_proto::kComponentModel);
  *out->mutable_capabilities() =
      korvex_proto::capability_map({kConcurrentPredictCapability, kObservationHistoryCapability});
  for (auto& edition : korvex_proto::supported_workflow_editions()) out->add_supported_workflow_editions(edition);
  if (!compatible) out->set_error_message(korvex_proto::generation_mismatch_message(generation));
  return grpc::Status::OK;
}

grpc::Status answer_shutdown(const Core& core, const grpc::ServerContextBase& context,
                             const pb::ShutdownRequest& request, pb::ShutdownResponse& response) {
  if (!core.authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
  if (!request.has_base()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base");
  return server::answer_remote_shutdown(core.options.allow_remote_shutdown, core.trigger, request.base(),
                                        *response.mutable_base(), "model");
}

void log_join_stream_error(const grpc::Status& status) {
  KVX_DEBUG(kModelServerLogTarget, "model join stream closed: {}", status_text(status));
}

// The stream's reply side, held by its reader, its dispatcher and every
// request task. Once all have let go, the response stream ends: with the
// error the reader left when a message could not be decoded, else OK; and
// what the stream set up is released on the runtime.
class ReplyStream {
 public:
  ReplyStream(std::shared_ptr<JoinCall> call, std::shared_ptr<ModelRequestHandler> handler,
              Runtime::Executor runtime, std::uint64_t id)
      : call_(std::move(call)), handler_(std::move(handler)), runtime_(std::move(runtime)), id_(id) {}
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream() {
    grpc::Status status = grpc::Status::OK;
    {
      std::lock_guard lock(mu_);
      if (failure_) status = std::move(*failure_);
    }
    call_->finish(std::move(status));
    asio::co_spawn(runtime_, released(std::move(handler_), id_), asio::detached);
  }

  // The status the stream ends with; only the first counts.
  void fail(grpc::Status status) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(status);
  }

 private:
  static asio::awaitable<void> released(std::shared_ptr<ModelRequestHandler> handler, std::uint64_t id) {
    co_await handler->stream_ended(id);
  }

  std::shared_ptr<JoinCall> call_;
  std::shared_ptr<ModelRequestHandler> handler_;
  Runtime::Executor runtime_;
  std::uint64_t id_;
  std::mutex mu_;
  std::optional<grpc::Status> failure_;
};

struct Arrived {
  pb::JoinRequest request;
  Clock::time_point at;
};

struct StreamShared {
  std::shared_ptr<Core> core;
  std::shared_ptr<JoinCall> call;
  std::shared_ptr<korvex_base::async::AsyncSemaphore> pool;
  std::size_t permits = 1;
  std::uint64_t id = 0;
};

asio::awaitable<void> run_reader(std::shared_ptr<JoinCall> call, std::shared_ptr<ReplyStream> replies,
                                 korvex_base::async::BoundedSender<Arrived> queue) {
  for (;;) {
    auto read = co_await call->read();
    if (read.kind == JoinCall::ReadResult::Kind::End) break;
    if (read.kind == JoinCall::ReadResult::Kind::Error) {
      log_join_stream_error(read.status);
      break;
    }
    if (read.kind == JoinCall::ReadResult::Kind::Undecodable) {
      // What came before is still answered; the call then ends with the
      // decode error as gRPC's codec reports one (INTERNAL, the error's
      // text), so the client learns which field was at fault and that the
      // rest of its stream was not read.
      KVX_WARN(kModelServerLogTarget, "ending the Join call: a request could not be decoded",
               korvex_base::log::field("error", read.why));
      replies->fail(grpc::Status(grpc::StatusCode::INTERNAL, read.why));
      break;
    }
    const bool close = read.request.kind_case() == pb::JoinRequest::kClose;
    // Named, not a temporary inside the co_await: g++ 12 destroys such
    // temporaries twice.
    Arrived item{std::move(read.request), read.arrived};
    const bool queued = co_await queue.send(std::move(item));
    if (!queued) break;
    // Nothing after a close request is ever read.
    if (close) break;
  }
}

asio::awaitable<void> run_request(StreamShared stream, std::shared_ptr<ReplyStream> replies, Arrived arrived,
                                  RequestGate gate, ReleaseList releases, korvex_base::async::AsyncSemaphore::Permit permit,
                                  std::optional<lifecycle::ActivitySender> activity) {
  // Declared after the permit, so Finished is reported before the permit returns.
  lifecycle::ActivityFinishedGuard activity_guard(std::move(activity));
  co_await gate.wait();
  // The client is gone: nobody would receive the answer, so the work is not done.
  if (stream.call->call_ended()) {
    fire_all(releases);
    KVX_DEBUG(kModelServerLogTarget, "model join request dropped unrun: the client is gone",
              korvex_base::log::peer_field("request_id", arrived.request.request_id()));
    co_return;
  }
  const std::size_t held = stream.permits - std::min(stream.permits, stream.pool->available());
  const auto in_flight = static_cast<std::uint32_t>(std::min<std::size_t>(held, std::numeric_limits<std::uint32_t>::max()));
  pb::JoinResponse reply =
      co_await stream.core->handler->handle(std::move(arrived.request), arrived.at, in_flight, stream.id);
  // Successors may start before this reply is queued.
  fire_all(releases);
  if (!co_await stream.call->send(std::move(reply))) KVX_WARN(kModelServerLogTarget, kUndeliveredReply);
}

// Requests below this size run on the thread that read them.
constexpr std::size_t kInlineRequestBytes = 64 * 1024;

asio::awaitable<void> run_dispatcher(StreamShared stream, std::shared_ptr<ReplyStream> replies,
                                     korvex_base::async::BoundedReceiver<Arrived> queue) {
  RouteTails tails;
  const auto runtime = stream.core->runtime->executor();
  // Not a plain CompleterExecutor: a task another one wakes (the handler's
  // lock handed on, its route gate opened) would run nested in the waker,
  // its model call too, and hold back the waker's reply until the whole
  // queue's work is done.
  const server::internal::TrampolineExecutor inline_executor(asio::query(runtime, asio::execution::context));
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;
    const bool close = next->request.kind_case() == pb::JoinRequest::kClose;
    std::pair<RequestGate, ReleaseList> gate;
    if (close) {
      gate = tails.close_all_gate();
    } else if (auto keys = grouped_predict_route_keys(next->request)) {
      gate = tails.next_multi_keyed_gate(*keys);
    } else {
      gate = tails.next_keyed_gate(join_request_route_key(next->request));
    }
    // While every permit is out nothing more is taken, so the reader stops too.
    auto permit = co_await stream.pool->acquire();
    lifecycle::report_activity(stream.core->activity, lifecycle::IdleActivity::Started);
    // A small request runs on from here, the thread that read it, with no
    // hop to a runtime worker: its decode and encode are short, and the
    // model's own work runs on the handler's blocking threads. A request
    // carrying a large batch is decoded on a runtime worker instead, so it
    // never holds up the poller every stream shares.
    const bool small = next->request.ByteSizeLong() < kInlineRequestBytes;
    auto task = run_request(stream, replies, std::move(*next), std::move(gate.first), std::move(gate.second),
                            std::move(permit), stream.core->activity);
    // The task's end is told on the runtime, which also lets go of the
    // server's state there last.
    auto ended = asio::bind_executor(runtime, [core = stream.core](std::exception_ptr failure) {
      if (failure) KVX_ERROR(kModelServerLogTarget, "model join request task failed");
    });
    if (small) {
      asio::co_spawn(inline_executor, std::move(task), std::move(ended));
    } else {
      asio::co_spawn(runtime, std::move(task), std::move(ended));
    }
    if (close) break;
  }
  queue.close();
}

using ModelServiceBase = pb::ModelService::WithRawMethod_Handshake<
    pb::ModelService::WithRawMethod_Join<pb::ModelService::WithRawMethod_Shutdown<pb::ModelService::Service>>>;

class ModelServiceImpl final : public ModelServiceBase {
 public:
  explicit ModelServiceImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void accept_unary(grpc::ServerCompletionQueue& cq) {
    server::serve_raw_unary<pb::HandshakeRequest, pb::HandshakeResponse>(*this, &ModelServiceImpl::RequestHandshake, cq,
                                                                         core_, answer_handshake);
    server::serve_raw_unary<pb::ShutdownRequest, pb::ShutdownResponse>(*this, &ModelServiceImpl::RequestShutdown, cq,
                                                                       core_, answer_shutdown);
  }

  void accept_joins(grpc::ServerCompletionQueue& cq, std::shared_ptr<server::LiveCalls> calls) {
    JoinCall::accept(
        [this, &cq](grpc::ServerContext* context, JoinCall::RawStream* stream, void* tag) {
          RequestJoin(context, stream, &cq, &cq, tag);
        },
        cq,
        std::make_shared<const JoinCall::Admission>(
            [core = core_](const grpc::ServerContextBase& context, std::shared_ptr<JoinCall> call) {
              return admit_join(core, context, std::move(call));
            }),
        std::move(calls));
  }

 private:
  static std::optional<grpc::Status> admit_join(const std::shared_ptr<Core>& core, const grpc::ServerContextBase& context,
                                                std::shared_ptr<JoinCall> call) {
    if (!core->authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
    StreamShared stream;
    stream.core = core;
    stream.call = call;
    stream.permits = stream_permits(core->options);
    stream.id = core->next_stream.fetch_add(1, std::memory_order_relaxed);
    stream.pool = std::make_shared<korvex_base::async::AsyncSemaphore>(stream.permits);
    auto replies = std::make_shared<ReplyStream>(call, core->handler, core->runtime->executor(), stream.id);
    auto [tx, rx] = korvex_base::async::bounded_channel<Arrived>(1);
    // The reader and the dispatcher only pass requests on, so they run
    // wherever their waits complete: a request read on the poller thread
    // goes on to its task with no hop to a runtime worker in between. Their
    // end is told on the runtime.
    const auto runtime = core->runtime->executor();
    const server::internal::CompleterExecutor relay(asio::query(runtime, asio::execution::context));
    auto ended = [core](std::exception_ptr) {};
    asio::co_spawn(relay, run_reader(call, replies, std::move(tx)), asio::bind_executor(runtime, ended));
    asio::co_spawn(relay, run_dispatcher(std::move(stream), std::move(replies), std::move(rx)),
                   asio::bind_executor(runtime, ended));
    return std::nullopt;
  }

  std::shared_ptr<Core> core_;
};

// Once the trigger fires: stop accepting and end the health watches.
asio::awaitable<void> stop_on_trigger(std::shared_ptr<Core> core, std::shared_ptr<asio::posix::stream_descriptor> listener,
                                      HealthService* health) {
  co_await core->trigger.cancelled();
  std::error_code ignored;
  listener->close(ignored);
  health->end_watches();
  std::lock_guard lock(core->mu);
  core->stopping = true;
  core->changed.notify_all();
}

}  // namespace

std::string status_text(const grpc::Status& status) {
  if (status.error_message().empty()) return std::string(code_name(status.error_code()));
  return fmt::format("{}: {}", code_name(status.error_code()), korvex_base::quoted_if_needed(status.error_message()));
}

std::size_t stream_permits(const lifecycle::ServeOptions& options) {
  const std::uint64_t limit = lifecycle::concurrent_request_limit(options);
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

struct DrainCut::State {
  std::mutex mu;
  bool cut = false;
  grpc::Server* draining = nullptr;  // the server while it drains
};

DrainCut::DrainCut() : state_(std::make_shared<State>()) {}

void DrainCut::cut() const {
  std::lock_guard lock(state_->mu);
  if (state_->cut) return;
  state_->cut = true;
  // As a drain past its deadline ends: every call cancelled, its connection
  // closed. Under the lock, so the server is not gone meanwhile.
  if (state_->draining != nullptr) grpc_server_cancel_all_calls(state_->draining->c_server());
}

bool DrainCut::draining(grpc::Server* server) const {
  std::lock_guard lock(state_->mu);
  if (state_->cut) return true;
  state_->draining = server;
  return false;
}

void DrainCut::drained() const {
  std::lock_guard lock(state_->mu);
  state_->draining = nullptr;
}

struct GrpcModelServer::Impl {
  std::shared_ptr<Core> core;
  std::unique_ptr<ModelServiceImpl> service;
  std::unique_ptr<HealthService> health;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<server::CompletionPoller> poller;
  // Polls in the poller thread's place while idle and runs the model calls
  // of the requests it reads; absent when the OS gave no thread for it.
  std::optional<korvex_base::async::StandIn> stand_in;
  std::shared_ptr<server::LiveCalls> calls = std::make_shared<server::LiveCalls>();
  DrainCut drain_cut;
  std::mutex wait_mu;
  bool stopped = false;
};

GrpcModelServer::GrpcModelServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<GrpcModelServer>, error::Error> GrpcModelServer::start(
    std::shared_ptr<ModelRequestHandler> handler, ListeningSocket listener, ModelServerConfig config) {
  if (!listener.valid() || !config.runtime || !handler) {
    return tl::unexpected(error::Error(error::TransportError::io(std::make_error_code(std::errc::bad_file_descriptor))));
  }
  // A descriptor that is not a listening socket would only fail later, in
  // the accept loop.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return tl::unexpected(error::Error(error::TransportError::io(std::make_error_code(std::errc::invalid_argument),
                                                                 "the socket is not listening")));
  }
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<Core>();
  auto& core = *impl->core;
  core.handler = std::move(handler);
  core.options = std::move(config.options);
  core.token = std::move(config.token);
  core.trigger = config.trigger;
  core.activity = std::move(config.activity);
  core.runtime = std::move(config.runtime);
  impl->drain_cut = std::move(config.drain_cut);
  impl->service = std::make_unique<ModelServiceImpl>(impl->core);
  impl->health = std::make_unique<HealthService>();

  grpc::ServerBuilder builder;
  builder.RegisterService(impl->service.get());
  builder.RegisterAsyncGenericService(&impl->health->generic());
  impl->poller = std::make_shared<server::CompletionPoller>();
  // Model clients ping every 30 s, also while idle between predicts.
  auto started = server::start_async_server(
      builder, *impl->poller,
      {.poller_name = "korvex-model-rpc", .poller_text = "the poller thread", .min_ping_interval_ms = 10'000});
  if (!started) return tl::unexpected(std::move(started.error()));
  impl->server = std::move(*started);
  impl->service->accept_joins(*impl->poller->cq, impl->calls);
  impl->service->accept_unary(*impl->poller->cq);
  impl->health->accept(*impl->poller->cq, impl->calls);
  try {
    if (!korvex_base::async::PollPolicy::off(korvex_base::async::PollPolicy::Kind::stand_in)) {
      impl->stand_in.emplace(korvex_base::async::StandIn::start(impl->poller->idle_poller(), "korvex-model-si"));
    }
  } catch (const std::system_error&) {
    // Without it every request's model call runs on the blocking pool.
  }

  server::serve_listener(core.runtime->executor(), std::move(listener), impl->server.get(), kModelServerLogTarget,
                         impl->core,
                         [core = impl->core, health = impl->health.get()](
                             std::shared_ptr<asio::posix::stream_descriptor> descriptor) {
                           return stop_on_trigger(core, std::move(descriptor), health);
                         });
  return std::unique_ptr<GrpcModelServer>(new GrpcModelServer(std::move(impl)));
}

GrpcModelServer::~GrpcModelServer() {
  if (!impl_) return;
  impl_->core->trigger.trigger("drop");
  wait(korvex_base::Duration::zero());
}

void GrpcModelServer::wait(std::optional<korvex_base::Duration> drain) {
  auto& impl = *impl_;
  std::lock_guard wait_lock(impl.wait_mu);
  if (impl.stopped) return;
  server::wait_accepting_stopped(*impl.core);
  // A drain beyond the clock's range is no limit.
  auto until = drain ? korvex_base::deadline_after(*drain) : std::nullopt;
  if (impl.drain_cut.draining(impl.server.get())) until = std::chrono::steady_clock::now();
  server::shut_down_until(*impl.server, until);
  impl.drain_cut.drained();
  // Every call ended or was cancelled; their last reactions run on the poller.
  impl.calls->wait_none();
  impl.stand_in.reset();
  impl.poller->stop();
  impl.stopped = true;
}

const lifecycle::ShutdownTrigger& GrpcModelServer::trigger() const { return impl_->core->trigger; }

}  // namespace korvex_grpc::model
