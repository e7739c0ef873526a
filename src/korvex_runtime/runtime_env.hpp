// The environment side as the runtime driver sees it: step, reset and close
// of one environment endpoint. A handle is copied once per group of lanes and
// the copies are used from different threads at once, over one connection.
//
// Each operation is a coroutine that owns its request. The driver runs it as
// its own task, with the handle copy moved into that task, and may abandon it
// at any wait (a deadline, the end of the route): an implementation must not
// rely on being resumed, and must reach nothing of the driver's afterwards.
#pragma once

#include <concepts>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/env/v1/env.pb.h"
#include "korvex_base/duration.hpp"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/phase_timings.hpp"

namespace korvex_runtime {

struct RuntimeEnvStep {
  korvex::env::v1::StepResponse response;
  PhaseTimings phases;
};

struct RuntimeEnvReset {
  korvex::env::v1::ResetResponse response;
  PhaseTimings phases;
};

template <typename E>
concept RuntimeEnv = std::copy_constructible<E> && std::move_constructible<E> &&
                     requires(E& env, korvex::env::v1::StepRequest step, korvex::env::v1::ResetRequest reset,
                              korvex_base::Duration timeout) {
                       {
                         env.step(std::move(step))
                       } -> std::same_as<asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>>>;
                       {
                         env.reset(std::move(reset))
                       } -> std::same_as<asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>>>;
                       // Failure as text; the driver only logs it.
                       { env.close(timeout) } -> std::same_as<asio::awaitable<tl::expected<void, std::string>>>;
                     };

}  // namespace korvex_runtime
