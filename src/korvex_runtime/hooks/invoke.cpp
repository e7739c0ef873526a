/*
 * Awaits a hook call and logs its failure as a warning; `observe` then carries on, while
 * `transform` also hands the error to its caller.
 */
#include "korvex_runtime/hooks/invoke.hpp"

#include <utility>

#include "korvex_base/log.hpp"

namespace korvex_runtime::hooks {

void warn_hook_failed(std::string_view name, const HookError& error) {
  KVX_WARN(kDriverTarget, "runtime hook {} failed: {}", name, error.message);
}

asio::awaitable<void> observe(HookOp op, RuntimeHooks::Outcome call) {
  auto outcome = co_await std::move(call);
  if (!outcome) warn_hook_failed(hook_name(op), outcome.error());
}

asio::awaitable<tl::expected<std::optional<SpaceValue>, RuntimeError>> transform(HookOp op,
                                                                                 RuntimeHooks::Transformed call) {
  auto outcome = co_await std::move(call);
  if (!outcome) {
    // The warning must come first, as the next line moves the error out of `outcome`.
    warn_hook_failed(hook_name(op), outcome.error());
    co_return tl::unexpected(RuntimeError::hook(std::move(outcome).error()));
  }
  co_return std::move(*outcome);
}

}  // namespace korvex_runtime::hooks
