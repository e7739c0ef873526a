// The lane environment: one named thread per lane, per-lane FIFO queues,
// parallel lanes, lane-transport failures (a lane out of range, a lane whose
// thread has stopped), closing every lane, and the folding of infos and
// timings.
#include "korvex/env/lanes/lane_env.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "korvex/env/env_test_support.hpp"
#include "korvex/env/lanes/internal/fold.hpp"
#include "korvex_base/async/idle_poller.hpp"
#include "korvex_grpc/lifecycle/close_timeout.hpp"

namespace {

using namespace env_test;
using korvex::env::lanes::await_reply;
using korvex::env::lanes::LaneActor;
using korvex::env::lanes::LaneEnv;
using korvex::env::lanes::lane_thread_name;
using korvex::env::lanes::LaneReply;
using korvex::env::lanes::PendingReply;
using Clock = std::chrono::steady_clock;

// Builds n lanes over default environments that all write to one shared journal. Ownership of the
// environments passes to the lanes, so tests that give an environment special behaviour build the
// list themselves and set it up before calling create.
LaneEnv make_lanes(int n, const std::shared_ptr<Journal>& journal) {
  auto lanes = LaneEnv::create(make_envs(n, journal));
  EXPECT_TRUE(lanes.has_value());
  return std::move(*lanes);
}

// Awaits the replies one after another, which does not make the lanes take turns: each job was
// already queued when its PendingReply was made. out[i] answers pending[i], whichever lane
// finishes first. The vector is taken by value so that the coroutine frame owns the replies across
// its suspensions.
template <typename R>
asio::awaitable<std::vector<LaneReply<R>>> await_all(std::vector<PendingReply<R>> pending) {
  std::vector<LaneReply<R>> out;
  for (auto& p : pending) out.push_back(co_await await_reply(std::move(p)));
  co_return out;
}

TEST(LaneEnv, RefusesALaneWhoseContractDiffersBeforeStartingAnyThread) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs;
  envs.push_back(std::make_unique<TestEnv>(0, journal));
  // Only the metadata is unusual here: the spaces are the same discrete(1000) pair the default
  // environments serve. The refusal therefore shows that metadata counts as part of the contract,
  // not just the spaces.
  envs.push_back(std::make_unique<TestEnv>(
      1, journal, contract_of(discrete(1000), discrete(1000), ks::MetaMap{{"render_fps", ks::MetaValue::integer(30)}})));
  envs.push_back(std::make_unique<TestEnv>(2, journal));
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_FALSE(lanes.has_value());
  EXPECT_EQ(lanes.error(), ks::EnvRuntimeError::runtime(
                               "lane 1 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane "
                               "of one endpoint must be the same make()"));
  // Every environment was dropped here, on the constructing thread: none was
  // handed to a lane thread.
  std::lock_guard l(journal->mu);
  // All three are gone, the two that agreed as well as the odd one: a refused create consumes the
  // whole list and gives nothing back.
  ASSERT_EQ(journal->destroyed_on.size(), 3u);
  for (auto id : journal->destroyed_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// An empty list is reported as an error value, like a contract mismatch, so callers have one
// failure path for create.
TEST(LaneEnv, RefusesAnEmptyList) {
  auto lanes = LaneEnv::create(std::vector<std::unique_ptr<TestEnv>>{});
  ASSERT_FALSE(lanes.has_value());
  EXPECT_EQ(lanes.error().message, "LaneEnv needs at least one lane");
}

TEST(LaneEnv, ServesLane0sContractAndSpaces) {
  auto journal = std::make_shared<Journal>();
  auto lanes = make_lanes(2, journal);
  EXPECT_EQ(lanes.num_lanes(), 2u);
  EXPECT_EQ(lanes.contract(), contract_of(discrete(1000), discrete(1000)));
  EXPECT_EQ(lanes.observation_space(), discrete(1000));
  EXPECT_EQ(lanes.action_space(), discrete(1000));
}

TEST(LaneEnv, EachLaneRunsOnItsOwnNamedThread) {
  auto journal = std::make_shared<Journal>();
  auto lanes = make_lanes(3, journal);
  // All three steps are queued before any is awaited, so the lanes are in use together rather than
  // in turn.
  std::vector<PendingReply<ks::request::StepResult>> pending;
  for (std::size_t i = 0; i < 3; ++i) pending.push_back(lanes.submit_step(i, ks::SpaceValue::discrete(1), 0));
  auto replies = run_sync(await_all(std::move(pending)));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(replies[i].has_value());
    // The environment reports the name of the thread it ran on through the step's info, so this
    // ties reply i to lane i's own thread.
    EXPECT_EQ(replies[i]->result.info->at("thread"), ks::MetaValue::text("korvex-lane-" + std::to_string(i)));
  }
  // The names are also looked up from outside, among the threads of the process. This needs the
  // lanes to be alive still, which they are until the test returns.
  const auto names = process_thread_names();
  for (const char* want : {"korvex-lane-0", "korvex-lane-1", "korvex-lane-2"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Names could be equal on one shared thread or differ by chance, so the ids are checked too:
  // three distinct ones, none of them the test's own thread.
  std::set<std::thread::id> threads;
  for (auto& c : journal->snapshot()) threads.insert(c.thread_id);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// "korvex-lane-" takes 12 bytes, which leaves three digits. Lane 1000 would need 16 bytes and is
// cut to "korvex-lane-100", the very name lane 100 has, so from lane 1000 on a thread name no
// longer identifies one lane. lane_thread_name itself returns the full text; the cut is a separate
// step.
TEST(LaneEnv, ThreadNamesAreCutToFifteenBytes) {
  EXPECT_EQ(lane_thread_name(7), "korvex-lane-7");
  EXPECT_EQ(korvex_base::truncated_thread_name(lane_thread_name(1000)), "korvex-lane-100");

  auto journal = std::make_shared<Journal>();
  // Spawning a single actor with index 1000 reaches the long name without building a thousand
  // environments. The index given here names the thread; the environment's own tag stays 0.
  auto actor = LaneActor::spawn(1000, std::make_unique<TestEnv>(0, journal));
  ASSERT_TRUE(actor.has_value());
  // The sending half travels inside the job and is answered from the lane's thread; the receiving
  // half is wrapped as a PendingReply, so the reply is awaited just as one from submit_step would
  // be.
  auto [tx, rx] = korvex_base::async::make_oneshot<LaneReply<ks::request::StepResult>>();
  ASSERT_TRUE(actor->send(korvex::env::lanes::StepJob{ks::SpaceValue::discrete(1), 0, std::move(tx)}, 1000));
  auto reply = run_sync(await_reply(PendingReply<ks::request::StepResult>::queued(1000, std::move(rx))));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result.info->at("thread"), ks::MetaValue::text("korvex-lane-100"));
}

// Events offered to idle lanes: a poll returns only when woken (or when the
// test ends), so a job queued for a polling lane that did not wake it would
// never run. One thread polls at a time, as with a server's queue.
class WakeOnlyPoller final : public korvex_base::async::IdlePoller {
 public:
  // The time limit is ignored on purpose of the class: a lane that is not woken stays blocked
  // instead of finding its job when the limit runs out, which would hide a missing wake.
  bool poll_until(std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(mu_);
    // A default-constructed thread id belongs to no thread and means the place is free. While
    // another thread holds it the poll returns false at once without blocking; the holder itself
    // may poll again without standing down first.
    if (ended_ || (guest_ != std::thread::id() && guest_ != std::this_thread::get_id())) return false;
    guest_ = std::this_thread::get_id();
    ++polls_;
    // One condition variable serves both the polling lane and wait_for_polls, so every change uses
    // notify_all; notify_one could pick the waiter whose condition has not changed.
    changed_.notify_all();
    // The flag is tested before sleeping, so a wake that came just before this poll ends it
    // immediately rather than being lost.
    changed_.wait(lock, [&] { return woken_ || ended_; });
    // The wake is used up here, so it ends one poll only. ended_ is not cleared, so after end()
    // this and each later poll return false.
    woken_ = false;
    return !ended_;
  }
  // Only the thread holding the place can free it; a call from another lane changes nothing. The
  // name is taken from the calling thread, so the list shows which lanes really polled and then
  // left.
  void stand_down() override {
    std::lock_guard lock(mu_);
    if (guest_ == std::this_thread::get_id()) {
      guest_ = std::thread::id();
      stand_down_names_.push_back(current_thread_name());
    }
  }
  void wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  // Counts polls that have begun since construction, over all threads, not polls going on now. The
  // count rises under the mutex before the poll blocks, so once this returns the polling lane has
  // either reached its wait or already been woken.
  void wait_for_polls(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return polls_ >= n; });
  }
  std::vector<std::string> stand_down_names() {
    std::lock_guard lock(mu_);
    return stand_down_names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::thread::id guest_;
  int polls_ = 0;
  // A flag, not a counter: several wakes before the next poll merge into one.
  bool woken_ = false;
  bool ended_ = false;
  std::vector<std::string> stand_down_names_;
};

TEST(LaneEnv, AnIdleLanePollsTheOfferedEventsAndAJobQueuedFromElsewhereWakesIt) {
  auto journal = std::make_shared<Journal>();
  auto lanes = make_lanes(2, journal);
  auto poller = std::make_shared<WakeOnlyPoller>();
  lanes.offer_idle_poller(poller);
  // A first job makes each lane look at the offer once it is idle again.
  for (std::size_t lane = 0; lane < 2; ++lane) {
    ASSERT_TRUE(run_sync(lanes.step(lane, ks::SpaceValue::discrete(1), 0)).has_value());
  }
  // Without this wait the rounds below could finish before any lane had polled, and would then
  // show nothing about waking.
  poller->wait_for_polls(1);
  // Whichever lane polls, a job queued from this thread reaches it, and the
  // lane stands down before running it.
  for (int round = 0; round < 3; ++round) {
    // Each round sends a job to both lanes, because the test cannot know which of them holds the
    // poller. If the polling lane were not woken, run_sync would never return.
    for (std::size_t lane = 0; lane < 2; ++lane) {
      auto reply = run_sync(lanes.step(lane, ks::SpaceValue::discrete(1), 0));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->result.info->at("thread"), ks::MetaValue::text(lane_thread_name(lane)));
    }
  }
  const auto names = poller->stand_down_names();
  // At least one lane must have polled and then stood down; an empty list would mean the jobs were
  // served without the poller being left.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(name == lane_thread_name(0) || name == lane_thread_name(1)) << name;
  // Releases a lane that may still be blocked in poll_until, where no time limit would let it out,
  // before the lanes are torn down at the end of the test.
  poller->end();
}

TEST(LaneEnv, LanesOfOneRequestRunAtTheSameTime) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(4, journal);
  // The behaviour has to be set here, before create takes the environments: afterwards they belong
  // to the lane threads.
  for (auto& e : envs) e->behaviour["step"].sleep = std::chrono::milliseconds(300);
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());

  const auto start = Clock::now();
  std::vector<PendingReply<ks::request::StepResult>> pending;
  // In parallel the four 300 ms steps take about 300 ms together. The 900 ms bound below leaves
  // room for a slow machine while still ruling out a serial run.
  for (std::size_t i = 0; i < 4; ++i) pending.push_back(lanes->submit_step(i, ks::SpaceValue::discrete(1), 0));
  auto replies = run_sync(await_all(std::move(pending)));
  const auto wall = Clock::now() - start;
  for (auto& r : replies) ASSERT_TRUE(r.has_value());
  // One after another would take 1.2 s.
  EXPECT_LT(wall, std::chrono::milliseconds(900));
}

