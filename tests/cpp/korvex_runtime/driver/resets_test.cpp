/*
 * Runs a RuntimeDriver against a fake environment and model to pin down how episode resets are
 * issued: their deadline, seeds, trial option, announcements and the eviction of ended episodes.
 * Each test fills a spec, scripts the fakes before the run, moves the driver into drive(), and
 * then checks the outcome or the requests the fake environment recorded. The script has to be set
 * before drive(), because the run is over when that call returns.
 */
#include <regex>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "korvex_base/log.hpp"

namespace korvex_runtime::testing {
namespace {

using korvex_base::log::testing::Capture;

// Puts the trial option into the env contract's metadata, as a bare text value or as a list. The
// list form places "trial_index" second, so a reader that looked at just the first item would miss
// it.
void declare_trial_option(RuntimeSessionSpec& spec, bool as_list) {
  korvex::spaces::v1::MetaValue value;
  if (as_list) {
    value.mutable_list()->add_items()->set_text("other");
    value.mutable_list()->add_items()->set_text("trial_index");
  } else {
    value.set_text("trial_index");
  }
  (*spec.env_contract.mutable_spec()->mutable_metadata()->mutable_entries())["korvex.env.v1.reset_options"] = value;
}

// Maps each recorded reset to its trial index, with -1 standing for a request without the option.
// The tests that expect delivery count from 100, so -1 cannot be mistaken for a real index.
std::vector<std::int64_t> trial_options(const std::vector<korvex::env::v1::ResetRequest>& resets) {
  std::vector<std::int64_t> out;
  for (const auto& r : resets) {
    auto it = r.options().entries().find("trial_index");
    out.push_back(it == r.options().entries().end() ? -1 : it->second.integer());
  }
  return out;
}

TEST(Resets, HungResetFailsWithItsTimeoutAtStepZero) {
  auto spec = make_spec();
  // Seconds plus nanoseconds, 1.5 s in all: the error text prints it as "1.5s" and the request
  // carries it as 1500 ms.
  spec.reset_timeout = Duration(1, 500'000'000);
  FakeEnv env;
  env.script()->hang_reset = true;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver));
  EXPECT_EQ(error_text(outcome), "env.reset timed out on route e1 component local-env at runtime step 0 after 1.5s");
  ASSERT_EQ(env.script()->resets.size(), 1u);
  EXPECT_EQ(env.script()->resets[0].timeout_ms(), 1500u);
}

TEST(Resets, AReplyReadyWhenTheDeadlineIsDueStillCounts) {
  auto spec = make_spec();
  spec.max_episodes = 1;
  // A zero timeout makes the deadline due at once. The run can complete only if a finished reply
  // is taken before the expired deadline is acted on.
  spec.reset_timeout = Duration::zero();
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver), {}, 1);
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->completed_count, 1);
}

TEST(Resets, ExplicitEpisodeSeedsCoverTheirOrdinalsThenResetsRunUnseeded) {
  Capture capture("warn");
  auto spec = make_spec();
  spec.max_episodes = 3;
  // Two seeds for three episodes: the first two resets carry 11 and 22, and the third carries none
  // instead of reusing a seed or failing.
  spec.episode_seeds = {11, 22};
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  const auto& resets = env.script()->resets;
  ASSERT_EQ(resets.size(), 3u);
  // The size is asserted first because reading seeds(0) from an empty repeated field is not valid.
  ASSERT_EQ(resets[0].seeds_size(), 1);
  EXPECT_EQ(resets[0].seeds(0), 11);
  ASSERT_EQ(resets[1].seeds_size(), 1);
  EXPECT_EQ(resets[1].seeds(0), 22);
  EXPECT_EQ(resets[2].seeds_size(), 0);
  // Running out of explicit seeds is a normal case and must not log a warning.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(outcome->episodes[0].seed, 11);
  EXPECT_EQ(outcome->episodes[2].seed, std::nullopt);
}

TEST(Resets, DerivedSeedsFollowTheResetRound) {
  auto spec = make_spec();
  spec.max_episodes = 2;
  spec.seed = 7;
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  const auto& resets = env.script()->resets;
  ASSERT_EQ(resets.size(), 2u);
  // The third argument goes from 0 to 1 with the second reset while the fourth stays 0, so a seed
  // can be recomputed from the base seed 7, the session id and the round.
  EXPECT_EQ(resets[0].seeds(0), deterministic_reset_seed(7, "s1", 0, 0));
  EXPECT_EQ(resets[1].seeds(0), deterministic_reset_seed(7, "s1", 1, 0));
}

