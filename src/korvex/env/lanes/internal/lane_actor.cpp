/*
 * Puts jobs on a lane's queue and runs the lane thread's event loop, which waits either in the
 * server's poller or in its own io_context.
 */
#include "korvex/env/lanes/internal/lane_actor.hpp"

#include <chrono>

#include "korvex_base/async/poll_policy.hpp"
#include "korvex_base/exception_text.hpp"

namespace korvex::env::lanes {

std::string lane_thread_name(std::uint64_t lane) { return fmt::format("korvex-lane-{}", lane); }

tl::expected<void, korvex_spaces::EnvRuntimeError> LaneActor::send(Job job, std::uint64_t lane) const {
  if (!tx_.send(Envelope{std::move(job), std::chrono::steady_clock::now()})) {
    return tl::unexpected(lane_not_running(lane));
  }
  // The wake must follow the queueing, otherwise the woken thread could find no job and go back to
  // polling.
  idle_->wake_for_job();
  return {};
}

namespace detail {


void run_lane_runtime(asio::io_context& io, LaneIdle& idle) {
  idle.thread = std::this_thread::get_id();
  for (;;) {
    io.poll();
    // The context stops once serve_lane has finished and no work is left, which ends the loop.
    if (io.stopped()) return;
    if (idle.awaiting_job) {
      auto poller = idle.events->get();
      // The poller on offer may have changed since the last slice, so the old one is stood down
      // first.
      if (idle.standing_in && idle.standing_in != poller) idle.stand_down();
      if (poller) {
        // Announced before the last look at the queue, so a job queued from
        // now on wakes the poll.
        idle.polling.store(true);
        if (io.poll() != 0 || io.stopped() || !idle.awaiting_job) {
          idle.polling.store(false);
          continue;
        }
        idle.standing_in = poller;
        const bool polled = poller->poll_until(std::chrono::steady_clock::now() + korvex_base::async::PollPolicy::kPollSlice);
        idle.polling.store(false);
        if (polled) continue;
        idle.standing_in.reset();
      }
    }
    idle.stand_down();
    io.run_one();
  }
}

void log_lane_exception(std::uint64_t lane, const std::exception_ptr& ep) {
  KVX_ERROR(kTarget, "lane environment call threw; the lane has stopped", korvex_base::log::field("lane", lane),
            korvex_base::log::field("error", korvex_base::exception_text(ep)));
}

}  // namespace detail

}  // namespace korvex::env::lanes
