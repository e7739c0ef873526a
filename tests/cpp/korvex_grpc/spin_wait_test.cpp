// Waiting on a completion queue: polling first, sleeping once the budget has
// passed, and no polling for a while after a wait that outlasted the budget.
#include "korvex_grpc/spin_wait.hpp"

#include <chrono>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include "korvex_grpc/gpr_deadline.hpp"

namespace korvex_grpc {
namespace {

using namespace std::chrono_literals;
using Clock = SpinWait::Clock;

TEST(SpinWaitTest, EventsComeBackWhetherTheyArriveWhilePollingOrAfterTheBudget) {
  grpc::CompletionQueue cq;
  SpinWait wait;
  if (!wait.polls_first(Clock::now())) GTEST_SKIP() << "too few processors to poll";
  int tag_a = 0;
  int tag_b = 0;
  void* tag = nullptr;
  bool ok = false;

  // Already due (gRPC's timers count whole milliseconds).
  grpc::Alarm soon;
  soon.Set(&cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), &tag_a);
  ASSERT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 10s), grpc::CompletionQueue::GOT_EVENT);
  EXPECT_EQ(tag, &tag_a);
  EXPECT_TRUE(wait.polls_first(Clock::now())) << "an event within the budget keeps polling on";

  grpc::Alarm late;
  late.Set(&cq, gpr_deadline(Clock::now() + 20ms), &tag_b);
  ASSERT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 10s), grpc::CompletionQueue::GOT_EVENT);
  EXPECT_EQ(tag, &tag_b);
  const auto after = Clock::now();
  EXPECT_FALSE(wait.polls_first(after)) << "a wait past the budget turns polling off";
  EXPECT_TRUE(wait.polls_first(after + SpinWait::kQuiet)) << "and only for a while";

  EXPECT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 5ms), grpc::CompletionQueue::TIMEOUT);
  cq.Shutdown();
  EXPECT_EQ(wait.next(cq, &tag, &ok, Clock::now() + 10s), grpc::CompletionQueue::SHUTDOWN);
}

}  // namespace
}  // namespace korvex_grpc
