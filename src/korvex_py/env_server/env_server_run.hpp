// The serving body of the Python environment servers: what a server owns
// while it has not served, and the wrapped Python environments handed to the
// core's serving run (lanes on lane threads, or the vector adapter) with
// their close hooks. Runs without the interpreter lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvex/bound.hpp"
#include "korvex/serve/server_run.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_py/env_server/py_server_env.hpp"
#include "korvex_py/env_server/serve_options.hpp"

namespace korvex_py {

inline constexpr const char* kEnvServerTarget = "_korvex::server::py_env_server";

// What a server owns while it has not served.
struct ServerResources {
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  EndpointServeOptions options;
  korvex::bound::BoundListener listener;
  PyServerEnv env;
};

using korvex::serve::RunOutcome;
using korvex::serve::release_runtime;

// Serves until the trigger fires (with SIGINT and SIGTERM handled when
// `handle_signals`), then drains, removes a Unix socket file and closes the
// environment.
RunOutcome run_server(ServerResources resources, const std::string& address, korvex::serve::ShutdownTrigger trigger,
                      bool handle_signals);

// Releases a server that never served: closes the listener, removes a Unix
// socket file, closes the environment under the close timeout and releases
// the runtime. The close failure's text, if any.
std::optional<std::string> cleanup_ready_resources(ServerResources resources);

// Test hook: the next lane set-up of a server run fails as if a lane thread
// could not be started.
void fail_next_lane_setup_for_testing();

}  // namespace korvex_py
