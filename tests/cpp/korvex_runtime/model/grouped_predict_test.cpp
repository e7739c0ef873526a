/*
 * Checks how predict_grouped answers several observations in one go. Members whose routes can
 * share a model call are fused into one batch and the actions are cut apart again; others run one
 * after another, and spec-less members go their own way. Whatever the path, results come back in
 * the order of the group, and a failure lands on the members it concerns. The fake model counts
 * its calls and batch sizes, which shows the path taken where the results alone would look the
 * same.
 */
#include "korvex_runtime/model/internal/grouped_predict.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model_fixtures.hpp"

namespace {

using namespace korvex_runtime::model;
using namespace korvex_runtime::model::testing;

// One string per member, failures included as their error text. Lanes are separated by commas and
// steps of a chunk by bars.
std::vector<std::string> group_text(const std::vector<Result<PredictFrames>>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(frames_text(r));
  return out;
}

// Routes r0, r1, r2 with 2, 1 and 3 lanes at horizon 1.
std::vector<ModelObservation> two_one_three(HandlerRig& rig) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  for (const char* id : {"r0", "r1", "r2"}) EXPECT_TRUE(rig.resolve(id, 1));
  std::vector<ModelObservation> group;
  group.push_back(observation("r0", {1, 2}));
  group.push_back(observation("r1", {3}));
  group.push_back(observation("r2", {4, 5, 6}));
  return group;
}

TEST(PredictGrouped, FusedBatchSplitsBackInMemberOrder) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  // The 2, 1 and 3 lanes form one batch of 6. The split relies on member order and lane counts:
  // actions 0 to 1 belong to r0, 2 to r1 and 3 to 5 to r2.
  auto results = rig.run(rig.handler.predict_grouped(two_one_three(rig)));
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"1,2", "3", "4,5,6"}));
  EXPECT_EQ(rig.predict->batch_calls, 1);
  std::lock_guard lock(rig.predict->mu);
  EXPECT_EQ(rig.predict->batch_sizes, (std::vector<std::size_t>{6}));
}

TEST(PredictGrouped, FusedFailureIsAnnotatedPerMember) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  // The fake returns one action too few, 5 for 6 lanes. Since it is unknown which lane lost its
  // action, no member gets a partial result.
  rig.predict->batch_short_by = 1;
  auto results = rig.run(rig.handler.predict_grouped(two_one_three(rig)));
  // The first line speaks of the whole batch, the second adds each member's own lane count.
  const std::string head = "model error: predict_batch returned 5 actions for 6 lanes\n";
  EXPECT_EQ(group_text(results),
            (std::vector<std::string>{
                head + "adapter-assembled model input (per lane): float32[2]; lanes: 2",
                head + "adapter-assembled model input (per lane): float32[2]; lanes: 1",
                head + "adapter-assembled model input (per lane): float32[2]; lanes: 3",
            }));
  // A failed batch is not retried member by member.
  EXPECT_EQ(rig.predict->batch_calls, 1);
}

TEST(PredictGrouped, WithoutFusionMembersRunOneAfterAnother) {
  HandlerRig rig;
  rig.predict->batch = true;
  auto results = rig.run(rig.handler.predict_grouped(two_one_three(rig)));
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"1,2", "3", "4,5,6"}));
  std::lock_guard lock(rig.predict->mu);
  // The batch callable is still used, but once per member and only for that member's lanes.
  EXPECT_EQ(rig.predict->batch_sizes, (std::vector<std::size_t>{2, 1, 3}));
}

TEST(PredictGrouped, OneObservationIsNeverFused) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  ASSERT_TRUE(rig.resolve("r0", 1));
  std::vector<ModelObservation> group;
  group.push_back(observation("r0", {1, 2}));
  EXPECT_EQ(group_text(rig.run(rig.handler.predict_grouped(std::move(group)))), (std::vector<std::string>{"1,2"}));
  // A lone member still goes through the batch callable for its own two lanes, in a single call.
  EXPECT_EQ(rig.predict->batch_calls, 1);
}

