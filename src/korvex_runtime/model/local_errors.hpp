// How a local run's failures cross between the endpoint error and the runtime
// driver's error: a model failure becomes the driver's ModelRpc (endpoint
// "local-model") and comes back unchanged; the driver's error that ends a run
// becomes the endpoint error the caller sees.
#pragma once

#include <string_view>

#include "korvex/error.hpp"
#include "korvex_runtime/error.hpp"

namespace korvex_runtime::model {

inline constexpr std::string_view kLocalModelComponent = "local-model";
inline constexpr std::string_view kLocalEnvComponent = "local-env";

// Recoverable for Connection and Timeout, the error's own flag for
// Environment and Model, final for Address, Server and Internal.
RuntimeError model_rpc(korvex::error::Error error);

// Timeout keeps its duration; ModelRpc gives back the endpoint error it
// carries; EnvRpc is rebuilt from its transport error; everything else is
// Internal with the driver's text.
korvex::error::Error run_error(RuntimeError error);

}  // namespace korvex_runtime::model
