/*
 * Decides how an environment id will be served and records it in the handler's shared maps. The
 * pinned horizon is checked against the model, then the resolver is asked: no configuration stores
 * at most a horizon for a spec-less route, while a configuration is checked for frame history and
 * stored as a new entry. Refusals return before either map is touched, so a failed resolution
 * leaves an earlier route in place. Releasing an id clears it from both maps.
 */
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/exception_text.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_runtime/model/adapted_model_handler.hpp"
#include "korvex_runtime/model/history_budget.hpp"
#include "korvex_runtime/model/internal/handler_state.hpp"

namespace korvex_runtime::model {

namespace {

namespace log = korvex_base::log;

constexpr std::string_view kTarget = "korvex_runtime::model";
// Larger horizons are a runtime misconfiguration, not a model's choice.
constexpr std::uint32_t kMaxExecutionHorizon = 1024;

void warn_chunking_inactive(const std::string& env_id, std::uint32_t horizon) {
  KVX_WARN(kTarget,
           "runtime pinned execution_horizon > 1 but the model defines no chunk corner (predict_chunk); chunking is "
           "inactive — the model re-plans every step",
           log::peer_field("env_id", env_id), log::field("execution_horizon", horizon));
}

// The horizon and native-chunk checks that need no resolver.
Result<void> check_horizon(const PredictFn& predict, std::uint32_t horizon, std::optional<std::uint32_t> native) {
  // The bound itself is allowed: 1024 passes and 1025 is refused, whether or not the model
  // declares a native chunk.
  if (horizon > kMaxExecutionHorizon) {
    return tl::unexpected(model_failure(
        fmt::format("runtime pinned execution_horizon={}, over the {} bound", horizon, kMaxExecutionHorizon)));
  }
  if (!native) return {};
  if (!predict.has_chunk() && !predict.has_chunk_batch()) {
    return tl::unexpected(model_failure(fmt::format(
        "model declares native_chunk={} but defines no chunk corner (predict_chunk / predict_chunk_batch); drop the "
        "declaration or add the corner",
        *native)));
  }
  // A native chunk of 8 serves horizons up to 8; a horizon of 16 would need actions the model does
  // not produce in one call.
  if (*native < horizon) {
    return tl::unexpected(model_failure(fmt::format(
        "runtime pinned execution_horizon={} but the model declares native_chunk={}: it cannot produce that many "
        "actions per predict. Lower the horizon to at most {}",
        horizon, *native, *native)));
  }
  return {};
}

asio::awaitable<Result<std::optional<RouteConfig>>> ask_resolver(RouteResolver& resolver, std::string env_id,
                                                                 ContractHandle contract) {
  std::exception_ptr escaped;
  try {
    // Awaited inside the `try`, because an exception from the resolver's coroutine surfaces at the
    // await. It is then returned as an ordinary error, so the caller has one failure path.
    co_return co_await resolver.resolve(std::move(env_id), std::move(contract));
  } catch (...) {
    escaped = std::current_exception();
  }
  co_return tl::unexpected(
      Error::internal(fmt::format("route resolver task panicked: {}", korvex_base::exception_text(escaped))));
}

}  // namespace

asio::awaitable<Result<RouteNeeds>> AdaptedRouteSetup::resolve_adapter(std::string env_id, ContractHandle contract,
                                                                       std::uint32_t execution_horizon,
                                                                       bool delivers_history) {
  auto& state = *state_;
  const std::uint32_t h = execution_horizon;
  const std::optional<std::uint32_t> native = state.predict->native_chunk();
  // Runs before the resolver is asked, so a horizon the model cannot serve fails without that
  // work.
  if (auto ok = check_horizon(*state.predict, h, native); !ok) co_return tl::unexpected(std::move(ok.error()));

  // A missing contract counts as zero environments in the history budget check below.
  const std::uint32_t num_envs = contract ? contract->num_envs : 0;
  auto resolved = co_await ask_resolver(*state.resolver, env_id, contract);
  if (!resolved) co_return tl::unexpected(std::move(resolved.error()));

  // The outer result has already been checked for failure; an empty optional inside it is a valid
  // answer and means a spec-less route.
  if (!*resolved) {
    // Only `has_chunk` counts here: a model with just the batched chunk callable still brings the
    // warning on a spec-less route.
    if (h > 1 && !state.predict->has_chunk()) warn_chunking_inactive(env_id, h);
    // A configured entry left by an earlier resolution would keep serving
    // this id with the old plan; a spec-less resolution replaces it.
    {
      std::lock_guard lock(state.routes_mu);
      state.routes.erase(env_id);
    }
    {
      std::lock_guard lock(state.spec_less_mu);
      // Horizons 0 and 1 are not stored, as a lookup without an entry gives 1. The erase matters
      // when an earlier resolution stored a larger value for this id.
      if (h <= 1) {
        state.spec_less.erase(env_id);
      } else {
        state.spec_less.insert_or_assign(env_id, h);
      }
    }
    co_return RouteNeeds{std::nullopt, native};
  }

  RouteConfig config = std::move(**resolved);
  for (const auto& advisory : config.plan.advisories()) {
    KVX_WARN(kTarget, "adapter advisory: {}", advisory.message, log::peer_field("env_id", env_id),
             log::field("severity", korvex_adapters::to_string(advisory.severity)));
  }
  // A horizon of 0 is treated as 1 from here on.
  const std::uint32_t horizon = std::max<std::uint32_t>(h, 1);
  config.execution_horizon = horizon;
  // A route with a plan chunks through either chunk corner (route_predict's
  // dispatch takes the batched one first).
  if (h > 1 && !state.predict->has_chunk() && !state.predict->has_chunk_batch()) warn_chunking_inactive(env_id, h);

  std::optional<HistoryNeeds> history;
  std::vector<std::string> keys = config.plan.history_keys();
  if (!keys.empty()) {
    // Comes before the choice of history delivery, so an oversized window is refused however its
    // frames would arrive.
    if (auto refused = check_history_budget(config.plan, num_envs, frame_history_limit())) {
      co_return tl::unexpected(model_failure(std::move(*refused)));
    }
    // Stacked inputs need the frame of every step. With delivery the runtime is told which keys to
    // send; without it, horizon 1 still works because each step is a predict. At horizon 4 three
    // of four frames would be missing, so the route is refused.
    if (delivers_history) {
      config.history_negotiated = true;
      history = HistoryNeeds{std::move(keys), false};
    } else if (horizon > 1) {
      const auto stacks = config.plan.stacks();
      // Only the first stacked input is named in the error. This relies on a plan with history
      // keys having at least one stack.
      const auto& [key, stack] = *stacks.begin();
      co_return tl::unexpected(model_failure(fmt::format(
          "frame-stacking (input '{}' stack={}) needs every env step, but the runtime did not offer observation "
          "history (delivers_history) at execution_horizon={}: the window would hold only decision-point frames. Use "
          "a runtime that delivers history, stack=1, or execution_horizon=1.",
          korvex_base::escaped_in_place(key), stack, horizon)));
    }
  }

  auto held = std::make_shared<detail::HeldCounters>();
  // The configuration becomes const here, so the horizon and `history_negotiated` have to be set
  // before. The counters go to both the entry and its slot, which lets `held_state` read them
  // without the entry's lock.
  auto entry = std::make_shared<detail::RouteEntry>(std::make_shared<const RouteConfig>(std::move(config)), held);
  {
    std::lock_guard lock(state.routes_mu);
    // Replaces any earlier entry for the id; a predict already running keeps the old one alive
    // through its own pointer. A stored spec-less horizon may remain, but lookups try the entry
    // first.
    state.routes.insert_or_assign(env_id, detail::RouteSlot{std::move(entry), std::move(held)});
  }
  co_return RouteNeeds{std::move(history), native};
}

asio::awaitable<void> AdaptedRouteSetup::release_adapter(std::string env_id) {
  auto& state = *state_;
  std::shared_ptr<detail::RouteEntry> dropped;  // freed after the lock is let go
  {
    // An id may be in either map, so both are cleared; an unknown id changes nothing.
    std::lock_guard lock(state.routes_mu);
    auto it = state.routes.find(env_id);
    if (it != state.routes.end()) {
      dropped = std::move(it->second.entry);
      state.routes.erase(it);
    }
  }
  {
    std::lock_guard lock(state.spec_less_mu);
    state.spec_less.erase(env_id);
  }
  co_return;
}

}  // namespace korvex_runtime::model