TEST(PredictGrouped, HorizonsFormGroupsInAscendingOrder) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  rig.predict->chunk_batch = true;
  // Different horizons need different callables, so they cannot share a call: horizon 4 goes to
  // the chunk batch, horizon 1 to the plain batch.
  ASSERT_TRUE(rig.resolve("h4", 4));
  ASSERT_TRUE(rig.resolve("h1", 1));
  std::vector<ModelObservation> group;
  group.push_back(observation("h4", {10}));
  group.push_back(observation("h1", {1, 2}));
  // A second observation of the same route may join the same chunk call.
  group.push_back(observation("h4", {20}, "other"));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // Members 0 and 2 were computed together and apart from member 1, yet each result returns to its
  // original position. The fake counts up from the lane's value, so 10 becomes 10 to 13.
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"10|11|12|13", "1,2", "20|21|22|23"}));
  EXPECT_EQ(rig.predict->batch_calls, 1);
  EXPECT_EQ(rig.predict->chunk_batch_calls, 1);
  std::lock_guard lock(rig.predict->mu);
  EXPECT_EQ(rig.predict->batch_sizes, (std::vector<std::size_t>{2, 2}));
}

TEST(PredictGrouped, PerLaneChunksAreNeverFused) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  rig.predict->chunk = true;
  ASSERT_TRUE(rig.resolve("a", 4));
  ASSERT_TRUE(rig.resolve("b", 4));
  std::vector<ModelObservation> group;
  group.push_back(observation("a", {1, 2}));
  group.push_back(observation("b", {5}));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // Steps are the outer level and lanes the inner one: lane values 1 and 2 give 1,2 first, then
  // 2,3 and so on.
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"1,2|2,3|3,4|4,5", "5|6|7|8"}));
  // One call per lane, 2 for a and 1 for b. The available batch callable is not a substitute, as
  // it yields no chunk.
  EXPECT_EQ(rig.predict->chunk_calls, 3);
  EXPECT_EQ(rig.predict->batch_calls, 0);
}

TEST(PredictGrouped, FailedAssemblyAndSpecLessMembersKeepTheirPlaces) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  ASSERT_TRUE(rig.resolve("a", 1));
  ASSERT_TRUE(rig.resolve("b", 1));
  std::vector<ModelObservation> group;
  group.push_back(observation("a", {1}));
  group.push_back(observation("spec-less", {9}));
  auto bad = observation("b", {2});
  // Clearing the id makes the assembly of this member fail before the model is called.
  bad.context.episodes[0].episode_id.clear();
  group.push_back(std::move(bad));
  group.push_back(observation("b", {3}));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // The failed member drops out of the batch without shifting its neighbours, and the later
  // observation of the same route b is unaffected.
  EXPECT_EQ(group_text(results),
            (std::vector<std::string>{"1", "-1",
                                      "model error: predict request lane 0 has no episode_id (num_envs=1, "
                                      "episodes=1); every lane must carry a non-empty episode_id",
                                      "3"}));
  EXPECT_EQ(rig.predict->spec_less_calls, 1);
  std::lock_guard lock(rig.predict->mu);
  // Only the two assembled members were fused.
  EXPECT_EQ(rig.predict->batch_sizes, (std::vector<std::size_t>{2}));
}

TEST(PredictGrouped, SpecLessRoutesOfOneContractShareTheBatchCall) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  ASSERT_TRUE(rig.resolve("a", 1));
  std::vector<ModelObservation> group;
  // The s routes are never resolved, and such routes are treated as spec-less.
  group.push_back(observation("s0", {1}));
  group.push_back(observation("a", {2}));
  group.push_back(observation("s1", {3}));
  group.push_back(observation("s2", {4, 5}));  // another contract: two lanes
  group.push_back(observation("s3", {6}));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // The fake answers -2 from the spec-less batch call and -1 from the single one, so the text
  // shows which path served each member.
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"-2", "2", "-2", "-1,-1", "-2"}));
  EXPECT_EQ(rig.predict->spec_less_batch_calls, 1);
  EXPECT_EQ(rig.predict->spec_less_calls, 1);
  std::lock_guard lock(rig.predict->mu);
  // The three one-lane spec-less members were batched ahead of route a, although a stands second
  // in the group.
  EXPECT_EQ(rig.predict->batch_sizes, (std::vector<std::size_t>{3, 1}));
}

