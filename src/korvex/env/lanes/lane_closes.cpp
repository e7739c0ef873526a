/*
 * Tracks the closes of all lanes and turns their outcomes into one result or one timeout text.
 * close_every_lane registers a completion signal, starts one close_lane task per lane and waits;
 * each task ends in record(), and the last one recorded fires the signal. Lane threads, the
 * closing tasks and a timeout reporter may all touch the same object, so its state is read and
 * changed under one mutex.
 */
#include "korvex/env/lanes/lane_closes.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "korvex/env/lanes/internal/lane_actor.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/log.hpp"

namespace korvex::env::lanes {

using korvex_spaces::EnvRuntimeError;

std::string lane_names(const std::vector<std::size_t>& lanes) {
  if (lanes.size() == 1) return fmt::format("lane {}", lanes.front());
  std::string out = "lanes ";
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (i > 0) out += i + 1 == lanes.size() ? " and " : ", ";
    out += fmt::format("{}", lanes[i]);
  }
  return out;
}

LaneCloses::LaneCloses(std::size_t lanes) : outcomes_(lanes), started_(lanes, false) {}

bool LaneCloses::begin(std::size_t lane) {
  std::lock_guard lock(mu_);
  // Taking the same lock as late() makes the two exclusive: a lane is either marked started before
  // the report is built or refused after it.
  if (abandoned_ || lane >= started_.size()) return false;
  started_[lane] = true;
  return true;
}

void LaneCloses::on_all_recorded(korvex_base::async::OneshotSender<bool> done) {
  std::unique_lock lock(mu_);
  // With zero lanes both counts are zero, so the signal goes out here; no record() call would ever
  // send it.
  if (recorded_ == outcomes_.size()) {
    lock.unlock();
    (void)done.send(true);
    return;
  }
  done_ = std::move(done);
}

void LaneCloses::record(std::size_t lane, LaneCloseResult outcome) {
  std::unique_lock lock(mu_);
  // Counting a second outcome for one lane would fire the signal while another lane is still
  // closing.
  if (lane >= outcomes_.size() || outcomes_[lane]) return;
  outcomes_[lane] = std::move(outcome);
  if (++recorded_ < outcomes_.size()) return;
  korvex_base::async::OneshotSender<bool> done = std::move(done_);
  // Unlocked first, so whatever the signal wakes can take the mutex for outcome().
  lock.unlock();
  (void)done.send(true);
}

void LaneCloses::log_locked(const std::string& error) const {
  std::vector<std::size_t> closed;
  for (std::size_t lane = 0; lane < outcomes_.size(); ++lane) {
    if (outcomes_[lane] && outcomes_[lane]->has_value()) closed.push_back(lane);
  }
  namespace log = korvex_base::log;
  if (closed.empty()) {
    KVX_WARN(detail::kTarget, "no lane closed", log::field("error", error));
  } else {
    // Both callers get here only after finding a lane that did not close, so this list is not
    // empty.
    std::vector<std::size_t> open;
    for (std::size_t lane = 0; lane < outcomes_.size(); ++lane) {
      if (!outcomes_[lane] || !outcomes_[lane]->has_value()) open.push_back(lane);
    }
    KVX_WARN(detail::kTarget, "{} closed; {} did not", lane_names(closed), lane_names(open), log::field("error", error));
  }
}

LaneCloseResult LaneCloses::outcome() {
  std::lock_guard lock(mu_);
  std::optional<EnvRuntimeError> first;
  std::string joined;
  for (std::size_t lane = 0; lane < outcomes_.size(); ++lane) {
    const auto& outcome = outcomes_[lane];
    // A lane without an outcome is passed over, not counted as failed, so a full answer needs
    // every lane recorded first.
    if (!outcome || outcome->has_value()) continue;
    if (outcomes_.size() == 1) return tl::unexpected(outcome->error());
    if (!first) first = outcome->error();
    if (!joined.empty()) joined += "; ";
    joined += fmt::format("lane {}: {}", lane, outcome->error().message);
  }
  if (!first) return {};
  // The flag is shared with late(), so one close is logged once whichever of the two reports
  // first.
  if (!logged_) {
    logged_ = true;
    log_locked(joined);
  }
  // If lane 0 fails with "a" and lane 2 with "b", the message is "lane 0: a; lane 2: b" and the
  // kind is lane 0's.
  return tl::unexpected(EnvRuntimeError{first->kind, std::move(joined)});
}

std::string LaneCloses::late(std::string timeout_text) {
  std::lock_guard lock(mu_);
  // Set ahead of the early return below, so that begin() refuses a lone lane as well.
  abandoned_ = true;
  if (outcomes_.size() <= 1) return timeout_text;
  std::string joined;
  for (std::size_t lane = 0; lane < outcomes_.size(); ++lane) {
    const auto& outcome = outcomes_[lane];
    if (outcome && outcome->has_value()) continue;
    if (!joined.empty()) joined += "; ";
    if (outcome) {
      joined += fmt::format("lane {}: {}", lane, outcome->error().message);
    } else if (started_[lane]) {
      joined += fmt::format("lane {}: {}", lane, timeout_text);
    } else {
      joined += fmt::format("lane {}: its close had not started when the {}", lane, timeout_text);
    }
  }
  // Every lane had closed by the time this was asked: the limit still ran
  // out first.
  if (joined.empty()) return timeout_text;
  if (!logged_) {
    logged_ = true;
    log_locked(joined);
  }
  return joined;
}

namespace {

asio::awaitable<void> close_lane(std::shared_ptr<LaneCloses> closes, CloseOneLane close_one, std::size_t lane) {
  LaneCloseResult outcome;
  std::exception_ptr escaped;
  try {
    outcome = co_await close_one(lane);
  } catch (...) {
    escaped = std::current_exception();
  }
  // An exception has to become an outcome too: without a record() for this lane, close_every_lane
  // would wait forever.
  if (escaped) outcome = tl::unexpected(EnvRuntimeError::runtime(korvex_base::exception_text(escaped)));
  // What the close holds (the lane's environment) is let go before the lane
  // counts as closed: once every lane has, the close has ended for its owner.
  close_one = nullptr;
  closes->record(lane, std::move(outcome));
}

}  // namespace

asio::awaitable<LaneCloseResult> close_every_lane(std::shared_ptr<LaneCloses> closes, CloseOneLane close_one) {
  auto [done, all_recorded] = korvex_base::async::make_oneshot<bool>();
  // Registered before any task starts, since the last record() sends through whatever sender is
  // stored at that moment.
  closes->on_all_recorded(std::move(done));
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t lane = 0; lane < closes->lanes(); ++lane) {
    // Each task holds its own copies of the tracker and the callable, so it can go on after this
    // coroutine has been dropped.
    asio::co_spawn(executor, close_lane(closes, close_one, lane), asio::detached);
  }
  (void)co_await all_recorded.receive();
  co_return closes->outcome();
}

}  // namespace korvex::env::lanes
