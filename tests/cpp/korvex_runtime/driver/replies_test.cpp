/*
 * Covers what the driver does with step replies: which reported completions count, when the
 * runtime cuts an episode itself, how the next one starts, and what becomes of action frames left
 * over at an episode's end. Tests of whole runs script the fakes, set max_episodes so that the
 * route ends, and read the report and recorded requests after drive returns. The others prepare
 * the state of a StandaloneRoute by hand and call capped_completions, reported_completions or
 * emit_completed_episodes directly.
 */
#include <algorithm>
#include <limits>
#include <map>

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_base/log.hpp"
#include "korvex_runtime/driver/internal/operations.hpp"

namespace korvex_runtime::testing {
namespace {

using korvex_base::log::testing::Capture;

// Must follow the driver's wording exactly. The single-lane test expects no match, so a text that
// had drifted would let it pass without checking anything.
constexpr const char* kMidChunkWarning =
    "a lane's episode ended mid-chunk on a lockstep vector group: chunk replay is whole-batch, so every lane's "
    "buffered frames were discarded and the group re-plans. Serve lanes, or use an execution horizon of 1.";

// Flattens the eviction requests into one list of ids, keeping the order in which they arrived.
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
  // Two steps for each of the two episodes; the roll costs no extra step in between.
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
  // Episode indices start at 1, so the second episode has index 2.
  EXPECT_EQ(outcome->episodes[1].index, 2);
}

TEST(Replies, DisabledAutoresetTruncatesAtTheStepCap) {
  auto spec = make_spec(kDisabled);
  spec.max_episodes = 2;
  // The script's episode_length stays 0, so the environment never reports an end and this cap
  // alone closes the episodes.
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
    // The fake pays 1.0 a step, so three steps add up to 3.0.
    EXPECT_EQ(episode.reward, 3.0);
  }
  // One reset for each episode: with autoreset disabled, the runtime has to restart the lane after
  // a cut, unlike in next-step mode, where a single reset serves the whole run.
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
  // Taken before the run starts, so the elapsed time includes the whole episode and 50 ms is a
  // firm lower bound.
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
    // Stops one step short of the default cap, so the first check must find nothing to cut; the
    // single step recorded after it reaches 100000.
    for (int i = 0; i < 99999; ++i) state.record_step_at(lanes, rewards);
    std::vector<korvex::env::v1::EpisodeMetadata> none;
    EXPECT_TRUE(driver::capped_completions(standalone.route, lanes, none).empty()) << mode;
    state.record_step_at(lanes, rewards);
    auto capped = driver::capped_completions(standalone.route, lanes, none);
    // Next-step mode gets no default cap from the runtime, as the environment restarts its lanes
    // itself. The other two modes must report the lane.
    if (mode == kNextStep) {
      EXPECT_TRUE(capped.empty());
      continue;
    }
    ASSERT_EQ(capped.size(), 1u) << mode;
    EXPECT_EQ(capped[0].episode_id(), "ep");
    EXPECT_EQ(capped[0].step_count(), 100000);
    EXPECT_TRUE(capped[0].truncated());
    EXPECT_FALSE(capped[0].terminated());
    // The spec lists no seeds, so the record leaves the field unset and does not claim a seed of
    // 0.
    EXPECT_FALSE(capped[0].has_seed());
    // A lane the reply already reports is not capped a second time.
    std::vector<korvex::env::v1::EpisodeMetadata> reported(1);
    reported[0].set_env_index(0);
    EXPECT_TRUE(driver::capped_completions(standalone.route, lanes, reported).empty());
  }
}

// Episode index to seed, each index once.
std::map<std::int64_t, std::optional<std::int64_t>> seeds_by_index(const RuntimeReport& report) {
  std::map<std::int64_t, std::optional<std::int64_t>> out;
  // emplace refuses a key it already holds, so an episode index reported twice fails here and does
  // not vanish in the map.
  for (const auto& episode : report.episodes) EXPECT_TRUE(out.emplace(episode.index, episode.seed).second);
  return out;
}

