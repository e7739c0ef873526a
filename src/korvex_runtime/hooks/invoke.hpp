// How the driver awaits its hooks: an observer's failure is logged at WARN
// ("runtime hook {name} failed: {error}") and otherwise ignored; a transform's
// failure is logged the same way and then ends the route as a Hook error.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_runtime/error.hpp"
#include "korvex_runtime/hooks/runtime_hooks.hpp"

namespace korvex_runtime::hooks {

inline constexpr const char* kDriverTarget = "korvex_runtime::driver";

// Logs the WARN a failed hook call gets; `name` is the operation's name, or
// the longer label of the windowed telemetry call.
void warn_hook_failed(std::string_view name, const HookError& error);

asio::awaitable<void> observe(HookOp op, RuntimeHooks::Outcome call);

asio::awaitable<tl::expected<std::optional<SpaceValue>, RuntimeError>> transform(HookOp op,
                                                                                 RuntimeHooks::Transformed call);

}  // namespace korvex_runtime::hooks
