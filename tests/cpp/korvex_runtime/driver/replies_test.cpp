#include <limits>

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_base/log.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"

namespace korvex_runtime::testing {
namespace {

using korvex_base::log::testing::Capture;

constexpr const char* kMidChunkWarning =
    "a lane's episode ended mid-chunk on a lockstep vector group: chunk replay is whole-batch, so every lane's "
    "buffered frames were discarded and the group re-plans. Serve lanes, or use an execution horizon of 1.";

std::vector<std::string> evicted_ids(const ModelScript& model) {
  std::vector<std::string> out;
  for (const auto& request : model.evictions)
    for (const auto& id : request.episode_ids()) out.push_back(id);
  return out;
}

TEST(Replies, NextStepAutoresetRollsTheEpisodeOnTheFollowingStep) {
  auto spec = make_spec(kNextStep);
  spec.max_episodes = 2;
  FakeEnv env;
  env.script()->episode_length = 2;
  FakeModel model;
  auto hooks = std::make_shared<RecordingHooks>();
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), hooks);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  const auto& steps = env.script()->steps;
  ASSERT_EQ(steps.size(), 4u);
  const std::string first = steps[0].episode_ids(0);
  const std::string second = steps[2].episode_ids(0);
  EXPECT_EQ(steps[1].episode_ids(0), first);
  EXPECT_NE(second, first);  // step t+1 names the new episode
  EXPECT_EQ(steps[3].episode_ids(0), second);
  EXPECT_EQ(env.script()->resets.size(), 1u);  // the environment restarts its own lanes

  ASSERT_EQ(hooks->started.size(), 2u);
  EXPECT_EQ(hooks->started[1].episode_id, second);
  EXPECT_EQ(hooks->started[1].label, "ep-000002");
  EXPECT_TRUE(hooks->started[1].follows_previous);
  // The reply that committed the roll hands its info map to the observation,
  // not to the step event.
  ASSERT_EQ(hooks->step_events.size(), 4u);
  EXPECT_FALSE(hooks->step_events[2].infos.has_value());
  // The old episode is evicted when the roll commits, the last one when the
  // group finishes on the budget.
  EXPECT_EQ(evicted_ids(*model.script()), (std::vector<std::string>{first, second}));
  ASSERT_EQ(outcome->episodes.size(), 2u);
  EXPECT_EQ(outcome->episodes[1].index, 2);
}

TEST(Replies, DisabledAutoresetTruncatesAtTheStepCap) {
  auto spec = make_spec(kDisabled);
  spec.max_episodes = 2;
  spec.max_episode_steps = 3;
  FakeEnv env;
  auto hooks = std::make_shared<RecordingHooks>();
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), hooks);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  ASSERT_EQ(outcome->episodes.size(), 2u);
  for (const auto& episode : outcome->episodes) {
    EXPECT_EQ(episode.steps, 3);
    EXPECT_TRUE(episode.truncated);
    EXPECT_FALSE(episode.terminated);
    EXPECT_EQ(episode.reward, 3.0);
  }
  EXPECT_EQ(env.script()->resets.size(), 2u);
  ASSERT_EQ(hooks->completed.size(), 2u);
  EXPECT_EQ(hooks->completed[0].label, "ep-000001");
}

TEST(Replies, DisabledAutoresetTruncatesAtTheSecondsCap) {
  auto spec = make_spec(kDisabled);
  spec.max_episodes = 1;
  spec.max_episode_seconds = 0.05;
  FakeEnv env;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  ASSERT_EQ(outcome->episodes.size(), 1u);
  EXPECT_TRUE(outcome->episodes[0].truncated);
  EXPECT_GE(outcome->episodes[0].duration_ms, 50u);
}

