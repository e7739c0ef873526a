// The Join request dispatcher of the environment server: turns one Join
// request into exactly one Join reply, running the environment operation under
// the request's deadline and keeping the episode tracker in step with what the
// environment answered. It never fails as a whole: every problem becomes a
// reply of the error kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex/env/v1/env.pb.h"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/env/episode_tracker.hpp"

namespace korvex_grpc::env {

using SharedTracker = std::shared_ptr<korvex_base::async::AsyncMutexed<EpisodeTracker>>;

// Concurrent lane requests that name a common lane fold into the tracker in
// the order they arrived (the lane runs them in that order too), never in the
// order their operations happen to finish: each waits for the requests that
// named one of its lanes before it, and `done` is cancelled once its own
// tracker work is over, whether or not it made any.
struct TrackerTurn {
  std::vector<korvex_base::async::CancellationToken> after;
  korvex_base::async::CancellationToken done;
};

// "reset", "step", "render", "close", "configure", "empty".
std::string_view request_kind_name(const korvex::env::v1::JoinRequest& request);
// "reset_ok", "step_ok", "render_ok", "close_ok", "configure_ok", "error", "empty".
std::string_view response_kind_name(const korvex::env::v1::JoinResponse& response);

// Whether an environment operation that failed with the environment's own
// worker processes ended (EnvError::workers_ended) failed as part of the
// server's stop; see EnvServerConfig::stop_ended_workers.
using StopEndedWorkers = std::function<asio::awaitable<bool>()>;

// `lanes` is the session's lane flag (true for every concurrent lane task).
// `arrived` is when the request arrived: its deadline counts from then, so a
// request that waited for earlier work past its deadline is answered as
// timed out without being run. None, when `stop` (if given) says that the
// operation's failure was the server's stop: the request is not answered,
// and its call ends as the server's shutdown ends it.
asio::awaitable<std::optional<korvex::env::v1::JoinResponse>> handle_env_request(
    std::shared_ptr<Environment> env, SharedTracker tracker, korvex::env::v1::JoinRequest request, bool lanes,
    std::optional<TrackerTurn> turn = std::nullopt,
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now(),
    const StopEndedWorkers* stop = nullptr);

}  // namespace korvex_grpc::env
