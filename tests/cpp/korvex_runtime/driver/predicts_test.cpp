/*
 * Covers how the driver asks the model for actions and handles the answers: refusing malformed
 * replies, enforcing the time limit, replaying a chunk of several actions and sending observation
 * history with later requests. All tests but the last two run a whole route through drive and
 * check its outcome and the recorded calls. The last two set up a group's prediction state by hand
 * and pass a made-up outcome straight to on_predict_outcome.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"

namespace korvex_runtime::testing {
namespace {

// One way to spoil the model's answer: setup changes the script before the run, text is the
// complete error expected, and name labels a failed check.
struct FailureCase {
  const char* name;
  std::function<void(ModelScript&)> setup;
  const char* text;
};

TEST(Predicts, ModelAnswersThatEndTheRoute) {
  const FailureCase cases[] = {
      {"too many answers", [](ModelScript& m) { m.extra_results = 1; },
       "protocol error: model endpoint local-model answered 2 of 1 grouped predicts"},
      {"too few answers", [](ModelScript& m) { m.extra_results = -1; },
       "protocol error: model endpoint local-model answered 0 of 1 grouped predicts"},
      {"foreign request id", [](ModelScript& m) { m.wrong_request_id = true; },
       "model endpoint local-model returned mismatched route identity for request e1:reset_observation:000001"},
      {"no actions", [](ModelScript& m) { m.chunk = 0; },
       "protocol error: model endpoint local-model returned a predict response with no actions"},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case, so neither settings nor recorded calls carry over.
    FakeEnv env;
    FakeModel model;
    c.setup(*model.script());
    RuntimeDriver driver(make_spec(), env, std::optional<FakeModel>(model), nullptr);
    auto outcome = drive(std::move(driver));
    EXPECT_EQ(error_text(outcome), c.text) << c.name;
    // Nothing of a refused answer reaches the environment.
    EXPECT_TRUE(env.script()->steps.empty()) << c.name;
  }
}

TEST(Predicts, TimedOutPredictFailsTheRouteAndHandsTheModelBack) {
  auto spec = make_spec();
  spec.predict_timeout = Duration::from_millis(200);
  FakeEnv env;
  FakeModel model;
  model.script()->hang_predict = true;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  EXPECT_EQ(error_text(outcome),
            "model.predict timed out on route e1 component local-model at runtime step 0 after 200ms");
  // The model came back with the timed-out predict, so shutdown released it.
  EXPECT_EQ(model.script()->releases.size(), 1u);
}

// A model that runs on the run's only thread keeps the limit's timer from
// firing while it runs; an answer that comes past the limit still times out.
TEST(Predicts, PredictThatBlocksTheRunsOnlyThreadPastTheLimitTimesOut) {
  auto spec = make_spec();
  spec.predict_timeout = Duration::from_millis(100);
  FakeEnv env;
  FakeModel model;
  model.script()->block_predict = std::chrono::milliseconds(400);
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  // A single thread is essential: the 400 ms sleep then keeps the 100 ms timer from firing, and
  // the overrun has to be noticed when the answer arrives. With the usual three threads the timer
  // could fire during the sleep.
  auto outcome = drive(std::move(driver), {}, 1);
  EXPECT_EQ(error_text(outcome),
            "model.predict timed out on route e1 component local-model at runtime step 0 after 100ms");
  EXPECT_TRUE(env.script()->steps.empty());
}

TEST(Predicts, ChunkOfFourDrivesFourStepsOnOnePredict) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  env.script()->episode_length = 4;
  FakeModel model;
  model.script()->chunk = 4;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(model.script()->predicts.size(), 1u);
  const auto& steps = env.script()->steps;
  ASSERT_EQ(steps.size(), 4u);
  // The one answer holds act-0 to act-3, and each step must take the next of them in order.
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(steps[k].action().leaves_size(), 1);
    EXPECT_EQ(steps[k].action().leaves(0), "act-" + std::to_string(k));
    // Without subset_step the whole batch is stepped, which the request expresses by an empty
    // index list.
    EXPECT_EQ(steps[k].env_indices_size(), 0);
    // The 300 s step limit from make_spec, in milliseconds.
    EXPECT_EQ(steps[k].timeout_ms(), 300000u);
  }
}

TEST(Predicts, HistoryOf1023RowsTravelsWithTheNextPredict) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  // The first chunk serves steps 1 to 1024, so step 1025 needs a second predict and ends the
  // episode.
  env.script()->episode_length = 1025;
  FakeModel model;
  model.script()->chunk = 1024;
  model.script()->history = true;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  const auto& predicts = model.script()->predicts;
  ASSERT_EQ(predicts.size(), 2u);
  EXPECT_EQ(predicts[0][0].history_size(), 0);
  EXPECT_EQ(predicts[0][0].step(), 0);
  const auto& second = predicts[1][0];
  // 1024 steps lie between the two predicts. The observation of the last one is the second
  // request's own, which leaves steps 1 to 1023 as history.
  ASSERT_EQ(second.history_size(), 1023);
  EXPECT_EQ(second.history(0).step(), 1);
  EXPECT_EQ(second.history(1022).step(), 1023);
  // The reset used up obs-1, so the observation of step 1 is obs-2.
  EXPECT_EQ(second.history(0).observation().leaves(0), "obs-2");
  EXPECT_EQ(second.step(), 1024);
  const auto history_rows = std::find_if(outcome->telemetry.begin(), outcome->telemetry.end(),
                                         [](const auto& s) { return s.metric == "history.rows"; });
  ASSERT_NE(history_rows, outcome->telemetry.end());
  // The first predict carried no rows and is not averaged in as a zero; that would give 511.5.
  EXPECT_EQ(history_rows->avg, 1023.0);
}

TEST(Predicts, A1024thHistoryRowFailsTheRoute) {
  FakeEnv env;
  FakeModel model;
  model.script()->chunk = 1025;
  model.script()->history = true;
  RuntimeDriver driver(make_spec(), env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  EXPECT_EQ(error_text(outcome),
            "protocol error: route e1 buffered 1023 observation-history rows without a predict: the model endpoint "
            "returned a chunk longer than any execution horizon the runtime supports");
  // After step 1024 one frame is still queued, so no predict is due and that observation would
  // become row 1024. The route fails there and the 1025th action is never sent.
  EXPECT_EQ(env.script()->steps.size(), 1024u);
}

TEST(Predicts, WithoutHistoryRequestsCarryNoStep) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  FakeEnv env;
  env.script()->episode_length = 2;
  FakeModel model;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  ASSERT_EQ(model.script()->predicts.size(), 2u);
  EXPECT_FALSE(model.script()->predicts[1][0].has_step());
  // Numbering runs on across both kinds of observation: the reset's request took 000001, so the
  // first step's is 000002.
  EXPECT_EQ(model.script()->predicts[1][0].context().request_id(), "e1:step_observation:000002");
}

// Builds the outcome of a finished predict for one group: a context naming the group, the model
// side being handed back, which may be null, and a single prediction with frames new-0, new-1 and
// so on.
driver::PredictOutcome answer(std::size_t group, int actions, std::shared_ptr<driver::ModelSide> model) {
  RuntimeModelPrediction prediction;
  for (int a = 0; a < actions; ++a) prediction.response.add_actions()->add_leaves("new-" + std::to_string(a));
  driver::PredictOutcome outcome;
  outcome.contexts.push_back(driver::RequestContext{std::nullopt, group, 0});
  outcome.model = std::move(model);
  GroupedPrediction results;
  results.push_back(std::move(prediction));
  outcome.result = std::move(results);
  return outcome;
}

TEST(Predicts, ChunkArrivingWhileFramesRemainIsParkedAsReady) {
  StandaloneRoute standalone(make_spec());
  auto& route = standalone.route;
  route.groups.resize(1);
  route.groups[0].lanes = {0};
  // Two frames are still to be played. The new chunk must neither replace them nor be appended to
  // them.
  route.groups[0].chunk_queue = {{"old-0"}, {"old-1"}};
  // False means the answer is still wanted; the next test sets true, and the same kind of answer
  // is dropped.
  route.groups[0].prediction = driver::PredictInFlight{false};
  auto model = std::make_shared<driver::ModelSideOf<FakeModel>>(FakeModel());
  ASSERT_TRUE(driver::on_predict_outcome(route, answer(0, 3, model)));
  // The model side travels with the outcome, and handling it must put it back into the route.
  EXPECT_EQ(route.d.model, model);
  EXPECT_EQ(route.groups[0].chunk_queue.size(), 2u);
  auto* ready = std::get_if<driver::PredictReady>(&route.groups[0].prediction);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->chunk.size(), 3u);
}

TEST(Predicts, StaleChunkIsDroppedAndTheLatestRequestQueuedAgain) {
  StandaloneRoute standalone(make_spec());
  auto& route = standalone.route;
  route.groups.resize(1);
  route.groups[0].lanes = {0};
  route.groups[0].prediction = driver::PredictInFlight{true};
  korvex::model::v1::PredictRequest latest;
  latest.mutable_context()->set_request_id("e1:step_observation:000009");
  route.groups[0].prepared_request = latest;
  ASSERT_TRUE(driver::on_predict_outcome(route, answer(0, 3, nullptr)));
  // The three new frames answer an outdated request, so none of them may be queued for play.
  EXPECT_TRUE(route.groups[0].chunk_queue.empty());
  auto* queued = std::get_if<driver::PredictQueued>(&route.groups[0].prediction);
  ASSERT_NE(queued, nullptr);
  // What is queued is the request prepared last, so the model's next answer fits the group's
  // latest observation.
  EXPECT_EQ(queued->request.context().request_id(), "e1:step_observation:000009");
}

}  // namespace
}  // namespace korvex_runtime::testing
