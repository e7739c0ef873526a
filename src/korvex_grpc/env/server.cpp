#include "korvex_grpc/env/server.hpp"

#include "korvex_base/async/poll_policy.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>


#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <grpcpp/grpcpp.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex_base/log.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_base/text.hpp"
#include "korvex_grpc/env/deadline.hpp"
#include "korvex_grpc/env/dispatch.hpp"
#include "korvex_grpc/env/join_slot.hpp"
#include "korvex_grpc/env/join_stream.hpp"
#include "korvex_grpc/server/internal/completer_executor.hpp"
#include "korvex_grpc/env/session.hpp"
#include "korvex_grpc/helpers/auth.hpp"
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"
#include "korvex_grpc/lifecycle/remote_shutdown.hpp"
#include "korvex_grpc/server/async_server.hpp"
#include "korvex_grpc/server/completion_queue.hpp"
#include "korvex_grpc/server/shutdown_answer.hpp"
#include "korvex_grpc/server/unary_call.hpp"
#include "korvex_grpc/wire/spec.hpp"
#include "korvex_proto/negotiation.hpp"
#include "korvex_proto/peer_info.hpp"

namespace korvex_grpc::env {

namespace pb = korvex::env::v1;
namespace log = korvex_base::log;
using korvex_base::async::Runtime;

namespace {

constexpr const char* kInvalidToken = "invalid env token";
constexpr const char* kSlotTaken =
    "environment already has an active Join session; only one client may be connected at a time";
constexpr const char* kShuttingDown = "server shutting down";
// How long a Join arriving while another session is live waits for it to
// end before it is refused: a client dropped without a close ends its call
// a moment later, possibly after the next client (often the same program,
// run again) has already asked.
constexpr std::chrono::milliseconds kLiveSessionGrace{1000};
// What every call and Join session shares with the server.
struct Core {
  std::shared_ptr<Environment> env;
  SharedTracker tracker = std::make_shared<korvex_base::async::AsyncMutexed<EpisodeTracker>>();
  lifecycle::ShutdownTrigger trigger;
  StopEndedWorkers stop_ended_workers;
  lifecycle::ServeOptions options;
  std::string token;
  std::optional<lifecycle::ActivitySender> activity;
  std::shared_ptr<JoinSlot> slot = std::make_shared<JoinSlot>(kLiveSessionGrace, kMaxWaitingJoins);
  Runtime::Executor executor;
  std::function<void()> on_session_end;  // a test's hold on each session's end

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  bool stopping = false;  // the trigger fired and accepting has stopped
  std::size_t sessions = 0;
  std::size_t accept_tasks = 0;  // the accept loop and the trigger watch
  std::vector<std::weak_ptr<JoinStream>> streams;
  // What the sessions are doing, for a stop past its drain: a start then
  // wakes the wait on `changed`.
  SessionOperations operations{[this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  }};

  Core(std::shared_ptr<Environment> e, lifecycle::ShutdownTrigger t, lifecycle::ServeOptions o, Runtime::Executor ex)
      : env(std::move(e)), trigger(std::move(t)), options(std::move(o)), token(options.token.value_or("")), executor(ex) {}

