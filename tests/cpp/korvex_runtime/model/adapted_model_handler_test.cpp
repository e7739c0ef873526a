/*
 * Checks the frame history that the model handler keeps for each route and episode: how it is
 * counted, and how reset_adapter and on_close drop it. A route is resolved first, a predict then
 * fills the windows, and held_state shows what is left after each operation. The fake predict
 * object records the callbacks the handler makes.
 */
#include "korvex_runtime/model/adapted_model_handler.hpp"

#include <gtest/gtest.h>

#include "model_fixtures.hpp"

namespace {

using namespace korvex_runtime::model;
using namespace korvex_runtime::model::testing;

// A handler whose route "env-0" stacks the camera two frames deep.
struct StackedRig : HandlerRig {
  // The plan must be in place before resolve, which reads it. EXPECT is used because gtest's
  // ASSERT macros cannot be used in a constructor.
  StackedRig() {
    resolver->make = [] { return std::optional<RouteConfig>(std::in_place, stacked_plan(), obs_space(), box(2)); };
    EXPECT_TRUE(resolve("env-0", 1));
  }
};

TEST(HeldState, CountsEpisodesAndWindowBytesOfEveryRoute) {
  StackedRig rig;
  // Resolving a route reserves no history; episodes appear with the first predict.
  EXPECT_EQ(rig.handler.held_state(), (HeldState{0, 0}));
  ASSERT_TRUE(rig.predict_chunked(observation("env-0", {1, 2})));
  auto held = rig.handler.held_state();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->episodes, 2u);
  // Two lanes, a window of two 2x2x3 frames each.
  EXPECT_EQ(held->bytes, 2u * 2u * 12u);
}

TEST(ResetAdapter, EmptyListClearsHistoryWithoutACallback) {
  StackedRig rig;
  ASSERT_TRUE(rig.predict_chunked(observation("env-0", {1, 2})));
  ASSERT_TRUE(rig.run(rig.handler.reset_adapter("env-0", {})));
  EXPECT_EQ(rig.handler.held_state(), (HeldState{0, 0}));
  // The recorded list is read under the fake's mutex, taken only after the last handler run has
  // finished.
  std::lock_guard lock(rig.predict->mu);
  EXPECT_TRUE(rig.predict->ended.empty());
}

TEST(ResetAdapter, ListedEpisodesAreEvictedAndAnnouncedInOrder) {
  StackedRig rig;
  ASSERT_TRUE(rig.predict_chunked(observation("env-0", {1, 2})));
  // ep1 is held and gets evicted, taking the count from 2 to 1. The unknown id evicts nothing but
  // is still announced.
  ASSERT_TRUE(rig.run(rig.handler.reset_adapter("env-0", {"ep1", "unknown"})));
  EXPECT_EQ(rig.handler.held_state()->episodes, 1u);
  // Also for a route that was never resolved.
  ASSERT_TRUE(rig.run(rig.handler.reset_adapter("nowhere", {"x"})));
  std::lock_guard lock(rig.predict->mu);
  EXPECT_EQ(rig.predict->ended, (std::vector<std::string>{"ep1", "unknown", "x"}));
}

TEST(ResetAdapter, StopsAtTheFirstFailedEpisodeEnd) {
  HandlerRig rig;
  rig.predict->fail_episode_end = "b";
  auto failed = rig.run(rig.handler.reset_adapter("env-0", {"a", "b", "c"}));
  EXPECT_EQ(outcome_of(failed), "model error: cannot end b");
  std::lock_guard lock(rig.predict->mu);
  // The failing id is recorded because its callback was reached; c is missing because the loop
  // ended at b.
  EXPECT_EQ(rig.predict->ended, (std::vector<std::string>{"a", "b"}));
}

TEST(OnClose, ClearsEveryRouteHistoryButKeepsTheRoutes) {
  StackedRig rig;
  ASSERT_TRUE(rig.predict_chunked(observation("env-0", {1, 2})));
  ASSERT_TRUE(rig.run(rig.handler.on_close()));
  EXPECT_EQ(rig.handler.held_state(), (HeldState{0, 0}));
  // Only history goes: the resolved entry survives closing.
  EXPECT_NE(rig.handler.entry("env-0"), nullptr);
  EXPECT_EQ(rig.predict->close_calls, 1);
}

}  // namespace