TEST(LaneEnv, JobsForOneLaneRunInTheOrderSentAndTheLaterOnesWaitInTheQueue) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(1, journal);
  envs[0]->behaviour["step"].sleep = std::chrono::milliseconds(50);
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());

  std::vector<PendingReply<ks::request::StepResult>> pending;
  // The action doubles as a sequence number: the journal must show 0 to 4 in the order the jobs
  // were sent.
  for (int a = 0; a < 5; ++a) pending.push_back(lanes->submit_step(0, ks::SpaceValue::discrete(a), 0));
  auto replies = run_sync(await_all(std::move(pending)));
  std::vector<std::int64_t> seen;
  for (auto& c : journal->of_kind("step")) seen.push_back(*c.action);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(replies[1].has_value());
  // The second job waited behind the first one's 50 ms.
  EXPECT_GE(replies[1]->phases.queue_ns, 40'000'000u);
  // The fifth job stands behind four steps, about 200 ms, against about 50 ms for the second. The
  // 40 ms bound above allows for the first step having begun a little before the second job was
  // queued.
  EXPECT_GE(replies[4]->phases.queue_ns, replies[1]->phases.queue_ns);
}

// Two lanes have the indices 0 and 1, so 2 is the first one out of range. The error arrives as an
// ordinary reply, and the empty journal shows that no environment was called.
TEST(LaneEnv, ALaneOutOfRangeQueuesNothing) {
  auto journal = std::make_shared<Journal>();
  auto lanes = make_lanes(2, journal);
  auto reply = run_sync(lanes.step(2, ks::SpaceValue::discrete(1), 0));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ks::EnvRuntimeError::runtime("lane 2 out of range for 2 lanes"));
  EXPECT_TRUE(journal->snapshot().empty());
}

