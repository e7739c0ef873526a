/*
 * Checks how a resolved route turns one observation into frames of actions, and which requests it
 * refuses. Each rig joins a handler to a scripted model whose switches choose the entry points it
 * offers and whose counters show which were called. The route's horizon decides between single
 * actions and chunks, and chunks are then checked, cut and lined up across lanes. In the expected
 * strings commas separate lanes and bars separate frames, so 1,5|2,6 is two frames for two lanes.
 * A route must be resolved before a predict, except where the fallback is under test.
 */
#include "korvex_runtime/model/internal/route_predict.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "korvex_base/log.hpp"
#include "model_fixtures.hpp"

namespace {

using namespace korvex_runtime::model;
using namespace korvex_runtime::model::testing;

// Captured log entries are looked up by this exact text, so it has to change together with the
// logged message.
constexpr const char* kShortChunk =
    "model returned a chunk shorter than the pinned execution horizon; the runtime replays what there is and "
    "re-plans early. Declare native_chunk (Model.native_chunk) so the horizon can be validated at resolve";

TEST(PredictRoute, HorizonOneUsesBatchOrPerLaneCallsNeverChunks) {
  for (bool batch : {false, true}) {
    HandlerRig rig;
    rig.predict->chunk = true;
    rig.predict->chunk_batch = true;
    rig.predict->batch = batch;
    ASSERT_TRUE(rig.resolve("env-0", 1));
    EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1, 2}))), "1,2");
    // Both chunk entry points are offered here, but a horizon of 1 needs no replay, so neither may
    // be called.
    EXPECT_EQ(rig.predict->chunk_calls + rig.predict->chunk_batch_calls, 0);
    EXPECT_EQ(rig.predict->batch_calls, batch ? 1 : 0);
    // Two lanes take either one batched call or two single ones.
    EXPECT_EQ(rig.predict->predict_calls, batch ? 0 : 2);
  }
}

TEST(PredictRoute, ChunkCornersPreferTheBatchedOne) {
  HandlerRig rig;
  rig.predict->chunk = true;
  rig.predict->chunk_batch = true;
  rig.predict->batch = true;
  ASSERT_TRUE(rig.resolve("env-0", 3));
  // Each lane counts up from its own observation: 1, 2, 3 beside 5, 6, 7.
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1, 5}))), "1,5|2,6|3,7");
  EXPECT_EQ(rig.predict->chunk_batch_calls, 1);
  EXPECT_EQ(rig.predict->chunk_calls + rig.predict->batch_calls + rig.predict->predict_calls, 0);
}

TEST(PredictRoute, LongChunksAreCutToTheHorizon) {
  HandlerRig rig;
  rig.predict->chunk = true;
  // Six frames are returned for a horizon of 4, so the last two are dropped without an error. The
  // model has not declared a native length here.
  rig.predict->chunk_len = 6;
  ASSERT_TRUE(rig.resolve("env-0", 4));
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1}))), "1|2|3|4");
  EXPECT_EQ(rig.predict->chunk_calls, 1);
}

TEST(PredictRoute, NativeChunkKeepsTheHorizonPrefixAndRefusesOtherLengths) {
  HandlerRig rig;
  rig.predict->chunk = true;
  rig.predict->native = 8;
  rig.predict->chunk_len = 8;
  ASSERT_TRUE(rig.resolve("env-0", 4));
  auto frames = rig.predict_chunked(observation("env-0", {10}));
  ASSERT_TRUE(frames) << frames_text(frames);
  // The replay list leaves out the frame to be executed first, hence the added one.
  EXPECT_EQ(frames->replay.size() + 1, 4u);
  EXPECT_EQ(frames_text(frames), "10|11|12|13");

  // Four frames would cover the horizon of 4, but the declared length is 8, and a declared length
  // must be met exactly.
  rig.predict->chunk_len = 4;
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {10}))),
            "model error: model declares native_chunk=8 but its chunk corner returned 4 frames at execution_horizon=4: "
            "return the WHOLE native chunk and let the runtime execute its prefix (do not slice to the horizon), or "
            "drop the declaration\nadapter-assembled model input (per lane): float32[2]; lanes: 1");
}

TEST(PredictRoute, ShortChunkWarnsOncePerHandlerNotPerRoute) {
  // Has to be in place before the first predict, since the warning is given only once per handler.
  korvex_base::log::testing::Capture capture("warn");
  HandlerRig rig;
  rig.predict->chunk = true;
  rig.predict->chunk_len = 2;
  ASSERT_TRUE(rig.resolve("env-0", 4));
  ASSERT_TRUE(rig.resolve("env-1", 4));
  // Four short chunks over two routes produce a single warning. Two frames are still served each
  // time, although the horizon is 4.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1}))), "1|2");
    EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-1", {5}))), "5|6");
  }
  auto warnings = capture.with_message(kShortChunk);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("execution_horizon"), "4");
  EXPECT_EQ(*warnings[0].field("chunk_len"), "2");

  HandlerRig other;  // a new handler warns again
  other.predict->chunk = true;
  other.predict->chunk_len = 2;
  ASSERT_TRUE(other.resolve("env-0", 4));
  ASSERT_TRUE(other.predict_chunked(observation("env-0", {1})));
  // The capture still holds the first handler's warning, so the new one brings the total to 2.
  EXPECT_EQ(capture.with_message(kShortChunk).size(), 2u);
}