TEST(Replies, RuntimeOwnedAutoresetCapsEpisodesAt100000StepsByDefault) {
  for (int mode : {kUnspecified, kDisabled, kNextStep}) {
    StandaloneRoute standalone(make_spec(mode));
    auto& state = standalone.route.state;
    std::vector<std::size_t> lanes{0};
    state.start_episodes_at(lanes, {"ep"}, false, std::vector<std::uint64_t>{0});
    const double rewards[] = {0.5};
    for (int i = 0; i < 99999; ++i) state.record_step_at(lanes, rewards);
    google::protobuf::RepeatedPtrField<korvex::env::v1::EpisodeMetadata> none;
    EXPECT_TRUE(driver::capped_completions(standalone.route, lanes, none).empty()) << mode;
    state.record_step_at(lanes, rewards);
    auto capped = driver::capped_completions(standalone.route, lanes, none);
    if (mode == kNextStep) {
      EXPECT_TRUE(capped.empty());
      continue;
    }
    ASSERT_EQ(capped.size(), 1u) << mode;
    EXPECT_EQ(capped[0].episode_id(), "ep");
    EXPECT_EQ(capped[0].step_count(), 100000);
    EXPECT_TRUE(capped[0].truncated());
    EXPECT_FALSE(capped[0].terminated());
    EXPECT_FALSE(capped[0].has_seed());
    // A lane the reply already reports is not capped a second time.
    google::protobuf::RepeatedPtrField<korvex::env::v1::EpisodeMetadata> reported;
    reported.Add()->set_env_index(0);
    EXPECT_TRUE(driver::capped_completions(standalone.route, lanes, reported).empty());
  }
}

TEST(Replies, AbsurdEnvironmentTimestampsAndIndicesSaturate) {
  auto spec = make_spec();
  spec.max_episodes = 5;
  StandaloneRoute standalone(spec);
  std::vector<korvex::env::v1::EpisodeMetadata> completions(2);
  completions[0].set_episode_id("a");
  completions[0].set_start_timestamp_ns(std::numeric_limits<std::int64_t>::min());
  completions[0].set_end_timestamp_ns(std::numeric_limits<std::int64_t>::max());
  completions[0].set_env_index(0x80000005u);
  completions[1].set_episode_id("b");
  completions[1].set_start_timestamp_ns(2'000'000'000);
  completions[1].set_end_timestamp_ns(1'000'000'000);
  auto context = standalone.route.state.env_context();
  auto emit = driver::emit_completed_episodes(standalone.route, context, completions);
  asio::co_spawn(standalone.io, std::move(emit), asio::detached);
  standalone.io.run();
  const auto& summaries = standalone.route.state.summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].duration_ms, 9223372036854u);
  EXPECT_EQ(summaries[0].env_index, 2147483647);
  EXPECT_EQ(summaries[0].index, 0);  // an episode the route never registered
  EXPECT_EQ(summaries[1].duration_ms, 0u);
  EXPECT_EQ(standalone.route.state.completed_count(), 2);
}

TEST(Replies, PerLaneGroupsUnderNextStepFinishOnTheBudget) {
  auto spec = make_spec(kNextStep, 3, true);
  spec.max_episodes = 2;
  FakeEnv env;
  env.script()->episode_length = 2;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver), {}, 3, std::chrono::seconds(10));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_GE(outcome->completed_count, 2);
}

TEST(Replies, LockstepGroupWarnsOnceWhenAnEpisodeEndsMidChunk) {
  Capture capture("warn");
  auto spec = make_spec(kNextStep, 4);
  spec.max_episodes = 8;
  FakeEnv env;
  env.script()->episode_length = 2;
  FakeModel model;
  model.script()->chunk = 4;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->completed_count, 8);
  auto warned = capture.with_message(kMidChunkWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("num_envs"), "4");
  EXPECT_EQ(*warned[0].field("discarded_frames"), "2");
  // Two predicts: the discarded frames never reached the environment.
  EXPECT_EQ(model.script()->predicts.size(), 2u);
  EXPECT_EQ(env.script()->steps.size(), 4u);
}

TEST(Replies, SingleLaneGroupDiscardsFramesWithoutWarning) {
  Capture capture("warn");
  auto spec = make_spec(kDisabled);
  spec.max_episodes = 2;
  FakeEnv env;
  env.script()->episode_length = 2;
  FakeModel model;
  model.script()->chunk = 4;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_TRUE(capture.with_message(kMidChunkWarning).empty());
  EXPECT_EQ(env.script()->steps.size(), 4u);
  EXPECT_EQ(model.script()->predicts.size(), 2u);
}

}  // namespace
}  // namespace korvex_runtime::testing