TEST(LaneEnv, PassesArgumentsThroughAndTheEnvironmentsErrorsBackUnchanged) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(2, journal);
  // Both the kind of the error, invalid_value, and its text must come back as given: a failing
  // step gets no "lane 1" prefix, unlike a failing close of several lanes.
  envs[1]->behaviour["step"].fail = ks::EnvRuntimeError::invalid_value("action 9 is not allowed");
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());

  auto reset = run_sync(lanes->reset(1, 42, ks::MetaMap{{"k", ks::MetaValue::boolean(true)}}, 250));
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->result.observation, ks::SpaceValue::discrete(1));
  auto calls = journal->of_kind("reset");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].seed, 42);
  EXPECT_EQ(calls[0].timeout_ms, 250);
  EXPECT_EQ(calls[0].options, (ks::MetaMap{{"k", ks::MetaValue::boolean(true)}}));

  auto step = run_sync(lanes->step(1, ks::SpaceValue::discrete(9), 0));
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), ks::EnvRuntimeError::invalid_value("action 9 is not allowed"));

  auto render = run_sync(lanes->render(1, 5));
  ASSERT_TRUE(render.has_value());
  auto renders = journal->of_kind("render");
  ASSERT_EQ(renders.size(), 1u);
  // The lane index is not used up in choosing the queue: render also hands it on to the
  // environment.
  EXPECT_EQ(renders[0].render_lane, 1u);
  EXPECT_EQ(renders[0].timeout_ms, 5);
}