TEST(Replies, AnEpisodeTheRuntimeCutsIsCompletedOnceAndTheNextRunsItsFullCourse) {
  struct Case {
    const char* name;
    std::uint64_t lanes;
    bool seconds;  // cut by time, else by steps
  };
  for (const Case& c : {Case{"one lane, steps", 1, false}, Case{"two lanes, steps", 2, false},
                        Case{"one lane, seconds", 1, true}, Case{"two lanes, seconds", 2, true}}) {
    SCOPED_TRACE(c.name);
    // Two lanes also turn on subset_step, so that one lane can be reset or stepped without the
    // other.
    auto spec = make_spec(kDisabled, c.lanes, c.lanes > 1);
    spec.max_episodes = 4;
    // One seed for each budgeted episode: index 1 must run with seed 11, index 4 with 14.
    spec.episode_seeds = {11, 12, 13, 14};
    if (c.seconds) {
      spec.max_episode_seconds = 0.3;
    } else {
      spec.max_episode_steps = 7;
    }
    FakeEnv env;
    // After each cut the fake reports the same episode again with its next step, when a new
    // episode is already on the lane. Counting that late report would complete the old episode
    // twice or end the new one early.
    env.script()->report_interrupted = true;  // and no episode ends by itself
    auto hooks = std::make_shared<RecordingHooks>();
    RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), hooks);
    auto outcome = drive(std::move(driver), {}, 3, std::chrono::seconds(30));
    ASSERT_TRUE(outcome) << error_text(outcome);
    EXPECT_EQ(outcome->completed_count, 4);
    ASSERT_EQ(outcome->episodes.size(), 4u);
    const std::map<std::int64_t, std::optional<std::int64_t>> expected{{1, 11}, {2, 12}, {3, 13}, {4, 14}};
    EXPECT_EQ(seeds_by_index(*outcome), expected);
    for (const auto& episode : outcome->episodes) {
      EXPECT_TRUE(episode.truncated);
      if (c.seconds) {
        EXPECT_GE(episode.steps, 2);  // not cut at once by a stale report
        EXPECT_GE(episode.duration_ms, 300u);
      } else {
        // Later episodes must also reach the full 7 steps; a late report charged to the new
        // episode would end it sooner.
        EXPECT_EQ(episode.steps, 7);
      }
    }
    EXPECT_EQ(hooks->completed.size(), 4u);
    // Each seed went out once, in order on one lane.
    std::vector<std::int64_t> sent;
    for (const auto& reset : env.script()->resets)
      for (auto seed : reset.seeds()) sent.push_back(seed);
    // Two lanes may ask for their seeds in either order, so the order is removed before comparing.
    // Sorting keeps duplicates, so a seed sent twice still shows.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::int64_t>{11, 12, 13, 14}));
  }
}

TEST(Replies, AFloodOfReportedCompletionsCountsEachEpisodeOnce) {
  for (std::uint64_t lanes : {1u, 2u}) {
    auto spec = make_spec(kDisabled, lanes, lanes > 1);
    spec.max_episodes = 4;
    FakeEnv env;
    env.script()->episode_length = 3;
    // Adds 10000 records per lane to every reply. Record 0 is a valid report of the running
    // episode and completes it; the repeats, wrong lanes and unknown ids after it must not count.
    env.script()->flood = 10000;
    RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
    auto outcome = drive(std::move(driver), {}, 3, std::chrono::seconds(30));
    ASSERT_TRUE(outcome) << error_text(outcome);
    EXPECT_EQ(outcome->completed_count, 4) << lanes;
    EXPECT_EQ(outcome->episodes.size(), 4u) << lanes;
    EXPECT_EQ(seeds_by_index(*outcome).size(), 4u) << lanes;
  }
}

