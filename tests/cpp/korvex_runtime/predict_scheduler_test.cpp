/*
 * Checks through the PredictScheduler interface that the eager strategy returns the waiting groups
 * unchanged for each busy count tried, and nothing for none.
 */
#include "korvex_runtime/predict_scheduler.hpp"

#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

TEST(EagerScheduler, PredictsEveryWaitingGroupInOrderWhateverIsBusy) {
  EagerScheduler scheduler;
  PredictScheduler& strategy = scheduler;
  for (std::size_t busy : {0u, 1u, 7u}) {
    EXPECT_EQ(strategy.plan({0, 2, 5}, busy), (std::vector<std::size_t>{0, 2, 5}));
    EXPECT_TRUE(strategy.plan({}, busy).empty());
  }
}

}  // namespace
}  // namespace korvex_runtime
