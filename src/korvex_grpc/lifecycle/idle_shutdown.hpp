// The idle-shutdown watchdog: servers report each unit of work as Started and
// Finished on an unbounded channel, and the watchdog fires the shutdown
// trigger with "idle timeout" once nothing has been active for the idle period.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "korvex_base/async/unbounded_channel.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_grpc/lifecycle/shutdown_trigger.hpp"

namespace korvex_grpc::lifecycle {

enum class IdleActivity : std::uint8_t { Started, Finished };

using ActivitySender = korvex_base::async::UnboundedSender<IdleActivity>;

// Never waits and never fails: without a sender, or once the watchdog has
// ended, the message is dropped.
void report_activity(const std::optional<ActivitySender>& sender, IdleActivity activity);

// Sends Finished when destroyed, so a unit of work ends however it is left.
class ActivityFinishedGuard {
 public:
  explicit ActivityFinishedGuard(std::optional<ActivitySender> sender) : sender_(std::move(sender)) {}
  ActivityFinishedGuard(ActivityFinishedGuard&&) noexcept = default;
  ActivityFinishedGuard& operator=(ActivityFinishedGuard&&) = delete;
  ActivityFinishedGuard(const ActivityFinishedGuard&) = delete;
  ~ActivityFinishedGuard() { report_activity(sender_, IdleActivity::Finished); }

 private:
  std::optional<ActivitySender> sender_;
};

// Without an idle timeout there is no watchdog and no sender. Otherwise the
// watchdog task starts on `executor` now (so a server that never gets work
// stops one idle period after start) and the returned sender is the channel's
// only one: the watchdog also fires when every sender is gone.
std::optional<ActivitySender> start_idle_shutdown(const asio::any_io_executor& executor,
                                                  std::optional<korvex_base::Duration> idle_timeout,
                                                  ShutdownTrigger trigger);

}  // namespace korvex_grpc::lifecycle
