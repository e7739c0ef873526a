// The state an adapted handler shares with its route setup and with the
// blocking tasks of its predicts: the routes, the spec-less horizons, the
// adapter-time counter and the short-chunk warning flag.
//
// Lock order: the routes map before an entry, never the other way; the
// spec-less mutex is never held together with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "korvex_adapters/stateful/frame_buffers.hpp"
#include "korvex_runtime/model/predict_fn.hpp"
#include "korvex_runtime/model/route_config.hpp"
#include "korvex_runtime/model/route_resolver.hpp"

namespace korvex_runtime::model::detail {

// Written under the entry's lock, read without it, so reporting never waits
// for a predict in progress.
struct HeldCounters {
  std::atomic<std::uint64_t> episodes{0};
  std::atomic<std::uint64_t> bytes{0};
};

struct RouteEntry {
  RouteEntry(std::shared_ptr<const RouteConfig> c, std::shared_ptr<HeldCounters> h)
      : config(std::move(c)), held(std::move(h)) {}

  std::mutex mu;
  // Never changed; predicts take a handle and call the model unlocked.
  const std::shared_ptr<const RouteConfig> config;
  korvex_adapters::stateful::FrameBuffers buffers;  // guarded by mu
  const std::shared_ptr<HeldCounters> held;

  // With mu held.
  void publish_held() {
    held->episodes.store(buffers.episode_count(), std::memory_order_relaxed);
    held->bytes.store(buffers.state_bytes(), std::memory_order_relaxed);
  }
};

struct RouteSlot {
  std::shared_ptr<RouteEntry> entry;
  std::shared_ptr<HeldCounters> held;
};

struct HandlerState {
  HandlerState(std::shared_ptr<PredictFn> p, std::shared_ptr<RouteResolver> r, asio::any_io_executor b)
      : predict(std::move(p)), resolver(std::move(r)), blocking(std::move(b)) {}

  const std::shared_ptr<PredictFn> predict;
  const std::shared_ptr<RouteResolver> resolver;
  const asio::any_io_executor blocking;

  mutable std::mutex routes_mu;
  std::unordered_map<std::string, RouteSlot> routes;  // guarded by routes_mu

  mutable std::mutex spec_less_mu;
  // Only horizons above 1; an absent id means 1.
  std::unordered_map<std::string, std::uint32_t> spec_less;  // guarded by spec_less_mu

  std::atomic<std::uint64_t> adapter_ns{0};
  // Limits the short-chunk warning to once per handler.
  std::atomic<bool> warned_short_chunk{false};

  std::shared_ptr<RouteEntry> entry(const std::string& env_id) const {
    std::lock_guard lock(routes_mu);
    auto it = routes.find(env_id);
    return it == routes.end() ? nullptr : it->second.entry;
  }

  std::uint32_t spec_less_horizon(const std::string& env_id) const {
    std::lock_guard lock(spec_less_mu);
    auto it = spec_less.find(env_id);
    return it == spec_less.end() ? 1 : it->second;
  }
};

}  // namespace korvex_runtime::model::detail
