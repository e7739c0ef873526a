// What an environment server serves, built from the server constructors'
// `env` argument: one wrapped Python environment per lane, or one wrapped
// vectorised environment; and its hand-off to the core's serving run (lanes
// on lane threads, or the vector adapter) with its close hooks.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/bound.hpp"
#include "korvex/env/lanes/lane_closes.hpp"
#include "korvex/serve/server_run.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_py/env_server/serve_options.hpp"
#include "korvex_py/env_server/py_single_env.hpp"
#include "korvex_py/env_server/py_vector_env.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_spaces/conform.hpp"
#include "korvex_spaces/env_runtime_error.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyServerEnv {
  // Lanes in lane order; shared so the server can still reach a lane whose
  // handle went into a lane set-up that failed.
  std::vector<std::shared_ptr<PySingleEnv>> lanes;
  std::unique_ptr<PyVectorEnv> vector;
  // Ready once every reference to the environment objects is let go. The
  // threads that serve them (a lane's, the blocking pool's) drop theirs a
  // moment after serving has returned; an exit that did not wait for that
  // would leave the objects, and all they reach, to the process.
  std::shared_future<void> let_go;
  // KORVEX_VALIDATION_POLICY as it stood when the server was created: the
  // adapter built when serving starts checks actions and observations under
  // it, whatever the variable says by then.
  korvex_spaces::ValidationPolicy policy;
  // Noted by every wrapper's close.
  std::shared_ptr<CloseFailures> close_failures = std::make_shared<CloseFailures>();

  // Lane 0's wrapper, or the vector one.
  const PyEnvironment& primary() const { return vector ? vector->wrapper() : lanes.front()->wrapper(); }
  // The number of lanes, or the vector environment's number of sub-environments.
  std::size_t num_envs() const { return vector ? vector->num_envs() : lanes.size(); }

  // Python calls of every wrapper go to `blocking` from now on.
  void run_calls_on(korvex_base::async::Runtime::Executor blocking);
};

// Both builders read the validation policy once, before wrapping anything.
// One lane per object, in order. ValueError "EnvServer needs at least one
// environment"; TypeError for a vectorised object; ValueError when a lane's
// contract differs from lane 0's. Interpreter lock held by the caller.
PyServerEnv build_lane_server_env(std::vector<nb::object> envs, bool native_values);

// TypeError when the object is not vectorised; ValueError when it has fewer
// than 2 sub-environments.
PyServerEnv build_vector_server_env(nb::object env, bool native_values);

// Closes the environment(s) directly: every lane at once, each on a lane
// thread of its own (on `blocking`, the blocking pool, only where the OS
// refuses such threads, or where `refuse_lane_threads` has it act so), each
// outcome kept in `closes` (made for the number of lanes); or the vector
// environment. A lane whose close had not started when `closes` was
// abandoned at its time limit is left unclosed.
asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> close_server_env(
    PyServerEnv& env, std::shared_ptr<korvex::env::lanes::LaneCloses> closes,
    korvex_base::async::Runtime::Executor blocking, bool refuse_lane_threads = false);

// ---- serving

inline constexpr const char* kEnvServerTarget = "_korvex::server::py_env_server";

// What a server owns while it has not served.
struct ServerResources {
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  EndpointServeOptions options;
  korvex::bound::BoundListener listener;
  PyServerEnv env;
  // Set by the test module only: lane set-up fails as if a lane thread could
  // not be started, for serving and for closing the lanes unserved alike.
  bool fail_lane_setup = false;
  // Set by the test module only: the serving thread waits this long before
  // it builds what it serves, as a start slowed down by a loaded machine.
  std::chrono::milliseconds serving_delay{0};
  // From before the server starts gRPC until serving has ended (or the
  // resources are released unserved).
  std::unique_ptr<TransportUse> use = std::make_unique<TransportUse>();
};

using korvex::serve::RunOutcome;
using korvex::serve::release_runtime;

// Serves until the trigger fires (with SIGINT and SIGTERM handled when
// `handle_signals`), then drains, removes a Unix socket file and closes the
// environment. `serving`, if given, is called once the server answers.
RunOutcome run_server(ServerResources resources, const std::string& address, korvex::serve::ShutdownTrigger trigger,
                      bool handle_signals, const std::function<void()>& serving = {});

// Releases a server that never served: closes the listener, removes a Unix
// socket file, closes the environment under the close timeout and releases
// the runtime. The close failure's text, if any.
std::optional<std::string> cleanup_ready_resources(ServerResources resources);

}  // namespace korvex_py
