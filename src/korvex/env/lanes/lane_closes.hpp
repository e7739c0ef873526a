// Closing every lane of an endpoint at once. A lane whose close fails or
// hangs must not leave the others open (their simulators and files would
// outlive the server), so every lane's close starts together and each lane's
// outcome is kept: what is reported names the lanes that did not close and
// how, and the log says which closed. A close abandoned at its time limit is
// reported then; a lane's close that had not started by that moment (its
// lane still busy with an earlier call) never starts, since the report has
// already said the lane was not closed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_spaces/env_runtime_error.hpp"

namespace korvex::env::lanes {

using LaneCloseResult = tl::expected<void, korvex_spaces::EnvRuntimeError>;
// Closes one lane, given its number.
using CloseOneLane = std::function<asio::awaitable<LaneCloseResult>(std::size_t lane)>;

// The outcome of each lane's close so far; safe to read from any thread while
// the closes run (a close abandoned at its time limit is reported from there).
class LaneCloses {
 public:
  explicit LaneCloses(std::size_t lanes);
  LaneCloses(const LaneCloses&) = delete;
  LaneCloses& operator=(const LaneCloses&) = delete;

  std::size_t lanes() const { return outcomes_.size(); }

  // Keeps one lane's outcome; the first one kept for a lane counts.
  void record(std::size_t lane, LaneCloseResult outcome);

  // Called where a lane's close is about to run, just before it does: true
  // when it may (the lane then counts as closing), false once the close has
  // been abandoned at its time limit, and then it must not run at all.
  bool begin(std::size_t lane);

  // Once every lane has an outcome: nothing, or the lanes that failed. With
  // one lane its own error, unchanged; with more, "lane {i}: {message}" for
  // each failed lane in lane order, joined by "; ", with the first failure's
  // kind. Logs, once, which lanes closed and which did not.
  LaneCloseResult outcome();

  // The text of a close abandoned at its time limit, given the timeout's
  // text: with one lane that text unchanged; with more, "lane {i}: {timeout
  // text}" for each lane still closing, "lane {i}: its close had not
  // started when the {timeout text}" for each whose close had not begun, and
  // "lane {i}: {message}" for each that failed, in lane order, joined by
  // "; ". Logs which lanes closed. From here on begin() refuses every lane.
  std::string late(std::string timeout_text);

 private:
  friend asio::awaitable<LaneCloseResult> close_every_lane(std::shared_ptr<LaneCloses> closes,
                                                          CloseOneLane close_one);

  // Called by close_every_lane before any lane's close starts.
  void on_all_recorded(korvex_base::async::OneshotSender<bool> done);
  void log_locked(const std::string& error) const;

  mutable std::mutex mu_;
  std::vector<std::optional<LaneCloseResult>> outcomes_;  // guarded by mu_
  std::vector<bool> started_;                             // guarded by mu_
  std::size_t recorded_ = 0;                              // guarded by mu_
  bool abandoned_ = false;                                // guarded by mu_
  bool logged_ = false;                                   // guarded by mu_
  korvex_base::async::OneshotSender<bool> done_;          // guarded by mu_
};

// Starts `close_one` for every lane of `closes` at once, each as a task of
// its own on the current executor, and resolves once every lane has an
// outcome, to LaneCloses::outcome(). A close that throws counts as that
// lane's failure. A caller that stops waiting (a time limit) leaves the
// closes running; they keep recording into `closes`.
asio::awaitable<LaneCloseResult> close_every_lane(std::shared_ptr<LaneCloses> closes, CloseOneLane close_one);

// "lane 0", "lanes 1 and 2", "lanes 0, 1 and 2".
std::string lane_names(const std::vector<std::size_t>& lanes);

}  // namespace korvex::env::lanes