TEST(Replies, ACompletionOfAnEpisodeNoLongerOnItsLaneIsIgnored) {
  auto spec = make_spec(kDisabled, 2);
  spec.max_episodes = 5;
  StandaloneRoute standalone(spec);
  auto& state = standalone.route.state;
  std::vector<std::size_t> lanes{0, 1};
  state.start_episodes_at(lanes, {"a", "b"}, false, std::vector<std::uint64_t>{0, 1});
  // Puts c and d on the lanes in place of a and b, so a report of a now names an episode that has
  // left its lane.
  state.start_episodes_at(lanes, {"c", "d"}, true, std::vector<std::uint64_t>{2, 3});
  google::protobuf::RepeatedPtrField<korvex::env::v1::EpisodeMetadata> reported;
  auto add = [&](const char* id, std::uint32_t env_index) {
    auto* record = reported.Add();
    record->set_episode_id(id);
    record->set_env_index(env_index);
  };
  add("a", 0);        // before the reset
  add("c", 1);        // on another lane
  add("c", 0);        // counts
  add("c", 0);        // twice in one reply
  add("stray", 1);    // never started
  add("d", 7);        // no such lane
  std::vector<std::size_t> group{0, 1};
  auto once = reported;  // the counted records are moved out
  auto counted = driver::reported_completions(standalone.route, group, once);
  // Only the first report of c on lane 0 has both a current id and the right lane; the other five
  // are dropped.
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].episode_id(), "c");
  EXPECT_EQ(counted[0].env_index(), 0u);
  // Once completed, a later report of it is ignored too.
  state.complete_episode("c");
  auto again = reported;
  EXPECT_TRUE(driver::reported_completions(standalone.route, group, again).empty());
  // A lane outside the group is not the group's to complete.
  google::protobuf::RepeatedPtrField<korvex::env::v1::EpisodeMetadata> other;
  *other.Add() = reported[0];
  other[0].set_episode_id("d");
  other[0].set_env_index(1);
  // The same record of d on lane 1 is offered twice: to a group holding lane 0, which must ignore
  // it, and to one holding lane 1, which must count it. So it is membership of the group that
  // decides.
  std::vector<std::size_t> first_lane{0};
  EXPECT_TRUE(driver::reported_completions(standalone.route, first_lane, other).empty());
  std::vector<std::size_t> second_lane{1};
  EXPECT_EQ(driver::reported_completions(standalone.route, second_lane, other).size(), 1u);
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
  // Spawning only queues the coroutine. io.run() executes it on this thread and returns when no
  // work is left, so the summaries are complete when they are read.
  asio::co_spawn(standalone.io, std::move(emit), asio::detached);
  standalone.io.run();
  const auto& summaries = standalone.route.state.summaries();
  ASSERT_EQ(summaries.size(), 2u);
  // The true span from the lowest to the highest 64-bit value does not fit in a signed 64-bit
  // integer. It is held at 9223372036854775807 ns, which is 9223372036854 whole milliseconds.
  EXPECT_EQ(summaries[0].duration_ms, 9223372036854u);
  // 0x80000005 is 2147483653, above the largest 32-bit signed value, so the index stops at
  // 2147483647 and does not turn negative.
  EXPECT_EQ(summaries[0].env_index, 2147483647);
  EXPECT_EQ(summaries[0].index, 0);  // an episode the route never registered
  // This episode ends one second before it starts; the duration becomes 0 and does not wrap to a
  // huge unsigned number.
  EXPECT_EQ(summaries[1].duration_ms, 0u);
  // Neither id was ever started, yet both count: emitting does not filter. Dropping unknown ids is
  // the work of reported_completions.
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
  // A lower bound, because three lanes advance separately and another episode may finish while the
  // budget of 2 is being reached.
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
  // Each step moves all four lanes and an episode lasts two steps, so steps 2 and 4 complete four
  // episodes each.
  EXPECT_EQ(outcome->completed_count, 8);
  auto warned = capture.with_message(kMidChunkWarning);
  // Both rounds of episodes end with frames left in the chunk, yet the warning is logged once for
  // the run.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("num_envs"), "4");
  // The chunk held four frames and two were played before the episodes ended.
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
  // With one lane the leftover frames belong to the lane whose episode ended, so no other lane
  // loses its plan and there is nothing to warn about.
  EXPECT_TRUE(capture.with_message(kMidChunkWarning).empty());
  // Each episode plays two frames of its four-frame chunk, and the next starts with a fresh
  // predict: four steps and two predicts in all.
  EXPECT_EQ(env.script()->steps.size(), 4u);
  EXPECT_EQ(model.script()->predicts.size(), 2u);
}

}  // namespace
}  // namespace korvex_runtime::testing
