// A list of equal single environments served as one endpoint with one lane
// per environment, each lane on its own thread. Immutable once built and
// shared by reference among concurrent requests: jobs for different lanes
// run in parallel, jobs for one lane run one after another in queue order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex/env/lanes/internal/jobs.hpp"
#include "korvex/env/lanes/internal/lane_actor.hpp"
#include "korvex/env/lanes/lane_closes.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex::env::lanes {

template <typename Result>
class PendingReply;

// What the lane sent; "lane {} stopped before answering (its thread
// panicked?)" when its thread dropped the job unanswered.
template <typename Result>
asio::awaitable<LaneReply<Result>> await_reply(PendingReply<Result> pending);

// A job already queued (or refused) whose reply has yet to be awaited: a
// request queues every lane's job first and only then waits, so the lanes run
// at the same time.
template <typename Result>
class PendingReply {
 public:
  static PendingReply queued(std::uint64_t lane, ReplyReceiver<Result> rx) {
    PendingReply p;
    p.lane_ = lane;
    p.rx_ = std::move(rx);
    return p;
  }
  static PendingReply failed(std::uint64_t lane, korvex_spaces::EnvRuntimeError e) {
    PendingReply p;
    p.lane_ = lane;
    p.error_ = std::move(e);
    return p;
  }

 private:
  friend asio::awaitable<LaneReply<Result>> await_reply<Result>(PendingReply pending);
  PendingReply() = default;
  std::uint64_t lane_ = 0;
  std::optional<korvex_spaces::EnvRuntimeError> error_;
  ReplyReceiver<Result> rx_;
};

template <typename Result>
asio::awaitable<LaneReply<Result>> await_reply(PendingReply<Result> pending) {
  if (pending.error_) co_return tl::unexpected(std::move(*pending.error_));
  std::optional<LaneReply<Result>> reply = co_await pending.rx_.receive();
  if (!reply) co_return tl::unexpected(lane_stopped(pending.lane_));
  co_return std::move(*reply);
}