TEST(LaneEnv, APhaseRecordIsTakenAfterEveryCallSoAFailureLeavesNothingBehind) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(1, journal);
  envs[0]->behaviour["reset"].fail = ks::EnvRuntimeError::runtime("no");
  // The failing reset leaves a decode time of 1000 ns and the step after it one of 5 ns. If the
  // record were taken only after successes, the step's reply could carry the reset's time; it must
  // show exactly 5.
  envs[0]->behaviour["reset"].phases.decode_ns = 1000;
  envs[0]->behaviour["step"].phases.decode_ns = 5;
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());
  ASSERT_FALSE(run_sync(lanes->reset(0, std::nullopt, std::nullopt, 0)).has_value());
  auto step = run_sync(lanes->step(0, ks::SpaceValue::discrete(1), 0));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->phases.decode_ns, 5u);
}

TEST(LaneEnv, AnExceptionInUserCodeStopsOnlyThatLane) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(2, journal);
  envs[0]->throw_on_action = 3;
  // The second job has to be queued while lane 0 is still running. Sent after the thread had
  // stopped, it would get the other error, "is no longer running", which the later step below
  // checks.
  envs[0]->behaviour["step"].sleep = std::chrono::milliseconds(100);
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());

  // The job that throws, and one queued behind it.
  std::vector<PendingReply<ks::request::StepResult>> pending;
  pending.push_back(lanes->submit_step(0, ks::SpaceValue::discrete(3), 0));
  pending.push_back(lanes->submit_step(0, ks::SpaceValue::discrete(1), 0));
  auto replies = run_sync(await_all(std::move(pending)));
  ASSERT_FALSE(replies[0].has_value());
  EXPECT_EQ(replies[0].error(), ks::EnvRuntimeError::runtime("lane 0 stopped before answering (its thread panicked?)"));
  ASSERT_FALSE(replies[1].has_value());
  EXPECT_EQ(replies[1].error(), ks::EnvRuntimeError::runtime("lane 0 stopped before answering (its thread panicked?)"));

  // Two failures are told apart: a job that was accepted but will never be answered, and, here, a
  // job that cannot be handed to the lane at all.
  auto later = run_sync(lanes->step(0, ks::SpaceValue::discrete(1), 0));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ks::EnvRuntimeError::runtime("lane 0 is no longer running"));

  auto other = run_sync(lanes->step(1, ks::SpaceValue::discrete(1), 0));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->result.observation, ks::SpaceValue::discrete(101));
}

