/*
 * Takes a model handler through a served or a local run and then its close, joining both results
 * into one. Serving goes through bind, which gathers what it needs in Fields, and serve, which
 * starts the server, waits for its end, removes the socket file and calls close_model. A local run
 * awaits run_local and then close_handler. In both paths the handler sits behind an async mutex,
 * so its close cannot overlap a call that holds the lock.
 */
#include "korvex_runtime/model/worker.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "korvex_base/async/block_on.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_grpc/model/server.hpp"
#include "korvex_runtime/model/local_run.hpp"

namespace korvex_runtime::model {

namespace lifecycle = korvex_grpc::lifecycle;
using korvex_base::async::Runtime;

namespace {

constexpr std::string_view kServeContext = "model server failed";
constexpr std::string_view kLocalRunContext = "local model run failed";

// The close's outcome, delivered once.
struct CloseSlot {
  std::mutex mu;
  // Read and written under mu. A second set_value on the promise would throw, so later outcomes
  // are dropped.
  bool delivered = false;
  std::promise<Result<void>> promise;

  void deliver(Result<void> outcome) {
    std::lock_guard lock(mu);
    if (delivered) return;
    delivered = true;
    promise.set_value(std::move(outcome));
  }
};

asio::awaitable<void> close_task(SharedHandler handler, std::shared_ptr<CloseSlot> slot) {
  Result<void> closed;
  {
    // The lock is held only inside this block, so it is released before the waiting thread learns
    // the outcome.
    auto locked = co_await handler->lock();
    closed = co_await (*locked)->on_close();
  }
  slot->deliver(std::move(closed));
}

asio::awaitable<void> close_after_abandoned_call(SharedHandler handler) {
  auto locked = co_await handler->lock();
  (void)co_await (*locked)->on_close();
}

// Closes the handler once the run is over. Nothing of the run holds the
// handler then, unless a call of it was abandoned and has not returned (a
// policy that never returns); its close waits for that call without holding
// up the run's end.
// With a limit (a cancelled run, which must end), a close still running
// after it goes on alone and the close's result is a Timeout.
asio::awaitable<Result<void>> close_handler(SharedHandler handler, std::optional<korvex_base::Duration> limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A failed try_lock means a call still holds the handler. Waiting here would tie the run's end
  // to that call, so the close is handed to a coroutine with its own handler reference, and the
  // caller sees a plain success.
  auto locked = handler->try_lock();
  if (!locked) {
    asio::co_spawn(executor, close_after_abandoned_call(std::move(handler)), asio::detached);
    co_return Result<void>{};
  }
  // Without a limit, or with one past the clock's range, there is no deadline and the close is
  // awaited directly.
  const auto deadline = limit ? korvex_base::deadline_after(*limit) : std::nullopt;
  if (!deadline) co_return co_await (**locked)->on_close();
  auto [tx, rx] = korvex_base::async::make_oneshot<Result<void>>();
  // The guard and the sender move into the detached coroutine, so the handler stays locked until
  // its close returns, even after the deadline has passed here.
  asio::co_spawn(
      executor,
      [locked = std::move(*locked), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        (void)tx.send(co_await (*locked)->on_close());
      },
      asio::detached);
  auto wait = [](korvex_base::async::OneshotReceiver<Result<void>>& closed,
                 std::chrono::steady_clock::time_point until) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await (closed.wait() || timer.async_wait(asio::use_awaitable));
  };
  // The two branches run as parallel coroutines; on a runtime with several threads the strand
  // keeps them from touching the shared wait state at once.
  co_await asio::co_spawn(asio::make_strand(executor), wait(rx, *deadline), asio::use_awaitable);
  // Looks at the receiver rather than at which branch won, so a close that finishes right at the
  // deadline still counts.
  if (auto closed = rx.try_receive()) co_return std::move(*closed);
  co_return tl::unexpected(Error::timeout(*limit));
}

std::string server_error_text(const korvex_grpc::error::Error& error) {
  if (const auto* transport = error.get_if<korvex_grpc::error::TransportError>()) {
    if (!transport->message.empty()) return transport->message;
  }
  return korvex_grpc::error::to_string(error);
}

}  // namespace

Result<void> close_model(Runtime& runtime, SharedHandler handler, std::optional<korvex_base::Duration> timeout) {
  // Shared by the coroutine, its completion handler and this call, since a late close delivers
  // after this call has returned.
  auto slot = std::make_shared<CloseSlot>();
  auto outcome = slot->promise.get_future();
  // If the close throws, close_task never reaches its own deliver; without this one a caller with
  // no limit would wait forever.
  asio::co_spawn(runtime.executor(), close_task(std::move(handler), slot), [slot](std::exception_ptr failure) {
    if (failure) slot->deliver(tl::unexpected(Error::internal("the model's close failed unexpectedly")));
  });
  // A limit beyond the clock's range is no limit.
  const auto deadline = timeout ? korvex_base::deadline_after(*timeout) : std::nullopt;
  if (deadline && outcome.wait_until(*deadline) != std::future_status::ready) {
    return tl::unexpected(Error::timeout(*timeout));
  }
  return outcome.get();
}

struct BoundModelServer::Fields {
  std::shared_ptr<Runtime> runtime;
  SharedHandler handler;
  std::shared_ptr<ModelServiceRequests> requests;
  std::optional<korvex::bound::BoundListener> listener;
  korvex::address::BindAddress local_addr{korvex::address::BindAddress::Tcp{}};
  lifecycle::ShutdownTrigger trigger;
  korvex_grpc::model::DrainCut drain_cut;
  std::optional<lifecycle::ActivitySender> activity;
  korvex::serve_options::ServeOptions options;
  std::string token;
};

