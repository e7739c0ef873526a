#include "korvex/env/lanes/internal/lane_actor.hpp"

#include <chrono>

#include "korvex_base/exception_text.hpp"

namespace korvex::env::lanes {

std::string lane_thread_name(std::uint64_t lane) { return fmt::format("korvex-lane-{}", lane); }

tl::expected<void, korvex_spaces::EnvRuntimeError> LaneActor::send(Job job, std::uint64_t lane) const {
  if (!tx_.send(Envelope{std::move(job), std::chrono::steady_clock::now()})) {
    return tl::unexpected(lane_not_running(lane));
  }
  return {};
}

namespace detail {

void log_lane_exception(std::uint64_t lane, const std::exception_ptr& ep) {
  KVX_ERROR(kTarget, "lane environment call threw; the lane has stopped", korvex_base::log::field("lane", lane),
            korvex_base::log::field("error", korvex_base::exception_text(ep)));
}

}  // namespace detail

}  // namespace korvex::env::lanes
