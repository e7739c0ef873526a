// The run's telemetry: per series (operation, component, metric) a random
// sample of the current window and of the whole run, turned into statistics
// on demand. One aggregator per run, shared with its ticker behind one mutex
// that is held for one record or one snapshot, never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvex_base/duration.hpp"
#include "korvex_runtime/phase_timings.hpp"
#include "korvex_runtime/telemetry/reservoir.hpp"
#include "korvex_runtime/telemetry/stats.hpp"

namespace korvex_runtime::telemetry {

class Aggregator {
 public:
  // Offers the value to the window and total samples of its series, created
  // with the given unit on first use.
  void record(std::string_view op, std::string_view component, double value, std::string_view metric, Unit unit);
  // Statistics of every series whose chosen sample (the total one when
  // `cumulative`, else the window) is not empty, in key order.
  TelemetrySnapshot snapshot(bool cumulative) const;
  void flush_window();

 private:
  struct Key {
    std::string op;
    std::string component;
    std::string metric;
  };
  using KeyView = std::tuple<std::string_view, std::string_view, std::string_view>;
  struct KeyLess {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.op, k.component, k.metric}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  struct Series {
    Reservoir window;
    Reservoir total;
    Unit unit;
  };

  std::map<Key, Series, KeyLess> series_;
};

struct SharedAggregator {
  std::mutex mutex;
  Aggregator aggregator;
};

class LockedAggregator {
 public:
  explicit LockedAggregator(SharedAggregator& shared) : lock_(shared.mutex), aggregator_(&shared.aggregator) {}
  Aggregator* operator->() const { return aggregator_; }
  Aggregator& operator*() const { return *aggregator_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Aggregator* aggregator_;
};

// A std::mutex is never left poisoned by a failed holder, so the lock is
// always usable.
inline LockedAggregator lock_agg(SharedAggregator& shared) { return LockedAggregator(shared); }

// Milliseconds as a 64-bit float: whole seconds plus the remaining
// nanoseconds over 10^9, times 1000.
double millis(korvex_base::Duration d);
double millis_from_nanos(std::uint64_t ns);

// Records, under one hold of the lock, the metrics of one remote operation:
// the driver-side time, the endpoint's phases and the message sizes.
void record_op(SharedAggregator& shared, std::string_view op, std::string_view component,
               korvex_base::Duration elapsed, const PhaseTimings& timings, std::uint64_t request_bytes,
               std::uint64_t response_bytes, std::optional<std::uint64_t> group_size = std::nullopt);

}  // namespace korvex_runtime::telemetry