BoundModelServer::BoundModelServer(std::unique_ptr<Fields> fields) : fields_(std::move(fields)) {}
// Defined here because unique_ptr needs the complete Fields to destroy it, and the header only
// declares that type.
BoundModelServer::BoundModelServer(BoundModelServer&&) noexcept = default;
BoundModelServer& BoundModelServer::operator=(BoundModelServer&&) noexcept = default;
BoundModelServer::~BoundModelServer() = default;

const korvex::address::BindAddress& BoundModelServer::local_addr() const { return fields_->local_addr; }
const lifecycle::ShutdownTrigger& BoundModelServer::trigger() const { return fields_->trigger; }
const korvex_grpc::model::DrainCut& BoundModelServer::drain_cut() const { return fields_->drain_cut; }
int BoundModelServer::listener_fd() const { return fields_->listener ? fields_->listener->fd() : -1; }

Result<void> BoundModelServer::serve() && {
  // From here the accessors have nothing to read, so callers copy the trigger, the drain cut and
  // the address before they call serve.
  auto fields = std::move(fields_);
  Result<void> served;
  {
    korvex_grpc::model::ModelServerConfig config;
    config.options = korvex::serve_options::to_transport(fields->options);
    config.token = fields->token;
    config.trigger = fields->trigger;
    config.drain_cut = fields->drain_cut;
    config.activity = std::move(fields->activity);
    config.runtime = fields->runtime;
    // The descriptor passes to the server, while the listener object stays behind to remove its
    // socket file.
    auto server = korvex_grpc::model::GrpcModelServer::start(
        fields->requests, korvex_grpc::ListeningSocket(fields->listener->release_fd()), std::move(config));
    if (!server) {
      // Kept rather than returned, so that the socket removal and the close below still run.
      served = tl::unexpected(Error::server(server_error_text(server.error())));
    } else {
      (*server)->wait(fields->options.drain_timeout);
    }
  }
  // After success and failure alike; a failed removal is ignored.
  fields->listener->remove_socket_file();
  fields->listener.reset();
  auto closed = close_model(*fields->runtime, fields->handler, fields->options.close_timeout);
  return korvex::error::join_results(kServeContext, std::move(served), std::move(closed));
}

ModelWorker::ModelWorker(std::shared_ptr<ModelHandler> handler, std::shared_ptr<Runtime> runtime)
    : handler_(std::move(handler)), runtime_(std::move(runtime)) {}

Result<BoundModelServer> ModelWorker::bind(ServeModelOptions options) && {
  auto fields = std::make_unique<BoundModelServer::Fields>();
  fields->runtime = runtime_;
  fields->handler = std::make_shared<korvex_base::async::AsyncMutexed<std::shared_ptr<ModelHandler>>>(handler_);
  ModelServiceState state;
  state.handler = fields->handler;
  // Has to come before handler_ is reset below; after that the worker holds no reference and the
  // handler is reached through the mutex.
  state.route_setup = handler_->route_setup();
  handler_.reset();
  fields->options = options.serve_options();
  fields->token = std::move(options.token);
  fields->activity = lifecycle::start_idle_shutdown(runtime_->executor(), fields->options.idle_timeout, fields->trigger);
  fields->requests = std::make_shared<ModelServiceRequests>(std::move(state));
  auto listener = korvex::bound::BoundListener::bind(options.address);
  if (!listener) return tl::unexpected(std::move(listener).error());
  // Asked for TCP port 0, the system picks a port, so the address is read back from the socket
  // before the listener is moved.
  auto local = listener->local_addr();
  if (!local) return tl::unexpected(std::move(local).error());
  fields->listener.emplace(std::move(*listener));
  fields->local_addr = std::move(*local);
  return BoundModelServer(std::move(fields));
}

Result<void> ModelWorker::serve(ServeModelOptions options) && {
  auto bound = std::move(*this).bind(std::move(options));
  if (!bound) return tl::unexpected(std::move(bound).error());
  return std::move(*bound).serve();
}

asio::awaitable<Result<RuntimeReport>> ModelWorker::run_local_cancellable_async(
    RunLocalOptions options, korvex_base::async::CancellationToken cancel) && {
  // The coroutine body starts only when awaited, so the worker must still exist then; after this
  // move the run no longer uses it.
  auto handler = std::make_shared<korvex_base::async::AsyncMutexed<std::shared_ptr<ModelHandler>>>(std::move(handler_));
  auto report = co_await run_local(handler, options, cancel);
  std::optional<korvex_base::Duration> limit;
  // Only a cancelled run is limited, by default to 5 seconds; a run that ended by itself waits for
  // its close without limit.
  if (cancel.is_cancelled()) limit = options.timeouts.close;
  auto closed = co_await close_handler(handler, limit);
  co_return korvex::error::join_results(kLocalRunContext, std::move(report), std::move(closed));
}

Result<RuntimeReport> ModelWorker::run_local_cancellable(RunLocalOptions options,
                                                         korvex_base::async::CancellationToken cancel) && {
  auto runtime = runtime_;
  return korvex_base::async::block_on(*runtime,
                                      std::move(*this).run_local_cancellable_async(std::move(options), std::move(cancel)));
}

}  // namespace korvex_runtime::model
