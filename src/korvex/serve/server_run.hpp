// Serving an environment from start to close on a bound listener: the
// environment service until the shutdown trigger fires (with SIGINT and
// SIGTERM relayed to the trigger in the foreground), the drain, the removal
// of a Unix socket file and the environment's close hook under its time
// limit. Blocks the calling thread, which is none of the runtime's.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex/bound.hpp"
#include "korvex/serve/close_hook.hpp"
#include "korvex/serve_options.hpp"
#include "korvex_base/async/runtime.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

namespace korvex::serve {

using korvex_grpc::env::Environment;
using korvex_grpc::lifecycle::ShutdownTrigger;

// What a server owns while it has not served.
struct ServerResources {
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  serve_options::ServeOptions options;
  bound::BoundListener listener;
};

// How the served environment comes to be: `build` makes it on the serving
// thread (it may fail, with a text); `close_unserved` closes what `build`
// was given when it failed, so nothing opened for the server stays open.
struct ServedEnvironment {
  std::function<tl::expected<std::shared_ptr<Environment>, std::string>(korvex_base::async::Runtime&)> build;
  std::function<CloseHook()> close_unserved;
  // True when the close failed only because the environment's own worker
  // processes had already ended (the pipes to them broken). Ctrl-C in a
  // terminal (or SIGTERM sent to the process group) reaches those workers
  // as well as the server: after a stop by that signal, such a failure is
  // the same stop, not a fault. Optional.
  std::function<bool()> close_met_ended_workers;
};

struct RunOutcome {
  std::optional<std::string> error;
  // Set when the close hook ran out of time, or a Join session outlived the
  // drain: either may still be running on the runtime, and both have ended
  // when this becomes ready.
  std::optional<std::shared_future<void>> close_pending;
};

// Serves until the trigger fires, then drains (5 s unless the options say
// otherwise), removes a Unix socket file and closes the environment (5 s
// unless the options say otherwise). The error is the build's failure
// ("{build error}" or "{build error}; close failed: {close error}"), the
// server's, the close hook's, or "environment server failed: {}; close hook
// failed: {}"; a close that failed after a stop by SIGINT or SIGTERM because
// that signal had ended the environment's workers
// (`close_met_ended_workers`) is a warning instead. `log_target` names the
// serving component in the log.
// `serving`, if given, is called once the server answers on the listener
// (its connections waited in the listener's queue until then); never when
// the build or the server fails.
RunOutcome run_server(ServerResources& resources, ServedEnvironment served, const std::string& address,
                      ShutdownTrigger trigger, bool handle_signals, const char* log_target,
                      const std::function<void()>& serving = {});

// Releases a server that never served: closes the listener, removes a Unix
// socket file, runs `close` under the close timeout (`late` as for
// run_close_hook) and releases the runtime. The close failure's text, if any.
std::optional<std::string> cleanup_unserved(ServerResources resources, CloseHook close, LateCloseText late = {});

// The close timeout in effect: the options' one, else 5 seconds.
korvex_base::Duration close_timeout_of(const serve_options::ServeOptions& options);

}  // namespace korvex::serve