TEST(LaneEnv, ClosesEveryLanePastTheOnesThatFailAndNamesThem) {
  // The failing lanes are given by index; an empty expected error means the close as a whole
  // succeeds.
  struct Case {
    int lanes;
    std::vector<int> failing;
    std::optional<ks::EnvRuntimeError> expected;
  };
  const Case cases[] = {
      {3, {}, std::nullopt},
      {3, {1}, ks::EnvRuntimeError::runtime("lane 1: lane 1 would not close")},
      {3, {0, 2}, ks::EnvRuntimeError::runtime("lane 0: lane 0 would not close; lane 2: lane 2 would not close")},
      // One lane is the environment itself: its own error, as it gave it.
      {1, {0}, ks::EnvRuntimeError::runtime("lane 0 would not close")},
  };
  // With several lanes each failure is written as "lane N: " plus the environment's own message,
  // joined by "; " in lane order. For lanes 0 and 2 of 3 this names both and leaves out lane 1,
  // which closed.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lanes << " lanes, " << c.failing.size() << " failing");
    auto journal = std::make_shared<Journal>();
    std::vector<std::unique_ptr<TestEnv>> envs = make_envs(c.lanes, journal);
    for (int lane : c.failing) {
      envs[static_cast<std::size_t>(lane)]->behaviour["close"].fail =
          ks::EnvRuntimeError::runtime(fmt::format("lane {} would not close", lane));
    }
    auto lanes = LaneEnv::create(std::move(envs));
    ASSERT_TRUE(lanes.has_value());
    auto closed = run_sync(lanes->close(false));
    if (c.expected) {
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error(), *c.expected);
    } else {
      EXPECT_TRUE(closed.has_value());
    }
    // Counts the distinct environments whose close was called. It must equal the number of lanes
    // even where lane 0 failed, so a failure does not cut the round short.
    std::set<int> tags;
    for (auto& call : journal->of_kind("close")) tags.insert(call.tag);
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(c.lanes));
  }
}

TEST(LaneEnv, ALaneWhoseCloseHangsHoldsUpNoneOfTheOthersAndIsNamedAtTheLimit) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(3, journal);
  // Lane 0 sleeps far past the 300 ms limit, lane 1 closes normally and lane 2 fails at once. The
  // final text must combine the timeout with the failure already recorded and leave lane 1 out.
  envs[0]->behaviour["close"].sleep = std::chrono::milliseconds(1500);
  envs[2]->behaviour["close"].fail = ks::EnvRuntimeError::runtime("lane 2 would not close");
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());
  // Turns the environment error into the plain string the timeout helper works with. A coroutine
  // lambda reads its captures through the closure object, so the closure is kept in a local that
  // outlives the call to run_sync.
  auto close = [&]() -> asio::awaitable<tl::expected<void, std::string>> {
    auto closed = co_await lanes->close(false);
    if (!closed) co_return tl::unexpected(closed.error().message);
    co_return tl::expected<void, std::string>{};
  };
  auto outcome = run_sync(korvex_grpc::lifecycle::await_close_with_timeout(
      korvex_base::Duration::from_millis(300), close(),
      [&](std::string text) { return lanes->late_close_text(std::move(text)); }));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "lane 0: close timed out after 300ms; lane 2: lane 2 would not close");
  // Lane 0 is listed although its close is still sleeping: the journal entry is written when a
  // call begins, not when it ends.
  std::set<int> tags;
  for (auto& call : journal->of_kind("close")) tags.insert(call.tag);
  EXPECT_EQ(tags, (std::set<int>{0, 1, 2}));
}

