// Building, serving and closing what an environment server serves.
#include "korvex_py/env_server/py_server_env.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/wire/env_adapter.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// Wraps Python environments for the serving core, hands them over when serving starts and closes
// them when it never does. The builders check the objects and gather them in one PyServerEnv,
// which run_server and cleanup_ready_resources move into a shared pointer held by the hooks they
// give the core. The build hook passes the vector environment or the lanes on to an adapter; until
// it succeeds, the close hook still finds them in that PyServerEnv. Lanes call Python on their own
// threads, while the vector environment uses the blocking pool once run_calls_on has named it.
void PyServerEnv::run_calls_on(korvex_base::async::Runtime::Executor blocking) {
  if (vector) {
    // Both settings are needed: spawn_py stays on the calling thread while inline calls are on or
    // no executor is set.
    vector->wrapper().set_blocking_executor(blocking);
    vector->wrapper().set_inline_calls(false);
  }
  for (auto& lane : lanes) {
    lane->wrapper().set_blocking_executor(blocking);
    lane->wrapper().set_inline_calls(false);
  }
}

PyServerEnv build_lane_server_env(std::vector<nb::object> envs, bool native_values) {
  if (envs.empty()) raise_value_error("EnvServer needs at least one environment");
  const korvex_spaces::ValidationPolicy policy = korvex_spaces::ValidationPolicy::from_env();
  // All wrappers get the same marker, so one let_go future covers every lane together.
  LetGoWatch watch = watch_let_go();
  PyServerEnv out;
  out.let_go = watch.let_go;
  out.policy = policy;
  out.lanes.reserve(envs.size());
  for (std::size_t i = 0; i < envs.size(); ++i) {
    std::unique_ptr<PyEnvironment> wrapper = PyEnvironment::create(std::move(envs[i]), native_values, watch.marker);
    // A lane's calls run on the thread driving it; run_calls_on reverses this when lane threads
    // cannot be had.
    wrapper->set_inline_calls(true);
    wrapper->note_close_failures_in(out.close_failures);
    // Both tests count: a vectorised object with a single sub-environment reports num_envs 1 but
    // is still refused here.
    if (wrapper->num_envs() != 1 || wrapper->is_vector()) {
      raise_type_error(
          "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a natively vectorized "
          "environment.");
    }
    // Lane 0 is already in `out.lanes` whenever i > 0, so front() exists. Comparing with lane 0
    // alone is enough: with three lanes, 1 and 2 are each checked against 0, and a differing lane
    // 2 is the one named.
    if (i > 0 && !(wrapper->contract() == out.lanes.front()->contract())) {
      raise_value_error(fmt::format(
          "lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one EnvServer "
          "must be the same make()",
          i));
    }
    out.lanes.push_back(std::make_shared<PySingleEnv>(std::move(wrapper), i));
  }
  return out;
}

PyServerEnv build_vector_server_env(nb::object env, bool native_values) {
  const korvex_spaces::ValidationPolicy policy = korvex_spaces::ValidationPolicy::from_env();
  LetGoWatch watch = watch_let_go();
  std::unique_ptr<PyEnvironment> wrapper = PyEnvironment::create(std::move(env), native_values, watch.marker);
  // A plain environment (num_envs 1, not a vector) is a TypeError here. A vector with one
  // sub-environment passes this test and gets the ValueError below.
  if (wrapper->num_envs() == 1 && !wrapper->is_vector())
    raise_type_error("VectorEnvServer requires a vectorized environment. Use EnvServer for one environment.");
  if (wrapper->num_envs() < 2) raise_value_error("VectorEnvServer requires num_envs >= 2");
  // Until run_calls_on supplies an executor, spawn_py still runs this wrapper's calls on the
  // calling thread, so that must come before serving or closing.
  wrapper->set_inline_calls(false);
  PyServerEnv out;
  out.let_go = watch.let_go;
  out.policy = policy;
  wrapper->note_close_failures_in(out.close_failures);
  out.vector = std::make_unique<PyVectorEnv>(std::move(wrapper));
  return out;
}