class LaneEnv {
 public:
  // Consumes the environments (held by value or through owning pointers).
  // Every lane must have lane 0's contract; the first one that differs fails
  // the construction before any thread starts.
  template <typename E>
  static tl::expected<LaneEnv, korvex_spaces::EnvRuntimeError> create(std::vector<E> environments) {
    using korvex_spaces::EnvRuntimeError;
    if (environments.empty()) return tl::unexpected(EnvRuntimeError::runtime("LaneEnv needs at least one lane"));
    auto& first = korvex::env::env_ref(environments.front());
    korvex_spaces::EnvContract contract = first.contract();
    korvex_spaces::SpaceSpec observation_space = first.observation_space();
    korvex_spaces::SpaceSpec action_space = first.action_space();
    for (std::size_t i = 1; i < environments.size(); ++i) {
      if (!(korvex::env::env_ref(environments[i]).contract() == contract)) {
        return tl::unexpected(EnvRuntimeError::runtime(
            fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of "
                        "one endpoint must be the same make()",
                        i)));
      }
    }
    auto idle_events = std::make_shared<detail::IdleEvents>();
    std::vector<LaneActor> lanes;
    lanes.reserve(environments.size());
    for (std::size_t i = 0; i < environments.size(); ++i) {
      auto actor = LaneActor::spawn(i, std::move(environments[i]), idle_events);
      // Lanes already started end once their handles go with `lanes`.
      if (!actor) return tl::unexpected(std::move(actor.error()));
      lanes.push_back(std::move(*actor));
    }
    return LaneEnv(std::move(contract), std::move(lanes), std::move(observation_space), std::move(action_space),
                   std::move(idle_events));
  }

  const korvex_spaces::EnvContract& contract() const { return contract_; }
  const korvex_spaces::SpaceSpec& observation_space() const { return observation_space_; }
  const korvex_spaces::SpaceSpec& action_space() const { return action_space_; }
  std::size_t num_lanes() const { return lanes_.size(); }

  // Events the lane threads may poll while they wait for a job (the server's
  // that serves them); replaces an earlier offer.
  void offer_idle_poller(std::shared_ptr<korvex_base::async::IdlePoller> poller) const {
    idle_events_->offer(std::move(poller));
  }

  // Queue one job on one lane without waiting. A lane number not below the
  // number of lanes fails with "lane {} out of range for {} lanes" and queues
  // nothing.
  PendingReply<korvex_spaces::request::ResetResult> submit_reset(std::size_t lane, std::optional<std::int64_t> seed,
                                                                 std::optional<korvex_spaces::MetaMap> options,
                                                                 std::int64_t timeout_ms) const;
  PendingReply<korvex_spaces::request::StepResult> submit_step(std::size_t lane,
                                                               std::optional<korvex_spaces::SpaceValue> action,
                                                               std::int64_t timeout_ms) const;
  // The lane's environment is told its own lane number.
  PendingReply<korvex_spaces::render::RenderResult> submit_render(std::size_t lane, std::int64_t timeout_ms) const;
  // `may_start` as for CloseJob.
  PendingReply<korvex_spaces::request::CloseResult> submit_close(std::size_t lane, bool flag,
                                                                 std::function<bool()> may_start = {}) const;

  // One call on one lane, queued when the operation starts.
  asio::awaitable<LaneReply<korvex_spaces::request::ResetResult>> reset(std::size_t lane,
                                                                        std::optional<std::int64_t> seed,
                                                                        std::optional<korvex_spaces::MetaMap> options,
                                                                        std::int64_t timeout_ms) const;
  asio::awaitable<LaneReply<korvex_spaces::request::StepResult>> step(std::size_t lane,
                                                                      std::optional<korvex_spaces::SpaceValue> action,
                                                                      std::int64_t timeout_ms) const;
  asio::awaitable<LaneReply<korvex_spaces::render::RenderResult>> render(std::size_t lane,
                                                                         std::int64_t timeout_ms) const;

  // Closes every lane: all the close jobs are queued at once, so a lane
  // whose close fails or hangs holds up none of the others, and the result
  // waits for every lane. It fails when any lane did (LaneCloses::outcome
  // names them). Each lane's outcome goes into `closes` (one made here when
  // none is given, which must count this environment's lanes), and a lane
  // still busy with an earlier call when the close is abandoned at its time
  // limit (LaneCloses::late) never runs its close. The threads keep serving
  // until the lane environment is dropped.
  asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> close(
      bool flag, std::shared_ptr<LaneCloses> closes = nullptr) const;

  // For the latest close, abandoned at its time limit: LaneCloses::late.
  std::string late_close_text(std::string timeout_text) const;

 private:
  LaneEnv(korvex_spaces::EnvContract contract, std::vector<LaneActor> lanes, korvex_spaces::SpaceSpec observation_space,
          korvex_spaces::SpaceSpec action_space, std::shared_ptr<detail::IdleEvents> idle_events)
      : contract_(std::move(contract)),
        lanes_(std::move(lanes)),
        observation_space_(std::move(observation_space)),
        action_space_(std::move(action_space)),
        idle_events_(std::move(idle_events)) {}

  template <typename Result, typename MakeJob>
  PendingReply<Result> submit(std::size_t lane, MakeJob make_job) const;

  korvex_spaces::EnvContract contract_;
  std::vector<LaneActor> lanes_;
  korvex_spaces::SpaceSpec observation_space_;
  korvex_spaces::SpaceSpec action_space_;
  std::shared_ptr<detail::IdleEvents> idle_events_;
  struct CloseSlot {
    std::mutex mu;
    std::shared_ptr<LaneCloses> latest;  // guarded by mu
  };
  std::shared_ptr<CloseSlot> close_slot_ = std::make_shared<CloseSlot>();
};

}  // namespace korvex::env::lanes