TEST(PredictRoute, ReplayIsTheShortestLanesRemainder) {
  detail::LaneFrames frames(2);
  // Lane 0 gets three frames and lane 1 gets two. A frame needs an action for every lane, so the
  // result stops at two and the 3 is dropped.
  for (float v : {1.f, 2.f, 3.f}) frames[0].push_back(Value::tensor(f32({v, 0}, {2})));
  for (float v : {7.f, 8.f}) frames[1].push_back(Value::tensor(f32({v, 0}, {2})));
  const RouteConfig config(joint_plan(), obs_space(), box(2));
  std::atomic<std::uint64_t> adapter_ns{0};
  EXPECT_EQ(frames_text(detail::finish_route_frames(config, frames, adapter_ns)), "1,7|2,8");
  // A lane with nothing at all leaves no first action to execute, so it is an error and not an
  // empty result.
  frames[1].clear();
  EXPECT_EQ(frames_text(detail::finish_route_frames(config, frames, adapter_ns)),
            "model error: a chunked model returned an empty action chunk");
}

TEST(PredictRoute, BatchCountMismatchCarriesTheInputSummary) {
  HandlerRig rig;
  rig.predict->batch = true;
  rig.predict->batch_short_by = 1;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1, 2}))),
            "model error: predict_batch returned 1 actions for 2 lanes\nadapter-assembled model input (per lane): "
            "float32[2]; lanes: 2");
}

TEST(PredictRoute, EveryLaneNeedsAnEpisodeRow) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  auto missing = observation("env-0", {1, 2, 3});
  // Three lanes with two rows leave lane 2, counted from zero, as the first without an episode.
  missing.context.episodes.pop_back();
  EXPECT_EQ(frames_text(rig.predict_chunked(missing)),
            "model error: predict request lane 2 has no episode_id (num_envs=3, episodes=2); every lane must carry a "
            "non-empty episode_id");
  auto extra = observation("env-0", {1, 2, 3});
  extra.context.episodes.push_back({"ep9", std::nullopt});
  EXPECT_EQ(frames_text(rig.predict_chunked(extra)),
            "model error: predict carries 4 episode rows for 3 lanes; episode identity is row-aligned with the "
            "observation\nadapter-assembled model input (per lane): float32[2]; lanes: 3");
  EXPECT_EQ(rig.predict->predict_calls, 0);
}

TEST(PredictRoute, HistoryRowsOnlyOnANegotiatedRoute) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  auto obs = observation("env-0", {1});
  // The route was resolved without asking for history, so even a single row is refused before the
  // model is called.
  obs.history.push_back(HistoryFrame{obs.context.episodes, obs.observation, 0});
  EXPECT_EQ(frames_text(rig.predict_chunked(obs)),
            "model error: predict request carries observation history rows but this route did not negotiate history "
            "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for them");
  EXPECT_EQ(rig.predict->predict_calls, 0);
}

// A route stacking the camera, negotiated with history at horizon 2.
struct HistoryRig : HandlerRig {
  HistoryRig() {
    // The model and the resolver must be set up before resolve, which builds the route from them.
    predict->chunk = true;
    resolver->make = [] { return std::optional<RouteConfig>(std::in_place, stacked_plan(), obs_space(), box(2)); };
    auto needs = resolve("env-0", 2, true);
    // A constructor cannot use the ASSERT macros, because they return from the function on
    // failure.
    EXPECT_TRUE(needs && needs->history);
  }
};

// The observation of `obs` as a history row at `step`.
HistoryFrame row_of(const ModelObservation& obs, std::int64_t step) {
  // The row reuses the request's observation and copies its episode rows, so a test can alter the
  // row's ids without touching the request.
  return HistoryFrame{obs.context.episodes, obs.observation, step};
}

