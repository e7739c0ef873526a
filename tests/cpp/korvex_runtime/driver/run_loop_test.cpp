/*
 * Follows a RuntimeDriver run from spec validation to shutdown, and checks separately how lanes
 * are divided into groups. An invalid spec ends the run before hooks, environment or model are
 * touched, while a cancelled run still closes the environment, releases the model and reports the
 * failure. The driver receives a copy of the fake model, yet the tests read requests through their
 * own object, so copies must share one script.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_base/log.hpp"
#include "korvex_runtime/driver/internal/run.hpp"

namespace korvex_runtime::testing {
namespace {

using korvex_base::log::testing::Capture;

TEST(RunLoop, InvalidSpecEndsTheRunBeforeAnyHookOrEnvironmentCall) {
  auto spec = make_spec();
  // Blanks alone count as an empty id, so the check must look past whitespace and not just at the
  // length.
  spec.session_id = "   ";
  FakeEnv env;
  FakeModel model;
  auto hooks = std::make_shared<RecordingHooks>();
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), hooks);
  auto outcome = drive(std::move(driver));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RuntimeError::Kind::InvalidSpec);
  EXPECT_EQ(error_text(outcome), "invalid runtime session spec: runtime session_id must not be empty");
  EXPECT_TRUE(hooks->calls().empty());
  EXPECT_TRUE(env.script()->resets.empty());
  // Shutdown is skipped as well: nothing was started, so there is no close and no release.
  EXPECT_EQ(env.script()->closes, 0);
  EXPECT_TRUE(model.script()->releases.empty());
}

TEST(RunLoop, CancelledBeforeTheFirstTurnReportsStepZeroAfterFullShutdown) {
  FakeEnv env;
  FakeModel model;
  auto hooks = std::make_shared<RecordingHooks>();
  korvex_base::async::CancellationToken token;
  // Cancelling before drive() means no turn has run, which is why the message reports step 0.
  token.cancel();
  RuntimeDriver driver(make_spec(), env, std::optional<FakeModel>(model), hooks);
  auto outcome = drive(std::move(driver), token);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RuntimeError::Kind::RouteCancelled);
  // One text serves three places: the returned error, the failure hook and the reason on the
  // model's release.
  const std::string text = "route e1 cancelled at runtime step 0: interrupted by the host (signal)";
  EXPECT_EQ(error_text(outcome), text);
  ASSERT_EQ(hooks->failures.size(), 1u);
  EXPECT_EQ(hooks->failures[0], text);
  EXPECT_EQ(hooks->calls().back(), "session_failed");
  EXPECT_EQ(env.script()->closes, 1);
  ASSERT_EQ(model.script()->releases.size(), 1u);
  EXPECT_EQ(model.script()->releases[0].reason(), text);
}

TEST(RunLoop, RouteWithoutModelStallsOnceItsResetsAreDone) {
  FakeEnv env;
  // Without a model nothing can supply an action after the reset. The driver must report the stall
  // as an error instead of waiting forever with no operation pending.
  RuntimeDriver driver(make_spec(), env, std::nullopt, std::make_shared<RecordingHooks>());
  auto outcome = drive(std::move(driver));
  EXPECT_EQ(error_text(outcome), "protocol error: route e1 stalled with no operation in flight");
  EXPECT_EQ(env.script()->resets.size(), 1u);
  EXPECT_TRUE(env.script()->steps.empty());
}

TEST(RunLoop, CompletesTheRequestedEpisodesAndReportsThem) {
  auto spec = make_spec();
  spec.max_episodes = 2;
  FakeEnv env;
  // Two episodes of three steps each give the total of 6 checked below.
  env.script()->episode_length = 3;
  FakeModel model;
  auto hooks = std::make_shared<RecordingHooks>();
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), hooks);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->session_id, "s1");
  EXPECT_EQ(outcome->env_id, "e1");
  EXPECT_EQ(outcome->total_steps, 6);
  EXPECT_EQ(outcome->completed_count, 2);
  ASSERT_EQ(outcome->episodes.size(), 2u);
  // Episode indices in the report start at 1, not 0.
  EXPECT_EQ(outcome->episodes[0].index, 1);
  EXPECT_EQ(outcome->episodes[1].index, 2);
  EXPECT_EQ(outcome->episodes[1].steps, 3);
  EXPECT_TRUE(outcome->cumulative);
  EXPECT_FALSE(outcome->telemetry.empty());
  // Two episodes, then a third reset is refused without reaching the env.
  EXPECT_EQ(env.script()->resets.size(), 2u);
  EXPECT_EQ(hooks->calls().back(), "session_ended");
  ASSERT_EQ(model.script()->releases.size(), 1u);
  EXPECT_EQ(model.script()->releases[0].reason(), "completed requested episodes");
  // Each ended episode's adapter state was evicted.
  std::size_t evicted = 0;
  // One eviction request can name several episodes, so the ids are summed rather than the requests
  // counted.
  for (const auto& request : model.script()->evictions) evicted += request.episode_ids_size();
  EXPECT_EQ(evicted, 2u);
}

TEST(RunLoop, ARouteCancelledDuringTheTurnsEvictionStartsNoPredict) {
  // Under an autoreset the environment owns, the step that rolls a lane on
  // evicts the ended episode and queues the new one's predict in the same
  // turn; the eviction cancels the route before that predict is sent.
  FakeEnv env;
  env.script()->episode_length = 1;
  FakeModel model;
  korvex_base::async::CancellationToken token;
  // The script and drive() are given the same token, so the eviction call itself cancels the
  // running route.
  model.script()->cancel_on_evict = token;
  RuntimeDriver driver(make_spec(kNextStep), env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver), token);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RuntimeError::Kind::RouteCancelled) << error_text(outcome);
  // The script's records are read under its mutex.
  std::lock_guard lock(model.script()->mu);
  ASSERT_GE(model.script()->evictions.size(), 1u);
  // The script noted how many predicts it had seen at the moment of cancellation. An equal final
  // count proves that none was sent afterwards.
  EXPECT_EQ(model.script()->predicts.size(), model.script()->predicts_when_cancelled);
}

TEST(RunLoop, HangingCloseReturnsAfterTheCloseTimeoutWithItsWarning) {
  Capture capture("warn");
  auto spec = make_spec();
  spec.max_episodes = 1;
  spec.close_timeout = Duration::from_millis(200);
  FakeEnv env;
  env.script()->episode_length = 1;
  // The close never answers, so the run can return only by giving up after the 200 ms timeout.
  env.script()->hang_close = true;
  FakeModel model;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), std::make_shared<RecordingHooks>());
  const auto started = std::chrono::steady_clock::now();
  auto outcome = drive(std::move(driver));
  const auto took = std::chrono::steady_clock::now() - started;
  // The episodes were completed before shutdown, so a hung close costs a warning and does not turn
  // the run into a failure.
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_LT(took, std::chrono::seconds(3));
  auto warned = capture.with_message("environment close timed out during route shutdown; abandoning close");
  ASSERT_EQ(warned.size(), 1u);
  // field() yields a pointer, which is checked before the next line dereferences it.
  ASSERT_NE(warned[0].field("timeout_ms"), nullptr);
  EXPECT_EQ(*warned[0].field("timeout_ms"), "200");
}

TEST(RunLoop, SkipsTheEnvironmentCloseWhenTheRunKeepsTheEndpoint) {
  // The skip message is looked for at debug level, so the capture has to start lower than in the
  // other test.
  Capture capture("debug");
  auto spec = make_spec();
  spec.max_episodes = 1;
  spec.close_env = false;
  FakeEnv env;
  env.script()->episode_length = 1;
  FakeModel model;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(env.script()->closes, 0);
  EXPECT_EQ(capture.with_message("skipping environment close for adapter; endpoint remains owned by the run").size(),
            1u);
}

// One row of the grouping table: num_envs and subset_step are the inputs, the other fields are
// what make_groups must produce.
struct GroupCase {
  std::uint64_t num_envs;
  bool subset_step;
  std::size_t groups;
  std::size_t lanes_in_first;
  bool per_lane;
};

TEST(RunLoop, DividesLanesIntoGroups) {
  // Four lanes with subset stepping split into four groups of one; without it they stay in one
  // group of four. A single lane counts as a whole-environment group even when subset stepping is
  // available, so per_lane is false there.
  const GroupCase cases[] = {{4, true, 4, 1, true}, {4, false, 1, 4, false}, {1, true, 1, 1, false}};
  for (const auto& c : cases) {
    driver::EnvSideOf<FakeEnv> env{FakeEnv()};
    auto groups = driver::make_groups(make_spec(kNextStep, c.num_envs, c.subset_step), env);
    ASSERT_EQ(groups.size(), c.groups) << c.num_envs << " " << c.subset_step;
    EXPECT_EQ(groups[0].lanes.size(), c.lanes_in_first);
    EXPECT_EQ(groups[0].per_lane, c.per_lane);
    EXPECT_EQ(groups[0].all_lanes, !c.per_lane);
    // The last group must end with the highest lane, 3 for four lanes and 0 for one, so no lane is
    // lost at the end.
    EXPECT_EQ(groups.back().env_indices.back(), c.num_envs - 1);
  }
}

}  // namespace
}  // namespace korvex_runtime::testing
