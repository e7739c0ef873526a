/*
 * Gives callers one entry point to all lanes, turning each call into a job on the chosen lane's
 * queue. The submit functions queue the job and return a pending reply at once; the coroutine
 * forms submit in the same way and then wait for that reply. Closing goes to every lane together,
 * with a shared LaneCloses recording the outcomes, and the latest one is kept so that a timeout
 * can still be reported in detail.
 */
#include "korvex/env/lanes/lane_env.hpp"

namespace korvex::env::lanes {

using korvex_spaces::EnvRuntimeError;
using korvex_spaces::MetaMap;
using korvex_spaces::SpaceValue;
using korvex_spaces::render::RenderResult;
using korvex_spaces::request::CloseResult;
using korvex_spaces::request::ResetResult;
using korvex_spaces::request::StepResult;

template <typename Result, typename MakeJob>
PendingReply<Result> LaneEnv::submit(std::size_t lane, MakeJob make_job) const {
  auto [tx, rx] = korvex_base::async::make_oneshot<LaneReply<Result>>();
  // Checked before make_job runs, so a bad lane number gives an already failed reply and no job is
  // built.
  if (lane >= lanes_.size()) return PendingReply<Result>::failed(lane, lane_out_of_range(lane, lanes_.size()));
  auto sent = lanes_[lane].send(make_job(std::move(tx)), lane);
  if (!sent) return PendingReply<Result>::failed(lane, std::move(sent.error()));
  return PendingReply<Result>::queued(lane, std::move(rx));
}

PendingReply<ResetResult> LaneEnv::submit_reset(std::size_t lane, std::optional<std::int64_t> seed,
                                                std::optional<MetaMap> options, std::int64_t timeout_ms) const {
  // Capturing by reference works because submit calls the lambda before it returns, while the
  // parameters it moves from are still alive.
  return submit<ResetResult>(lane, [&](ReplySender<ResetResult> reply) {
    return Job(ResetJob{seed, std::move(options), timeout_ms, std::move(reply)});
  });
}

PendingReply<StepResult> LaneEnv::submit_step(std::size_t lane, std::optional<SpaceValue> action,
                                              std::int64_t timeout_ms) const {
  return submit<StepResult>(lane, [&](ReplySender<StepResult> reply) {
    return Job(StepJob{std::move(action), timeout_ms, std::move(reply)});
  });
}

PendingReply<RenderResult> LaneEnv::submit_render(std::size_t lane, std::int64_t timeout_ms) const {
  return submit<RenderResult>(lane, [&](ReplySender<RenderResult> reply) {
    return Job(RenderJob{lane, timeout_ms, std::move(reply)});
  });
}

PendingReply<CloseResult> LaneEnv::submit_close(std::size_t lane, bool flag, std::function<bool()> may_start) const {
  return submit<CloseResult>(lane, [&](ReplySender<CloseResult> reply) {
    return Job(CloseJob{std::move(reply), flag, std::move(may_start)});
  });
}

asio::awaitable<LaneReply<ResetResult>> LaneEnv::reset(std::size_t lane, std::optional<std::int64_t> seed,
                                                       std::optional<MetaMap> options, std::int64_t timeout_ms) const {
  co_return co_await await_reply(submit_reset(lane, seed, std::move(options), timeout_ms));
}

asio::awaitable<LaneReply<StepResult>> LaneEnv::step(std::size_t lane, std::optional<SpaceValue> action,
                                                     std::int64_t timeout_ms) const {
  co_return co_await await_reply(submit_step(lane, std::move(action), timeout_ms));
}

asio::awaitable<LaneReply<RenderResult>> LaneEnv::render(std::size_t lane, std::int64_t timeout_ms) const {
  co_return co_await await_reply(submit_render(lane, timeout_ms));
}

asio::awaitable<tl::expected<void, EnvRuntimeError>> LaneEnv::close(bool flag,
                                                                   std::shared_ptr<LaneCloses> closes) const {
  // A tracker passed in must cover exactly this environment's lanes, because its lane count
  // decides which elements of pending are used.
  if (!closes) closes = std::make_shared<LaneCloses>(lanes_.size());
  // Shared, so that the copies of close_one held by the lane tasks all reach the same replies.
  auto pending = std::make_shared<std::vector<PendingReply<CloseResult>>>();
  pending->reserve(lanes_.size());
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    // Every close is queued before any is awaited. The begin() check runs later on the lane
    // thread, after the jobs queued ahead of it, so a close still waiting at the time limit can be
    // refused.
    pending->push_back(submit_close(lane, flag, [closes, lane] { return closes->begin(lane); }));
  }
  {
    // The slot holds one tracker, so a later close replaces the one that late_close_text reads.
    std::lock_guard lock(close_slot_->mu);
    close_slot_->latest = closes;
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // temporary while the closes still use it.
  CloseOneLane close_one = [pending](std::size_t lane) -> asio::awaitable<LaneCloseResult> {
    // The reply is moved out of its element, so each lane number may be used only once.
    auto reply = co_await await_reply(std::move((*pending)[lane]));
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // Only success is passed on; the lane's close result and phase record are dropped here.
    co_return LaneCloseResult{};
  };
  auto closed = co_await close_every_lane(std::move(closes), std::move(close_one));
  co_return closed;
}

std::string LaneEnv::late_close_text(std::string timeout_text) const {
  std::shared_ptr<LaneCloses> latest;
  {
    std::lock_guard lock(close_slot_->mu);
    latest = close_slot_->latest;
  }
  // Before the first close there is no tracker and the text comes back as given. The slot's lock
  // is already released, so late() takes its own mutex without holding both.
  return latest ? latest->late(std::move(timeout_text)) : timeout_text;
}

}  // namespace korvex::env::lanes