TEST(Resets, DeclaredTrialOptionCarriesConsecutiveTrialIndices) {
  // Both shapes of the declaration must lead to the same requests; the failure message prints
  // as_list to tell which one broke.
  for (bool as_list : {false, true}) {
    auto spec = make_spec();
    spec.max_episodes = 2;
    spec.trial_index_base = 100;
    declare_trial_option(spec, as_list);
    FakeEnv env;
    env.script()->episode_length = 1;
    RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
    auto outcome = drive(std::move(driver));
    ASSERT_TRUE(outcome) << error_text(outcome);
    // The index is the base plus the episode's ordinal: 100 + 0, then 100 + 1. The summary of the
    // second episode must report the same 101 that the environment was sent.
    EXPECT_EQ(trial_options(env.script()->resets), (std::vector<std::int64_t>{100, 101})) << as_list;
    EXPECT_EQ(outcome->episodes[1].trial, 101u);
  }
}

TEST(Resets, PerLaneGroupsClaimTrialIndicesInResetOrder) {
  // Three lanes that can be stepped separately form three groups, and each group sends its own
  // initial reset.
  auto spec = make_spec(kDisabled, 3, true);
  spec.max_episodes = 3;
  spec.trial_index_base = 100;
  declare_trial_option(spec, false);
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  // Further resets may follow the initial ones, so the count is a lower bound and only the first
  // three requests are compared.
  ASSERT_GE(env.script()->resets.size(), 3u);
  std::vector<korvex::env::v1::ResetRequest> initial(env.script()->resets.begin(), env.script()->resets.begin() + 3);
  EXPECT_EQ(trial_options(initial), (std::vector<std::int64_t>{100, 101, 102}));
  // The third request names lane 2 alone, which ties index 102 to that lane and shows that indices
  // are claimed in lane order.
  EXPECT_EQ(initial[2].env_indices_size(), 1);
  EXPECT_EQ(initial[2].env_indices(0), 2u);
}

TEST(Resets, UndeclaredTrialOptionWarnsOncePerRoute) {
  Capture capture("warn");
  auto spec = make_spec();
  spec.max_episodes = 3;
  spec.trial_index_base = 100;
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  ASSERT_TRUE(drive(std::move(driver)));
  // None of the three resets carries the option, yet the warning below must appear once and not
  // once per reset.
  EXPECT_EQ(trial_options(env.script()->resets), (std::vector<std::int64_t>{-1, -1, -1}));
  auto warned = capture.with_message(
      "trial_index_base is set but the env contract declares no such reset option; the ordinal is recorded on the "
      "episode events and summaries but not delivered to the env");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("option"), "trial_index");
}

TEST(Resets, EnvironmentOwnedAutoresetClaimsNoTrials) {
  // With this mode the environment starts later episodes itself. Even though the option is
  // declared, the one reset carries no index and the summary has no trial.
  auto spec = make_spec(kNextStep);
  spec.max_episodes = 1;
  declare_trial_option(spec, false);
  FakeEnv env;
  env.script()->episode_length = 1;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), nullptr);
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(trial_options(env.script()->resets), (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(outcome->episodes[0].trial, std::nullopt);
}

TEST(Resets, InitialResetAnnouncesItsEpisodesAndLogsOnce) {
  auto spec = make_spec();
  spec.max_episodes = 2;
  FakeEnv env;
  env.script()->episode_length = 1;
  auto hooks = std::make_shared<RecordingHooks>();
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(FakeModel()), hooks);
  ASSERT_TRUE(drive(std::move(driver)));
  // Two resets take place but only the initial one is logged. The duration varies between runs, so
  // the line is matched by pattern.
  ASSERT_EQ(hooks->logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(hooks->logs[0], std::regex(R"(env reset complete in \d+ms \(1 episode\(s\) ready\))")))
      << hooks->logs[0];
  ASSERT_EQ(hooks->started.size(), 2u);
  EXPECT_EQ(hooks->started[0].label, "ep-000001");
  EXPECT_FALSE(hooks->started[0].follows_previous);
  EXPECT_EQ(hooks->started[1].label, "ep-000002");
  // The second episode takes over from the one that ended before it, which the first cannot do.
  EXPECT_TRUE(hooks->started[1].follows_previous);
}

TEST(Resets, AHungEvictionIsAbandonedAfterTheCloseTimeout) {
  Capture capture("warn");
  auto spec = make_spec();
  spec.max_episodes = 2;
  // This timeout also bounds the eviction: the 200 ms reappear in the expected warning.
  spec.close_timeout = Duration::from_millis(200);
  FakeEnv env;
  env.script()->episode_length = 1;
  FakeModel model;
  model.script()->hang_reset_adapter = true;
  RuntimeDriver driver(spec, env, std::optional<FakeModel>(model), nullptr);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = drive(std::move(driver));
  ASSERT_TRUE(outcome) << error_text(outcome);
  // A loose bound that leaves room for slow machines while still failing if the run waits on the
  // hung eviction.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto warned = capture.with_message(
      "model reset_adapter (evict) failed: model.reset_adapter timed out on route e1 component local-model at "
      "runtime step 1 after 200ms");
  // Two episodes end in this run, so more than one eviction may time out; the exact count is left
  // open.
  EXPECT_GE(warned.size(), 1u);
}

}  // namespace
}  // namespace korvex_runtime::testing
