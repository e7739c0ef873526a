// The end of a route: the environment close and the model release, run side
// by side, each abandoned once the close timeout has passed. Their failures
// are logged and never change the route's result.
#include <exception>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "korvex_base/log.hpp"
#include "korvex_runtime/driver/close_log.hpp"
#include "korvex_runtime/driver/internal/guarded_call.hpp"
#include "korvex_runtime/driver/internal/run.hpp"
#include "korvex_runtime/hooks/invoke.hpp"

namespace korvex_runtime::driver {

namespace {

using korvex_base::log::field;
using hooks::kDriverTarget;

// The error text is filled in for Failed alone. A default result means Done, which is also what
// release_model reports when there is no model.
struct CloseResult {
  enum class Kind : std::uint8_t { Done, Failed, TimedOut };
  Kind kind = Kind::Done;
  std::string error;
};

// Folds the ways a call can go wrong into a value: the limit passing gives TimedOut, an error
// result or a std::exception gives Failed. That keeps one failing close from cutting the other
// short when both are awaited together.
template <typename F>
asio::awaitable<CloseResult> bounded_close(F call, korvex_base::Duration limit) {
  CloseResult result;
  try {
    auto outcome = co_await call_within(std::move(call), limit);
    if (!outcome) {
      result.kind = CloseResult::Kind::TimedOut;
    } else if (!*outcome) {
      result = CloseResult{CloseResult::Kind::Failed, std::move(*outcome).error()};
    }
  } catch (const std::exception& e) {
    result = CloseResult{CloseResult::Kind::Failed, e.what()};
  }
  co_return result;
}

asio::awaitable<CloseResult> close_env(std::shared_ptr<EnvSide> env, korvex_base::Duration limit) {
  // The env is told the limit as well, and call_within applies it from outside should the env not
  // keep to it. The captured handle keeps the env alive during the call.
  auto call = [env, limit]() { return env->close(limit); };
  co_return co_await bounded_close(std::move(call), limit);
}

asio::awaitable<CloseResult> release_model(std::shared_ptr<ModelSide> model,
                                           korvex::model::v1::ReleaseAdapterRequest request,
                                           korvex_base::Duration limit) {
  // The model can be absent here, for instance when settle_predict gave up waiting for it; that
  // counts as Done and logs nothing more.
  if (!model) co_return CloseResult{};
  auto call = [model, request = std::move(request)]() mutable { return model->release_adapter(std::move(request)); };
  co_return co_await bounded_close(std::move(call), limit);
}

void log_model_close_result(const CloseResult& outcome, std::string_view reason, korvex_base::Duration limit) {
  switch (outcome.kind) {
    case CloseResult::Kind::Done:
      return;
    case CloseResult::Kind::TimedOut:
      KVX_WARN(kDriverTarget, "model route close timed out during route shutdown; relying on owner shutdown",
               field("timeout_ms", limit.as_millis()), field("reason", reason));
      return;
    case CloseResult::Kind::Failed:
      warn_model_close_failed(outcome.error, reason);
      return;
  }
}

}  // namespace

asio::awaitable<void> shutdown_terminal_route(Route& route, korvex::model::v1::ReleaseAdapterRequest request,
                                              std::string reason) {
  using namespace asio::experimental::awaitable_operators;
  const korvex_base::Duration limit = route.d.spec.close_timeout;
  if (route.d.spec.close_env) {
    // Neither call starts before the await below. Run side by side, they share the time: with a
    // limit of 5 seconds the shutdown takes about 5, not 10. The && would cancel one side if the
    // other threw, which bounded_close prevents for the failures it turns into results.
    auto closing = close_env(route.d.env, limit);
    auto releasing = release_model(route.d.model, std::move(request), limit);
    auto [closed, released] = co_await (std::move(closing) && std::move(releasing));
    if (closed.kind == CloseResult::Kind::Failed) {
      KVX_WARN(kDriverTarget, "environment close failed during route shutdown",
               field("error", std::string_view(closed.error)));
    } else if (closed.kind == CloseResult::Kind::TimedOut) {
      KVX_WARN(kDriverTarget, "environment close timed out during route shutdown; abandoning close",
               field("timeout_ms", limit.as_millis()));
    }
    log_model_close_result(released, reason, limit);
    co_return;
  }
  // With close_env unset the environment is left open and just the model is released, under the
  // same limit.
  KVX_DEBUG(kDriverTarget, "skipping environment close for adapter; endpoint remains owned by the run",
            korvex_base::log::peer_field("env_id", route.state.env_id()), field("reason", std::string_view(reason)));
  auto releasing = release_model(route.d.model, std::move(request), limit);
  auto released = co_await std::move(releasing);
  log_model_close_result(released, reason, limit);
}

}  // namespace korvex_runtime::driver