// The vector path uses neither `closes` nor `blocking`: the caller must already have sent the
// wrapper's calls to the pool, as close_wrappers does.
asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> close_server_env(
    PyServerEnv& env, std::shared_ptr<korvex::env::lanes::LaneCloses> closes,
    korvex_base::async::Runtime::Executor blocking, bool refuse_lane_threads) {
  if (env.vector) {
    auto closed = co_await env.vector->close(false);
    if (!closed) co_return tl::unexpected(std::move(closed.error()));
    co_return tl::expected<void, korvex_spaces::EnvRuntimeError>{};
  }
  // Each lane closes on a lane thread of its own, as the lanes of a server
  // that served do: all of them start at once, however many there are.
  auto lane_env = refuse_lane_threads ? tl::expected<korvex::env::lanes::LaneEnv, korvex_spaces::EnvRuntimeError>(
                                             tl::unexpected(korvex_spaces::EnvRuntimeError::runtime(
                                                 "spawn lane thread: injected failure")))
                                       : korvex::env::lanes::LaneEnv::create(env.lanes);
  if (lane_env) {
    // `closes` is moved only in this branch, which returns, so the fallback below still has it.
    auto closed = co_await lane_env->close(false, std::move(closes));
    co_return closed;
  }
  // The OS refused a lane thread: the lanes close on the blocking pool
  // instead, as many at a time as it has threads.
  KVX_WARN(kEnvServerTarget, "the lanes close on the blocking pool: {}", korvex_spaces::to_string(lane_env.error()));
  // The lanes were built for inline calls. Left so, each close would run on the thread driving
  // this coroutine, and a hanging one would block it.
  env.run_calls_on(blocking);
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary while the closes still use it.
  korvex::env::lanes::CloseOneLane close_one =
      [lanes = env.lanes, closes](std::size_t lane) -> asio::awaitable<korvex::env::lanes::LaneCloseResult> {
    // Leave to start is asked for late because a close may wait for a pool thread: with 2 threads
    // and 5 lanes, 3 closes wait at first, and those still waiting when `closes` is abandoned must
    // not begin.
    auto closed = co_await lanes[lane]->wrapper().close([closes, lane] { return closes->begin(lane); });
    if (!closed) co_return tl::unexpected(std::move(closed.error()));
    co_return korvex::env::lanes::LaneCloseResult{};
  };
  // close_one captured its own copy of `closes`, so this one can be moved away.
  auto closed = co_await korvex::env::lanes::close_every_lane(std::move(closes), std::move(close_one));
  co_return closed;
}

// ---------------------------------------------------------------------------
// Serving

using korvex_base::async::Runtime;
using korvex_spaces::EnvRuntimeError;
namespace serve = korvex::serve;

