// The environment servers' opt-in to the remote Shutdown call through
// KORVEX_ALLOW_REMOTE_SHUTDOWN; model endpoints follow only their options.
#pragma once

#include <optional>
#include <string_view>

#include "korvex_grpc/lifecycle/serve_options.hpp"

namespace korvex_grpc::lifecycle {

inline constexpr const char* kAllowRemoteShutdownEnv = "KORVEX_ALLOW_REMOTE_SHUTDOWN";

// Options that already allow it stay allowed. Otherwise it is allowed exactly
// when the raw value is valid UTF-8 that, trimmed of Unicode white space, is
// "true" in any ASCII case or "1".
ServeOptions apply_remote_shutdown_opt_in(ServeOptions options, std::optional<std::string_view> raw_value);

// The variable's raw bytes as the process sees them now, none when unset.
std::optional<std::string_view> remote_shutdown_env_value();

}  // namespace korvex_grpc::lifecycle