TEST(LaneEnv, ALaneStillBusyAtTheLimitIsNamedAsNotStartedAndNeverClosesAfterwards) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::unique_ptr<TestEnv>> envs = make_envs(3, journal);
  // Lane 1 is inside a step when the close is asked for, and stays there
  // past the limit; lane 2's own close outlives it.
  envs[1]->behaviour["step"].sleep = std::chrono::milliseconds(800);
  envs[2]->behaviour["close"].sleep = std::chrono::milliseconds(800);
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_TRUE(lanes.has_value());
  // Queued ahead of the close, so by the lane's FIFO order the close must wait until this step is
  // over.
  auto stepping = lanes->submit_step(1, ks::SpaceValue::discrete(1), 0);
  // The step has begun on lane 1's thread before the close is queued.
  const auto began = Clock::now() + std::chrono::seconds(5);
  // The journal notes a step before its sleep, so a first entry means lane 1 is inside the step.
  // Closing earlier would leave open which of the two the lane is busy with; the deadline turns a
  // lane that never starts into a failure instead of a hang.
  while (journal->of_kind("step").empty()) {
    ASSERT_LT(Clock::now(), began);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto close = [&]() -> asio::awaitable<tl::expected<void, std::string>> {
    auto closed = co_await lanes->close(false);
    if (!closed) co_return tl::unexpected(closed.error().message);
    co_return tl::expected<void, std::string>{};
  };
  auto outcome = run_sync(korvex_grpc::lifecycle::await_close_with_timeout(
      korvex_base::Duration::from_millis(300), close(),
      [&](std::string text) { return lanes->late_close_text(std::move(text)); }));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "lane 1: its close had not started when the close timed out after 300ms; "
            "lane 2: close timed out after 300ms");
  // The step ends, and lane 1's thread goes on to its queued close, which
  // it drops (the close was reported as not done), and then to the next step.
  ASSERT_TRUE(run_sync(await_reply(std::move(stepping))).has_value());
  // The lane works in FIFO order, so an answer to this step proves the queued close has already
  // been taken off and dropped. Only then is the absence of tag 1 below conclusive.
  ASSERT_TRUE(run_sync(lanes->step(1, ks::SpaceValue::discrete(1), 0)).has_value());
  std::set<int> tags;
  for (auto& call : journal->of_kind("close")) tags.insert(call.tag);
  EXPECT_EQ(tags, (std::set<int>{0, 2}));
}

// Covers the four states a lane can be in at the limit: 0 closed, 1 begun without a result, 2
// failed, 3 not begun. late leaves out the first, gives the failed one its own error and words the
// other two differently.
TEST(LaneCloses, AFinishedOrFailedLaneIsNotNamedAsTimedOutAndNoCloseBeginsAfterTheLimit) {
  korvex::env::lanes::LaneCloses closes(4);
  EXPECT_TRUE(closes.begin(0));
  EXPECT_TRUE(closes.begin(1));
  EXPECT_TRUE(closes.begin(2));
  closes.record(0, {});
  closes.record(2, tl::unexpected(ks::EnvRuntimeError::runtime("lid stuck")));
  EXPECT_EQ(closes.late("close timed out after 500ms"),
            "lane 1: close timed out after 500ms; lane 2: lid stuck; "
            "lane 3: its close had not started when the close timed out after 500ms");
  // Once late has reported, begin refuses, both for lane 3, which never began, and for lane 1,
  // which had. This is what lets a busy lane drop its queued close later.
  EXPECT_FALSE(closes.begin(3));
  EXPECT_FALSE(closes.begin(1));
}

TEST(LaneEnv, LanesKeepServingAfterCloseAndEndWhenDropped) {
  auto journal = std::make_shared<Journal>();
  {
    auto lanes = make_lanes(2, journal);
    ASSERT_TRUE(run_sync(lanes.close(false)).has_value());
    // Closing ends the environments' work, not the threads: a lane goes on taking jobs until its
    // handles are dropped.
    ASSERT_TRUE(run_sync(lanes.step(1, ks::SpaceValue::discrete(2), 0)).has_value());
  }
  // The environments are dropped on their own lane threads once the handles go.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      // The lock is held for the check only, so that the lane threads can record their destruction
      // between rounds. The break also releases it, which the second lock after the loop needs, as
      // a std::mutex must not be locked twice by one thread.
      std::lock_guard l(journal->mu);
      if (journal->destroyed_on.size() == 2) break;
    }
    ASSERT_LT(Clock::now(), deadline) << "lane threads did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(journal->mu);
  for (auto id : journal->destroyed_on) EXPECT_NE(id, std::this_thread::get_id());
}

// ---- folding ------------------------------------------------------------------------

using korvex::env::lanes::batch_infos;
using korvex::env::lanes::fold_phases;

ks::MetaMap a1() { return ks::MetaMap{{"a", ks::MetaValue::integer(1)}}; }

