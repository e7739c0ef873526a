// Waiting on a completion queue: polling first while waits follow each other
// closely, sleeping at once after a pause in the caller's loop, pausing the
// polling after a miss, going on after a lone miss in a steady run, and
// sleeping while the waits, though within the budget, are long ones.
#include "korvex_grpc/spin_wait.hpp"

#include <chrono>
#include <thread>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc {
namespace {

using namespace std::chrono_literals;
using Clock = SpinWait::Clock;

struct Queue {
  ~Queue() {
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // One event due `after` from now (gRPC's timers count whole milliseconds,
  // so anything but "already due" comes a millisecond or more later).
  grpc::CompletionQueue::NextStatus event(SpinWait& wait, std::chrono::milliseconds after = 0ms) {
    grpc::Alarm alarm;
    alarm.Set(&cq, after == 0ms ? gpr_inf_past(GPR_CLOCK_MONOTONIC) : gpr_deadline(Clock::now() + after), &tag);
    void* got = nullptr;
    bool ok = false;
    auto status = wait.next(cq, &got, &ok, Clock::now() + 10s);
    EXPECT_EQ(got, &tag);
    return status;
  }

  grpc::CompletionQueue cq;
  int tag = 0;
};

TEST(SpinWaitTest, PollsWhileWaitsFollowClosely) {
  Queue q;
  SpinWait wait;
  EXPECT_FALSE(wait.polls_first(Clock::now())) << "no wait yet: nothing to follow";
  ASSERT_EQ(q.event(wait), grpc::CompletionQueue::GOT_EVENT);
  if (!wait.polls_first(Clock::now())) GTEST_SKIP() << "too few processors to poll";
  ASSERT_EQ(q.event(wait), grpc::CompletionQueue::GOT_EVENT);
  EXPECT_TRUE(wait.polls_first(Clock::now()));
  std::this_thread::sleep_for(2 * SpinWait::Policy::kLoopGap);
  EXPECT_FALSE(wait.polls_first(Clock::now())) << "a wait long after the last one sleeps at once";
}

// Immediate events until a wait starting now would poll again (a pause has
// ended, or a wait after this thread was held up past the loop gap came
// close behind the next), within 5 s.
void until_polling(Queue& q, SpinWait& wait) {
  const auto from = Clock::now();
  while (!wait.polls_first(Clock::now())) {
    ASSERT_LT(Clock::now() - from, 5s);
    ASSERT_EQ(q.event(wait), grpc::CompletionQueue::GOT_EVENT);
  }
}

TEST(SpinWaitTest, AMissPausesPollingForAWhileButALoneMissInASteadyRunDoesNot) {
  Queue q;
  SpinWait wait;
  ASSERT_EQ(q.event(wait), grpc::CompletionQueue::GOT_EVENT);
  if (!wait.polls_first(Clock::now())) GTEST_SKIP() << "too few processors to poll";

  // Whether polling pauses after a wait is asked for a wait starting before
  // that wait's event was due (its end cannot come earlier), so the answer
  // does not hang on how soon this thread runs again: the first pause lasts
  // a quarter of a millisecond. A wait started after this thread was held up
  // past the loop gap does not poll, misses nothing and so rightly pauses
  // nothing; such a round is tried again, as is a steady run that a hold-up
  // broke (its miss then rightly pauses).
  bool paused = false;
  for (int round = 0; round < 10 && !paused; ++round) {
    until_polling(q, wait);
    const auto before_due = Clock::now() + 15ms;
    ASSERT_EQ(q.event(wait, 20ms), grpc::CompletionQueue::GOT_EVENT);
    paused = !wait.polls_first(before_due);
  }
  EXPECT_TRUE(paused) << "a miss pauses polling";
  until_polling(q, wait);  // the pause ends

  bool polls_on = false;
  for (int round = 0; round < 10 && !polls_on; ++round) {
    until_polling(q, wait);
    for (unsigned i = 0; i < SpinWait::Policy::kSteadyHits; ++i) {
      ASSERT_EQ(q.event(wait), grpc::CompletionQueue::GOT_EVENT);
    }
    const auto before_due = Clock::now() + 15ms;
    ASSERT_EQ(q.event(wait, 20ms), grpc::CompletionQueue::GOT_EVENT);
    polls_on = wait.polls_first(before_due);
  }
  EXPECT_TRUE(polls_on) << "a lone miss after a steady run does not pause polling";
}

TEST(SpinWaitTest, WaitsForOneOfSeveralAnswersThatComeLateSleepUntilShortOnesComeBack) {
  Queue q;
  SpinWait several;
  SpinWait single;
  ASSERT_EQ(q.event(several), grpc::CompletionQueue::GOT_EVENT);
  ASSERT_EQ(q.event(single), grpc::CompletionQueue::GOT_EVENT);
  if (!several.polls_first(Clock::now(), true)) GTEST_SKIP() << "too few processors to poll";

  // Events 0.7 ms apart, each set by another thread (an alarm's own timer
  // counts whole milliseconds): every one comes within the budget, so none
  // is a miss, but each costs polling most of a millisecond.
  auto late_event = [&](SpinWait& wait, bool overlapped) {
    grpc::Alarm alarm;
    std::thread setter([&] {
      std::this_thread::sleep_for(700us);
      alarm.Set(&q.cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), &q.tag);
    });
    void* got = nullptr;
    bool ok = false;
    const auto start = Clock::now();
    const auto status = wait.next(q.cq, &got, &ok, Clock::now() + 10s, overlapped);
    const auto waited = Clock::now() - start;
    setter.join();
    EXPECT_EQ(status, grpc::CompletionQueue::GOT_EVENT);
    return waited <= SpinWait::Policy::kBudget;
  };
  for (int i = 0; i < 64 && several.polls_first(Clock::now(), true); ++i) {
    if (!late_event(several, true)) GTEST_SKIP() << "the machine is too busy for events within the budget";
  }
  EXPECT_FALSE(several.polls_first(Clock::now(), true)) << "long waits for one of several answers sleep";

  for (int i = 0; i < 16; ++i) {
    if (!late_event(single, false)) GTEST_SKIP() << "the machine is too busy for events within the budget";
  }
  EXPECT_TRUE(single.polls_first(Clock::now())) << "a single answer's wait polls however long it is";

  const auto sleeping_since = Clock::now();
  while (!several.polls_first(Clock::now(), true)) {
    ASSERT_LT(Clock::now() - sleeping_since, 5s) << "short waits never brought polling back";
    void* got = nullptr;
    bool ok = false;
    grpc::Alarm alarm;
    alarm.Set(&q.cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), &q.tag);
    ASSERT_EQ(several.next(q.cq, &got, &ok, Clock::now() + 10s, true), grpc::CompletionQueue::GOT_EVENT);
  }
}

TEST(SpinWaitTest, TimesOutAndSeesTheEndOfTheQueue) {
  grpc::CompletionQueue cq;
  SpinWait wait;
  void* tag = nullptr;
  bool ok = false;
  EXPECT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 5ms), grpc::CompletionQueue::TIMEOUT);
  EXPECT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 5ms), grpc::CompletionQueue::TIMEOUT);
  cq.Shutdown();
  EXPECT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 10s), grpc::CompletionQueue::SHUTDOWN);
}

}  // namespace
}  // namespace korvex_grpc
