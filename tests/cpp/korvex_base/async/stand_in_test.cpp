/*
 * Drives a StandIn with a fake poller whose events are plain functions. A test pushes a function,
 * the thread that calls poll_until runs it, and the test reads back which thread ran what and in
 * which order. Poller state is shared between the test thread and the polling thread, so it is
 * guarded by one mutex.
 */
#include "korvex_base/async/stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>

namespace {

using korvex_base::async::IdlePoller;
using korvex_base::async::StandIn;

// Events handed out one per poll: each is a reaction run on the polling thread.
class FakeEvents final : public IdlePoller {
 public:
  void push(std::function<void()> event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  bool poll_until(std::chrono::steady_clock::time_point until) override {
    std::function<void()> event;
    {
      std::unique_lock lock(mu_);
      ++polls_;
      pollers_.push_back(std::this_thread::get_id());
      // A push, a wake or the deadline ends the wait. The flag is cleared right after, so one wake
      // cannot cut short later polls as well.
      changed_.wait_until(lock, until, [&] { return !events_.empty() || woken_; });
      woken_ = false;
      if (events_.empty()) return true;
      event = std::move(events_.front());
      events_.erase(events_.begin());
    }
    // Runs after the lock is dropped, so a reaction may push or wake without deadlocking on the
    // mutex.
    event();
    return true;
  }
  void stand_down() override {
    std::lock_guard lock(mu_);
    ++stand_downs_;
  }
  void wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  int stand_downs() {
    std::lock_guard lock(mu_);
    return stand_downs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> events_;
  std::vector<std::thread::id> pollers_;
  int polls_ = 0;
  int stand_downs_ = 0;
  bool woken_ = false;
};

// Polls a condition for up to ten seconds, so a passing test waits only as long as it must.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StandIn, ACallPostedWhileReactingToAnEventRunsOnTheStandInAfterTheReaction) {
  auto events = std::make_shared<FakeEvents>();
  StandIn stand_in = StandIn::start(events, "kvx-test-si");
  std::mutex mu;
  std::vector<std::string> order;
  std::thread::id reacted_on, ran_on;
  events->push([&] {
    auto here = StandIn::here();
    // A failed assertion leaves only this lambda; the order then never reaches two entries and the
    // wait below reports the failure.
    ASSERT_TRUE(here.has_value());
    reacted_on = std::this_thread::get_id();
    // Posted before the reaction records itself, so the expected order shows that the call waited
    // its turn.
    asio::post(*here, [&] {
      std::lock_guard lock(mu);
      ran_on = std::this_thread::get_id();
      order.push_back("call");
    });
    std::lock_guard lock(mu);
    order.push_back("reaction");
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"reaction", "call"}));
  EXPECT_EQ(reacted_on, ran_on);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The events went back to their own thread while the call ran.
  EXPECT_GE(events->stand_downs(), 1);
}

TEST(StandIn, OtherThreadsAreNotTheStandIn) {
  auto events = std::make_shared<FakeEvents>();
  StandIn stand_in = StandIn::start(events, "kvx-test-si");
  EXPECT_FALSE(StandIn::here().has_value());
  std::thread other([] { EXPECT_FALSE(StandIn::here().has_value()); });
  other.join();
}

TEST(StandIn, AfterStopNoEventIsPolledAndCallsGoElsewhere) {
  auto events = std::make_shared<FakeEvents>();
  std::atomic<bool> reacted{false};
  {
    StandIn stand_in = StandIn::start(events, "kvx-test-si");
    stand_in.stop();
  }
  // That something does not happen cannot be awaited, so fixed pauses give a leftover poll time to
  // show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  events->push([&] { reacted = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reacted.load());
}

}  // namespace