namespace {

// Both members share one LaneCloses, which is how `late` can tell what `hook` has not finished.
struct WrapperClose {
  serve::CloseHook hook;
  // Names the lanes still closing when the hook is late.
  serve::LateCloseText late;
};

// Closes the wrappers themselves, off the runtime's threads so a hanging
// close cannot hold up its timer: the vector environment on the blocking
// pool, the lanes on lane threads.
WrapperClose close_wrappers(std::shared_ptr<PyServerEnv> env, Runtime& runtime, bool refuse_lane_threads) {
  const Runtime::Executor blocking = runtime.blocking_executor();
  // Only the vector wrapper is switched; lanes stay inline so that their closes run on their lane
  // threads.
  if (env->vector) env->run_calls_on(blocking);
  auto closes = std::make_shared<korvex::env::lanes::LaneCloses>(env->vector ? 1 : env->lanes.size());
  WrapperClose out;
  // Copies `closes` before the hook below moves it; swapping the two steps would leave this text
  // with a null pointer.
  out.late = [closes](std::string text) { return closes->late(std::move(text)); };
  // The coroutine reads its captures from this closure, so the hook object must outlive the close
  // it started.
  out.hook = [env = std::move(env), closes = std::move(closes), blocking,
              refuse_lane_threads]() -> asio::awaitable<serve::CloseResult> {
    auto closed = co_await close_server_env(*env, closes, blocking, refuse_lane_threads);
    if (!closed) co_return tl::unexpected(korvex_spaces::to_string(closed.error()));
    co_return serve::CloseResult{};
  };
  return out;
}

// `env` stays shared with the close hook, so whatever a failed build leaves in it can still be
// closed.
serve::ServedEnvironment served_environment(std::shared_ptr<PyServerEnv> env, bool fail_lane_setup,
                                            std::chrono::milliseconds serving_delay) {
  serve::ServedEnvironment served;
  served.build = [env, fail_lane_setup, serving_delay](
                     Runtime& runtime) -> tl::expected<std::shared_ptr<serve::Environment>, std::string> {
    if (serving_delay.count() > 0) std::this_thread::sleep_for(serving_delay);
    if (env->vector) {
      // Must precede the move below, since run_calls_on reaches the wrapper through env->vector.
      env->run_calls_on(runtime.blocking_executor());
      // From here env->vector is null and its lanes are empty, so num_envs() gives 0 and primary()
      // must not be called.
      return std::make_shared<korvex::env::wire::WireEnvAdapter<std::unique_ptr<PyVectorEnv>>>(std::move(env->vector),
                                                                                               env->policy);
    }
    tl::expected<korvex::env::lanes::LaneEnv, EnvRuntimeError> lanes =
        fail_lane_setup
            ? tl::unexpected(EnvRuntimeError::runtime("spawn lane thread: injected failure"))
            : korvex::env::lanes::LaneEnv::create(env->lanes);
    // Returns with env->lanes still filled, so the close hook can reach every lane after a failed
    // set-up.
    if (!lanes) return tl::unexpected(korvex_spaces::to_string(lanes.error()));
    // Dropped only after success: the LaneEnv now holds the lanes, and a reference kept here would
    // hold the Python objects longer.
    env->lanes.clear();
    return std::make_shared<korvex::env::wire::WireLaneAdapter>(std::move(*lanes), env->policy);
  };
  return served;
}

}  // namespace

RunOutcome run_server(ServerResources resources, const std::string& address, serve::ShutdownTrigger trigger,
                      bool handle_signals, const std::function<void()>& serving) {
  auto env = std::make_shared<PyServerEnv>(std::move(resources.env));
  serve::ServerResources core{resources.runtime, resources.options, std::move(resources.listener)};
  serve::ServedEnvironment served = served_environment(env, resources.fail_lane_setup, resources.serving_delay);
  Runtime& runtime = *core.runtime;
  // close_wrappers runs when the hook is asked for, not now, so it counts the lanes `env` holds at
  // that time.
  served.close_unserved = [env, &runtime, refuse = resources.fail_lane_setup] {
    return close_wrappers(env, runtime, refuse).hook;
  };
  // True only when ended workers explain every noted failure. If two lanes fail on broken pipes
  // and a third on a ValueError, both flags are set and the answer is false; with no failure it is
  // false too.
  served.close_met_ended_workers = [failures = env->close_failures] {
    return failures->workers_ended.load() && !failures->other.load();
  };
  return serve::run_server(core, std::move(served), address, std::move(trigger), handle_signals, kEnvServerTarget,
                           serving);
}

std::optional<std::string> cleanup_ready_resources(ServerResources resources) {
  auto env = std::make_shared<PyServerEnv>(std::move(resources.env));
  // Refers to the Runtime itself, not to the shared pointer, so it stays valid when that pointer
  // is moved below.
  Runtime& runtime = *resources.runtime;
  WrapperClose close = close_wrappers(std::move(env), runtime, resources.fail_lane_setup);
  return serve::cleanup_unserved(
      serve::ServerResources{std::move(resources.runtime), resources.options, std::move(resources.listener)},
      std::move(close.hook), std::move(close.late));
}

}  // namespace korvex_py