  bool authorized(const grpc::ServerContextBase& context) const {
    return helpers::auth::caller_authorized(context, token);
  }
};

// A text the peer chose, as a log line may show it: cut to the shown limit,
// quoted and escaped unless it is plain (an empty one stays empty).
std::string peer_text(std::string_view text) {
  return text.empty() ? std::string() : korvex_base::quoted_if_needed(korvex_base::shortened(text));
}

std::string join_texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  return korvex_base::shown_list(texts, [](const std::string& t) { return t.empty() ? t : korvex_base::quoted_if_needed(t); });
}

grpc::Status answer_handshake(Core& core, const grpc::ServerContextBase& context, const pb::HandshakeRequest& request,
                              pb::HandshakeResponse& response) {
  const auto& peer = request.base().peer_info();  // all-empty when absent
  log::SpanGuard span(log::Level::Info, kServerLogTarget, "korvex.grpc.server.handshake",
                      log::peer_field("peer_component", peer.component()),
                      log::peer_field("peer_version", peer.package_version()));
  if (!core.authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
  if (!request.has_base()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base");
  const auto& base = request.base();
  // Every text here is the peer's: escaped, so none can start a log line of its own.
  KVX_INFO(kServerLogTarget, "Handshake from {} v{} (protocol {}, offered editions [{}])", peer_text(peer.component()),
           peer_text(peer.package_version()), peer_text(base.protocol_generation()),
           join_texts(base.supported_workflow_editions()));

  const bool compatible = korvex_proto::evaluate_handshake(base.protocol_generation());
  auto* out = response.mutable_base();
  out->set_compatible(compatible);
  *out->mutable_peer_info() = korvex_proto::peer_info(korvex_proto::kComponentEnv);
  if (core.env->steps_lanes()) *out->mutable_capabilities() = korvex_proto::capability_map({kSubsetStepCapability});
  for (auto& edition : korvex_proto::supported_workflow_editions()) out->add_supported_workflow_editions(edition);
  if (!compatible) {
    out->set_error_message(korvex_proto::generation_mismatch_message(base.protocol_generation()));
    return grpc::Status::OK;
  }
  auto* contract = response.mutable_env_contract();
  *contract = korvex_grpc::wire::env_contract_to_proto(core.env->contract());
  contract->set_num_envs(static_cast<std::uint32_t>(core.env->num_envs()));
  return grpc::Status::OK;
}

grpc::Status answer_shutdown(Core& core, const grpc::ServerContextBase& context, const pb::ShutdownRequest& request,
                             pb::ShutdownResponse& response) {
  if (!core.authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
  if (!request.has_base()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base");
  return server::answer_remote_shutdown(core.options.allow_remote_shutdown, core.trigger, request.base(),
                                        *response.mutable_base(), "environment");
}

// Every method runs on gRPC's asynchronous API with a poller thread of the
// server's own: a request wakes that thread directly. (With any callback
// method, gRPC adds its own polling threads, which take the connection's
// events and hand them on, tens of microseconds per round trip.) Join is
// served on raw bytes, so the session can tell a message that is not a
// JoinRequest from the client's end of the stream; so are Handshake and
// Shutdown, whose requests are decoded with the protocol's checks.
using EnvServiceBase = pb::EnvService::WithRawMethod_Handshake<
    pb::EnvService::WithRawMethod_Join<pb::EnvService::WithRawMethod_Shutdown<pb::EnvService::Service>>>;

class EnvServiceImpl final : public EnvServiceBase {
 public:
  explicit EnvServiceImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Handshake and Shutdown calls, on the server's completion queue.
  void accept_unary(grpc::ServerCompletionQueue& cq) {
    server::serve_raw_unary<pb::HandshakeRequest, pb::HandshakeResponse>(*this, &EnvServiceImpl::RequestHandshake, cq,
                                                                         core_, answer_handshake);
    server::serve_raw_unary<pb::ShutdownRequest, pb::ShutdownResponse>(*this, &EnvServiceImpl::RequestShutdown, cq,
                                                                       core_, answer_shutdown);
  }

  // The Join calls, on the server's completion queue.
  void accept_joins(grpc::ServerCompletionQueue& cq, std::shared_ptr<server::LiveCalls> calls) {
    JoinStream::accept(
        [this, &cq](grpc::ServerContext* context, grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream,
                    void* tag) { RequestJoin(context, stream, &cq, &cq, tag); },
        cq,
        std::make_shared<const JoinStream::Admission>(
            [core = core_](const grpc::ServerContextBase& context, std::shared_ptr<JoinStream> stream) {
              return admit_join(core, context, std::move(stream));
            }),
        std::move(calls));
  }

 private:
  static std::optional<grpc::Status> admit_join(const std::shared_ptr<Core>& core_ptr,
                                                const grpc::ServerContextBase& context,
                                                std::shared_ptr<JoinStream> stream) {
    auto& core = *core_ptr;
    if (!core.authorized(context)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kInvalidToken);
    {
      std::lock_guard lock(core.mu);
      if (core.stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDown);
    }
    auto arrival = core.slot->arrive(stream);
    if (arrival.slot) {
      start_session(core_ptr, std::move(stream), std::move(*arrival.slot));
      return std::nullopt;
    }
    if (!arrival.waiter) return refuse_taken_slot();
    // Another session holds the slot; it may be one whose client has just
    // gone (the call ends a moment after the client let go of it) or one that
    // only finishes an operation it had started. The call waits for it on
    // the runtime; nothing here may block the poller thread, which is the
    // one that learns of the other call's end.
    asio::co_spawn(asio::make_strand(core.executor), wait_for_slot(core_ptr, std::move(stream), std::move(arrival.waiter)),
                   asio::detached);
    return std::nullopt;
  }

  static grpc::Status refuse_taken_slot() {
    KVX_WARN(kServerLogTarget, "rejecting Join stream: environment already has an active session");
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kSlotTaken);
  }

  static asio::awaitable<void> wait_for_slot(std::shared_ptr<Core> core, std::shared_ptr<JoinStream> stream,
                                             std::shared_ptr<JoinSlot::Waiter> waiter) {
    auto waited = co_await core->slot->wait(std::move(waiter));
    switch (waited.outcome) {
      case JoinSlot::Outcome::Admitted:
        start_session(core, std::move(stream), std::move(*waited.slot));
        break;
      case JoinSlot::Outcome::Refused:
        stream->finish(refuse_taken_slot());
        break;
      case JoinSlot::Outcome::CallEnded:
        stream->finish(grpc::Status(grpc::StatusCode::CANCELLED, "Join call cancelled"));
        break;
      case JoinSlot::Outcome::Stopping:
        stream->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDown));
        break;
    }
  }

  // Runs the session of a call that holds the Join slot.
  static void start_session(const std::shared_ptr<Core>& core_ptr, std::shared_ptr<JoinStream> stream,
                            JoinSlotGuard guard) {
    auto& core = *core_ptr;
    {
      std::lock_guard lock(core.mu);
      ++core.sessions;
      std::erase_if(core.streams, [](const auto& s) { return s.expired(); });
      core.streams.push_back(stream);
      // The trigger may have fired since the check above.
      if (core.stopping) stream->shut_down();
    }
    // The session runs wherever its waits complete: a request goes on from
    // the poller thread that read it (to its lane, for a lane request), and
    // a request the session ran itself goes on from the thread that finished
    // its operation to the write. The session is one coroutine, so its steps
    // never overlap. Its end is told on the runtime: the last hold on the
    // server's state must not be dropped on a lane thread, whose environment
    // it may own.
    asio::co_spawn(server::internal::CompleterExecutor(asio::query(core.executor, asio::execution::context)),
                   run_join_session(std::move(guard), core.env, core.tracker, stream, core.activity,
                                    core.env->steps_lanes(), core.stop_ended_workers,
                                    std::shared_ptr<SessionOperations>(core_ptr, &core.operations)),
                   asio::bind_executor(core.executor, [core = core_ptr, stream](std::exception_ptr failure) {
                     if (core->on_session_end) core->on_session_end();
                     if (failure) {
                       KVX_ERROR(kServerLogTarget, "Join session ended abnormally");
                     }
                     // A session that ended normally has finished the call already.
                     stream->finish(grpc::Status(grpc::StatusCode::INTERNAL, "Join session failed"));
                     std::lock_guard lock(core->mu);
                     --core->sessions;
                     core->changed.notify_all();
                   }));
  }

  std::shared_ptr<Core> core_;
};

// Once the trigger fires: stop accepting, then have every open Join session
// end after its current request.
asio::awaitable<void> stop_on_trigger(std::shared_ptr<Core> core,
                                     std::shared_ptr<asio::posix::stream_descriptor> listener) {
  co_await core->trigger.cancelled();
  std::error_code ignored;
  listener->close(ignored);
  std::vector<std::shared_ptr<JoinStream>> open;
  {
    std::lock_guard lock(core->mu);
    core->stopping = true;
    for (auto& weak : core->streams) {
      if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
    core->changed.notify_all();
  }
  core->slot->close();
  for (auto& stream : open) stream->shut_down();
}

using JoinPoller = server::CompletionPoller;

}  // namespace

struct GrpcEnvServer::Impl {
  std::shared_ptr<Runtime> runtime;
  bool owns_runtime = false;
  std::shared_ptr<Core> core;
  // The service must outlive the gRPC server that calls it.
  std::unique_ptr<EnvServiceImpl> service;
  std::unique_ptr<grpc::Server> server;
  // The Join calls' completion queue and the thread that polls it. Stopped
  // once no session can start an operation on it any more.
  std::shared_ptr<JoinPoller> poller;
  // The Join calls whose gRPC objects are alive: a call's last reactions
  // (a failed read that looks again once queued events have run) still start
  // operations on the queue after its session has ended, so the queue is shut
  // down only once there are none.
  std::shared_ptr<server::LiveCalls> calls = std::make_shared<server::LiveCalls>();

  std::mutex wait_mu;
  bool stopped = false;
  // Ready once the sessions that outlived the drain have ended.
  std::optional<std::shared_future<void>> lingering;
};

namespace {

// What a server whose session outlived the drain leaves behind, let go once
// that session has ended. The gRPC server and its service go only after the
// poller thread has drained the queue: the requests they had armed there
// (gRPC's own for unknown methods among them) come back failed from the
// shutdown, and taking one reads the server it belongs to.
struct Remains {
  std::shared_future<void> pending;
  std::shared_ptr<server::LiveCalls> calls;
  std::shared_ptr<JoinPoller> poller;
  std::unique_ptr<EnvServiceImpl> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<Runtime> runtime;  // when the server owns it

  void release() {
    pending.wait();
    calls->wait_none();
    poller->stop();
    server.reset();
    service.reset();
    if (runtime) runtime->join();
  }
};

}  // namespace

GrpcEnvServer::GrpcEnvServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<GrpcEnvServer>, error::Error> GrpcEnvServer::start(std::shared_ptr<Environment> env,
                                                                               ListeningSocket listener,
                                                                               EnvServerConfig config) {
  if (!listener.valid()) {
    return tl::unexpected(error::Error(error::TransportError::io(std::make_error_code(std::errc::bad_file_descriptor))));
  }
  auto impl = std::make_unique<Impl>();
  impl->owns_runtime = config.runtime == nullptr;
  impl->runtime = config.runtime ? std::move(config.runtime)
                                 : std::make_shared<Runtime>(Runtime::Options{.name = "korvex-env"});
  auto options = lifecycle::apply_remote_shutdown_opt_in(std::move(config.options), lifecycle::remote_shutdown_env_value());
  impl->core = std::make_shared<Core>(std::move(env), config.trigger, std::move(options), impl->runtime->executor());
  impl->core->stop_ended_workers = std::move(config.stop_ended_workers);
  impl->core->on_session_end = std::move(config.on_session_end);
  impl->service = std::make_unique<EnvServiceImpl>(impl->core);

  grpc::ServerBuilder builder;
  builder.RegisterService(impl->service.get());
  impl->poller = std::make_shared<JoinPoller>();
  const auto ping_ms = std::min<std::uint64_t>(config.min_client_ping_interval.as_millis(), INT32_MAX);
  auto started = server::start_async_server(
      builder, *impl->poller,
      {.poller_name = "korvex-env-join", .poller_text = "the Join poller thread", .min_ping_interval_ms = static_cast<int>(ping_ms)});
  if (!started) return tl::unexpected(std::move(started.error()));
  impl->server = std::move(*started);
  impl->service->accept_joins(*impl->poller->cq, impl->calls);
  impl->service->accept_unary(*impl->poller->cq);
  if (!korvex_base::async::PollPolicy::off(korvex_base::async::PollPolicy::Kind::stand_in)) {
    impl->core->env->offer_idle_poller(impl->poller->idle_poller());
  }

  // No connection is accepted before this, so no call can miss the sender.
  impl->core->activity =
      lifecycle::start_idle_shutdown(impl->runtime->executor(), impl->core->options.idle_timeout, impl->core->trigger);

  server::serve_listener(impl->runtime->executor(), std::move(listener), impl->server.get(), kServerLogTarget, impl->core,
                         [core = impl->core](std::shared_ptr<asio::posix::stream_descriptor> descriptor) {
                           return stop_on_trigger(core, std::move(descriptor));
                         });
  return std::unique_ptr<GrpcEnvServer>(new GrpcEnvServer(std::move(impl)));
}

GrpcEnvServer::~GrpcEnvServer() {
  if (!impl_) return;
  impl_->core->trigger.trigger("drop");
  impl_->core->options.drain_timeout = korvex_base::Duration::zero();
  wait();
}

void GrpcEnvServer::wait() {
  auto& impl = *impl_;
  std::lock_guard wait_lock(impl.wait_mu);
  if (impl.stopped) return;
  auto& core = *impl.core;
  server::wait_accepting_stopped(core);
  // Join sessions are ending on their own; the drain bounds the calls that
  // do not (a session stuck in a late environment operation), and this wait.
  const auto& drain = core.options.drain_timeout;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  if (drain) drain_until = korvex_base::deadline_after(*drain);
  server::shut_down_until(*impl.server, drain_until);
  bool lingering = false;
  {
    std::unique_lock lock(core.mu);
    auto ended = [&] { return core.sessions == 0; };
    if (!drain_until) {
      core.changed.wait(lock, ended);
    } else if (!core.changed.wait_until(lock, *drain_until, ended)) {
      // Every call is cancelled by now. A session that is only ending (its
      // call over, its end still being told on the runtime) is gone in a
      // moment; only one inside an environment operation may never return.
      core.operations.watch();
      core.changed.wait(lock, [&] { return ended() || core.operations.any_inside(); });
      lingering = !ended();
    }
    // The idle watchdog ends once its channel has no sender left.
    core.activity.reset();
  }
  if (lingering) {
    KVX_WARN(kServerLogTarget,
             "a Join session is still inside an environment operation after the drain timeout; no longer waiting for it");
    impl.lingering = std::async(std::launch::deferred, [core = impl.core] {
                       std::unique_lock lock(core->mu);
                       core->changed.wait(lock, [&] { return core->sessions == 0; });
                     }).share();
    // The runtime (when the server owns it), the Join poller, and the gRPC
    // server and service whose tags the poller still takes must outlive the
    // session still on them; they go once it has ended, on a thread of their
    // own.
    auto remains = std::make_shared<Remains>(Remains{.pending = *impl.lingering,
                                                     .calls = impl.calls,
                                                     .poller = std::move(impl.poller),
                                                     .service = std::move(impl.service),
                                                     .server = std::move(impl.server),
                                                     .runtime = impl.owns_runtime ? impl.runtime : nullptr});
    try {
      // Unnamed, as it always was: it keeps the name of the thread shutting
      // the server down.
      korvex_base::ProcessThreads::start("", [remains] { remains->release(); });
    } catch (const std::system_error&) {
      new std::shared_ptr<Remains>(std::move(remains));  // kept for the life of the process
    }
  } else {
    impl.calls->wait_none();
    impl.poller->stop();
    if (impl.owns_runtime) impl.runtime->join();
  }
  impl.stopped = true;
}

std::optional<std::shared_future<void>> GrpcEnvServer::sessions_pending() const { return impl_->lingering; }

void GrpcEnvServer::shutdown(std::string reason) {
  impl_->core->trigger.trigger(std::move(reason));
  wait();
}

const lifecycle::ShutdownTrigger& GrpcEnvServer::trigger() const { return impl_->core->trigger; }

const lifecycle::ServeOptions& GrpcEnvServer::options() const { return impl_->core->options; }

Runtime& GrpcEnvServer::runtime() { return *impl_->runtime; }

}  // namespace korvex_grpc::env