TEST(PredictGrouped, ASpecLessBatchShortOfActionsFailsEveryMemberOfIt) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  rig.predict->batch_short_by = 1;
  std::vector<ModelObservation> group;
  group.push_back(observation("s0", {1}));
  group.push_back(observation("s1", {3}));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // Both members fail although one action did arrive, and the text has no line about assembled
  // input because nothing was assembled.
  EXPECT_EQ(group_text(results),
            (std::vector<std::string>(2, "model error: predict_batch returned 1 actions for 2 lanes")));
}

TEST(PredictGrouped, WithoutFusionTheMembersShareOneTaskAndEachRunOfSpecLessMembersOneHold) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("a", 1));
  std::vector<ModelObservation> group;
  group.push_back(observation("s0", {1}));
  group.push_back(observation("s1", {3}));
  group.push_back(observation("a", {2}));
  group.push_back(observation("s2", {4}));
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  EXPECT_EQ(group_text(results), (std::vector<std::string>{"-1", "-1", "2", "-1"}));
  // Route member a interrupts the spec-less members, so s0 and s1 share one hold and s2 needs
  // another.
  EXPECT_EQ(rig.predict->holds, 2);
  std::lock_guard lock(rig.predict->mu);
  ASSERT_EQ(rig.predict->spec_less_threads.size(), 3u);
  // Equal thread ids on both sides of the route member show that the group was not split into
  // several tasks.
  EXPECT_EQ(rig.predict->spec_less_threads[0], rig.predict->spec_less_threads[1]);
  EXPECT_EQ(rig.predict->spec_less_threads[0], rig.predict->spec_less_threads[2]);
}

// Flags that select one sequential path each, and the answer the first member still gets.
struct StoppedCase {
  const char* name;
  bool fusion;
  bool batch;
  bool chunk;
  std::uint32_t horizon;  // 0: spec-less members
  std::string first;      // the first member's answer
};

TEST(PredictGrouped, NoMemberIsCalledOnceTheModelTakesNoMoreCalls) {
  const std::string refused = "internal error: ValueError: no such lever";
  const StoppedCase cases[] = {
      {"route members one after another", false, false, false, 1, "1"},
      {"per-lane chunks beside a batch callable", true, true, true, 4, "1|2|3|4"},
      {"spec-less members one after another", false, false, false, 0, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig;
    rig.predict->fusion = c.fusion;
    rig.predict->batch = c.batch;
    rig.predict->chunk = c.chunk;
    // The fake lets one call through and refuses from then on.
    rig.predict->stop_after_calls = 1;
    std::vector<ModelObservation> group;
    for (const char* id : {"a", "b", "c"}) {
      // Left unresolved, the route is spec-less.
      if (c.horizon != 0) ASSERT_TRUE(rig.resolve(id, c.horizon));
      group.push_back(observation(id, {1}));
    }
    auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
    // The first answer is kept, and the refusal is reported for each remaining member instead of
    // failing the group.
    EXPECT_EQ(group_text(results), (std::vector<std::string>{c.first, refused, refused}));
    // The refused members did not reach the model.
    EXPECT_EQ(rig.predict->model_calls, 1);
  }
}

TEST(PredictGrouped, AnExceptionInTheFusedTaskFailsEveryMember) {
  HandlerRig rig;
  rig.predict->fusion = true;
  rig.predict->batch = true;
  auto group = two_one_three(rig);
  // Changed only after the routes were resolved with the batch callable present.
  rig.predict->batch = false;  // per-lane predicts, which throw
  rig.predict->chunk_batch = true;
  rig.predict->on_predict = [] { throw std::runtime_error("kaput"); };
  auto results = rig.run(rig.handler.predict_grouped(std::move(group)));
  // The exception is caught inside the handler and turned into the same error for all three
  // members, so it does not escape to the caller.
  EXPECT_EQ(group_text(results), (std::vector<std::string>(3, "internal error: grouped predict task panicked: kaput")));
}

}  // namespace
