// The body that serves a wrapped Python environment once a server object has
// been constructed: the served environment over the wrappers, the
// environment service on the bound listener until the shutdown trigger
// fires, the drain, the removal of a Unix socket file and the environment's
// close hook under its time limit. Runs without the interpreter lock.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "korvex/bound.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"
#include "korvex_py/py_server_env.hpp"
#include "korvex_py/serve_options.hpp"

namespace korvex_py {

inline constexpr const char* kEnvServerTarget = "_korvex::server::py_env_server";

// What a server owns while it has not served.
struct ServerResources {
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  EndpointServeOptions options;
  korvex::bound::BoundListener listener;
  PyServerEnv env;
};

struct RunOutcome {
  std::optional<std::string> error;
  // Set when the close hook ran out of time: it may still be running on the
  // runtime (inside Python) and ends when this becomes ready.
  std::optional<std::shared_future<void>> close_pending;
};

// Serves until the trigger fires (with SIGINT and SIGTERM handled when
// `handle_signals`), then drains, removes a Unix socket file and closes the
// environment. The error is the server's failure, the close hook's, or
// "environment server failed: {}; close hook failed: {}".
RunOutcome run_server(ServerResources resources, const std::string& address,
                      korvex_grpc::lifecycle::ShutdownTrigger trigger, bool handle_signals);

// Releases a server that never served: closes the listener, removes a Unix
// socket file, closes the environment under the close timeout (5 s by
// default) and releases the runtime. The close failure's text, if any.
std::optional<std::string> cleanup_ready_resources(ServerResources resources);

// Stops the runtime here, or, when an abandoned close is still running on
// it, on a thread of its own once that close has ended, so nobody waits for
// it and nothing wakes on a runtime that is gone.
void release_runtime(std::shared_ptr<korvex_base::async::Runtime> runtime,
                     std::optional<std::shared_future<void>> close_pending);

// The close timeout in effect: the options' one, else 5 seconds.
korvex_base::Duration close_timeout_of(const EndpointServeOptions& options);

// Test hook: the next lane set-up of a server run fails as if a lane thread
// could not be started.
void fail_next_lane_setup_for_testing();

}  // namespace korvex_py