TEST(PredictRoute, NegotiatedHistoryReplaysRowsThenNeedsAStep) {
  HistoryRig rig;
  auto obs = observation("env-0", {1, 2});
  // Rows at steps 0 and 1 lead up to the request at step 2, so the episode's history has no gap.
  obs.history = {row_of(obs, 0), row_of(obs, 1)};
  obs.step = 2;
  EXPECT_EQ(frames_text(rig.predict_chunked(obs)), "1,2|2,3");
  // Two episodes are held. Each was fed three steps, and the expected size is 2 * 2 * 12 = 96
  // bytes.
  EXPECT_EQ(rig.handler.held_state(), (HeldState{2, 2u * 2u * 12u}));

  // Rows are replayed (steps 3 and 4 recorded) before the missing step is noticed.
  auto unstamped = observation("env-0", {1, 2});
  unstamped.history = {row_of(unstamped, 3), row_of(unstamped, 4)};
  EXPECT_EQ(frames_text(rig.predict_chunked(unstamped)),
            "model error: predict request carries no step but this route negotiated observation history; stamp every "
            "request and history row with the producer's env-step counter");
  auto next = observation("env-0", {1, 2});
  // Step 5 is accepted without rows only because the failed request had already recorded 3 and 4.
  // After step 2 alone it would be a gap.
  next.step = 5;
  EXPECT_EQ(frames_text(rig.predict_chunked(next)), "1,2|2,3");
  // Two successful requests with two lanes each make four calls; the request without a step adds
  // none.
  EXPECT_EQ(rig.predict->chunk_calls, 4);
}

TEST(PredictRoute, NegotiatedHistoryRefusesGapsAndRowsWithoutObservations) {
  HistoryRig rig;
  auto obs = observation("env-0", {1});
  obs.step = 0;
  ASSERT_TRUE(rig.predict_chunked(obs));
  // Step 1 is skipped and no row supplies it, so the route refuses instead of stacking frames that
  // do not follow one another.
  obs.step = 2;
  auto gap = rig.predict_chunked(obs);
  ASSERT_FALSE(gap);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check that leaves the rest of the message open.
  EXPECT_EQ(text_of(gap.error()).rfind("model error: observation history for episode ep0 is not consecutive", 0),
            0u)
      << text_of(gap.error());

  auto empty_row = observation("env-0", {1});
  empty_row.history = {HistoryFrame{empty_row.context.episodes, std::nullopt, 1}};
  empty_row.step = 2;
  EXPECT_EQ(frames_text(rig.predict_chunked(empty_row)), "model error: history frame carries no observation");

  auto no_id = observation("env-0", {1});
  no_id.history = {row_of(no_id, 1)};
  no_id.history[0].episodes[0].episode_id.clear();
  no_id.step = 2;
  EXPECT_EQ(frames_text(rig.predict_chunked(no_id)),
            "model error: history row at step 1 has a lane with no episode_id");
  // Only the first request, at step 0, reached the model; the three refused ones did not.
  EXPECT_EQ(rig.predict->chunk_calls, 1);
}

TEST(PredictRoute, SpecLessRoutesGetTheirHorizon) {
  HandlerRig rig;
  rig.resolver->spec_less = true;
  ASSERT_TRUE(rig.resolve("env-0", 3));
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {1}))), "-1");
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("never-resolved", {1}))), "-1");
  std::lock_guard lock(rig.predict->mu);
  // The resolved route passes on its horizon of 3, while an env id that was never resolved falls
  // back to 1.
  EXPECT_EQ(rig.predict->spec_less_horizons, (std::vector<std::uint32_t>{3, 1}));
}

TEST(PredictRoute, AnExceptionInTheModelBecomesATaskPanic) {
  HandlerRig rig;
  rig.predict->on_predict = [] { throw std::runtime_error("boom"); };
  ASSERT_TRUE(rig.resolve("env-0", 1));
  auto failed = rig.predict_chunked(observation("env-0", {1}));
  // The exception is caught and its text is carried in the error, so a throwing model fails one
  // request and not the process.
  EXPECT_EQ(frames_text(failed), "internal error: predict task panicked: boom");
  // The handler keeps serving.
  rig.predict->on_predict = nullptr;
  EXPECT_EQ(frames_text(rig.predict_chunked(observation("env-0", {4}))), "4");
}

TEST(PredictRoute, AdapterTimeIsCountedAndTakenOnce) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  ASSERT_TRUE(rig.predict_chunked(observation("env-0", {1, 2})));
  EXPECT_GT(rig.handler.take_adapter_ns(), 0u);
  // Taking the time also resets it, so the same nanoseconds are not reported twice.
  EXPECT_EQ(rig.handler.take_adapter_ns(), 0u);
}

TEST(PredictRoute, PredictReturnsOnlyTheFirstFrame) {
  HandlerRig rig;
  rig.predict->chunk = true;
  ASSERT_TRUE(rig.resolve("env-0", 3));
  auto actions = rig.run(rig.handler.predict(observation("env-0", {1, 2})));
  ASSERT_TRUE(actions);
  // The size is the number of lanes, not the three frames of the chunk; the replay frames are
  // dropped.
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ(first_of((*actions)[1]), 2.f);
}

}  // namespace