// A single lane looks like a bare environment: no "final_info" wrapper is added, the done flag
// does not show up, and a missing info stays missing.
TEST(BatchInfos, OneLanePassesItsInfoThroughUnwrapped) {
  EXPECT_EQ(batch_infos({a1()}, std::vector<bool>{true}), a1());
  EXPECT_EQ(batch_infos({std::nullopt}, std::nullopt), std::nullopt);
}

// The lane without an info gets an empty map as a placeholder, so that position i in both lists
// always belongs to lane i.
TEST(BatchInfos, SeveralLanesAreWrappedWithTheirDoneFlags) {
  auto batched = batch_infos({std::nullopt, a1()}, std::vector<bool>{false, true});
  ks::MetaMap expected{
      {"_final_info", ks::MetaValue::list({ks::MetaValue::boolean(false), ks::MetaValue::boolean(true)})},
      {"final_info", ks::MetaValue::list({ks::MetaValue::map({}), ks::MetaValue::map(a1())})},
  };
  EXPECT_EQ(batched, expected);
}

// Done flags alone do not produce a result: with no info from any lane the answer is empty rather
// than a list of empty maps. The same holds for no lanes at all.
TEST(BatchInfos, NoInfoAnywhereGivesNone) {
  EXPECT_EQ(batch_infos({std::nullopt, std::nullopt}, std::vector<bool>{true, true}), std::nullopt);
  EXPECT_EQ(batch_infos({}, std::nullopt), std::nullopt);
}

TEST(BatchInfos, WithoutDoneFlagsEveryLaneIsMarkedDone) {
  auto batched = batch_infos({a1(), a1()}, std::nullopt);
  ASSERT_TRUE(batched.has_value());
  EXPECT_EQ(batched->at("_final_info"),
            ks::MetaValue::list({ks::MetaValue::boolean(true), ks::MetaValue::boolean(true)}));
}

// Sets the four plain times and leaves the other fields, such as lane_skew_ns and in_flight, at
// their defaults, so a test sets those by hand where they matter.
EndpointPhases phases(std::uint64_t decode, std::uint64_t user, std::uint64_t encode, std::uint64_t queue) {
  EndpointPhases p;
  p.decode_ns = decode;
  p.user_ns = user;
  p.encode_ns = encode;
  p.queue_ns = queue;
  return p;
}

// Decode is 1 + 2 = 3 and user 5 + 9 = 14, but the queue time is the larger of 7 and 3, not their
// sum. The skew is the longest user time less the shortest, 9 - 5 = 4.
TEST(FoldPhases, SumsTimesTakesTheLongestQueueAndTheUserSpread) {
  const EndpointPhases lanes[] = {phases(1, 5, 0, 7), phases(2, 9, 0, 3)};
  EndpointPhases expected = phases(3, 14, 0, 7);
  expected.lane_skew_ns = 4;
  EXPECT_EQ(fold_phases(lanes), expected);
}

TEST(FoldPhases, ASingleRecordIsPassedOnUnchanged) {
  EndpointPhases one = phases(1, 2, 3, 4);
  // Computed afresh from one lane the skew could not be 9, so this shows that a single record
  // bypasses the folding and keeps what an earlier fold put in it.
  one.lane_skew_ns = 9;
  one.in_flight = 2;
  EXPECT_EQ(fold_phases(std::span<const EndpointPhases>(&one, 1)), one);
}

// With no user time the skew is absent rather than 0, and folding no records gives a default
// record.
TEST(FoldPhases, NoUserTimeMeansNoSkewAndSumsSaturate) {
  const EndpointPhases idle[] = {phases(0, 0, 0, 0), phases(0, 0, 0, 0)};
  EXPECT_EQ(fold_phases(idle).lane_skew_ns, std::nullopt);
  EXPECT_EQ(fold_phases({}), EndpointPhases{});
  // One below the maximum, so adding 5 would wrap around to 3. The sum must stay at UINT64_MAX
  // instead, in each of the three summed fields.
  const std::uint64_t big = UINT64_MAX - 1;
  const EndpointPhases huge[] = {phases(big, big, big, 0), phases(5, 5, 5, 0)};
  const auto folded = fold_phases(huge);
  EXPECT_EQ(folded.decode_ns, UINT64_MAX);
  EXPECT_EQ(folded.user_ns, UINT64_MAX);
  EXPECT_EQ(folded.encode_ns, UINT64_MAX);
}

}  // namespace
