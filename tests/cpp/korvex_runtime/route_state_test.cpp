/*
 * Drives RouteState directly, with no server or environment, through the bookkeeping of a route.
 * Claimed ordinals become episode labels, starting or observing episodes puts them into slots,
 * recorded steps add to those slots, and requests, contexts and snapshots are then read from them.
 * Callers address slots by lists of positions, and the tests fix what happens to positions that do
 * not exist, to repeated or empty episode ids, and to counters near their limits.
 */
#include "korvex_runtime/route_state.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

RuntimeSessionSpec spec_with(std::uint64_t num_envs, std::optional<std::uint64_t> max_episodes = std::nullopt) {
  RuntimeSessionSpec spec;
  spec.session_id = "s1";
  spec.env_id = "e1";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.num_envs = num_envs;
  spec.max_episodes = max_episodes;
  return spec;
}

using P = std::vector<std::size_t>;

TEST(RouteState, HasOneSlotPerLaneAndAtLeastOne) {
  // Zero environments still give one slot.
  RouteState none(spec_with(0));
  ASSERT_EQ(none.slots().size(), 1u);
  RouteState four(spec_with(4));
  ASSERT_EQ(four.slots().size(), 4u);
  for (std::int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(four.slots()[i].env_index, i);
    EXPECT_TRUE(four.slots()[i].fresh);
    EXPECT_FALSE(four.slots()[i].episode.has_value());
  }
  EXPECT_EQ(four.slot_position(3), 3u);
  EXPECT_EQ(four.slot_position(4), std::nullopt);
  // This value does not fit a signed 32-bit env_index, so it must be rejected and not wrap to a
  // negative index.
  EXPECT_EQ(four.slot_position(0x80000000u), std::nullopt);
}

TEST(RouteState, RequestIdsShareOneCounterRaisedBeforeUse) {
  RouteState route(spec_with(1));
  // The last argument picks the name inside the id: false gives reset_observation, true gives
  // step_observation. The number comes from one counter shared by all request kinds, so the four
  // requests here run from 000001 to 000004.
  auto predict = route.predict_request_at(P{0}, std::nullopt, false);
  EXPECT_EQ(predict.context().request_id(), "e1:reset_observation:000001");
  EXPECT_EQ(predict.context().session_id(), "s1");
  EXPECT_EQ(predict.context().env_id(), "e1");
  auto reset = route.reset_adapter_request({"x", "y"});
  EXPECT_EQ(reset.context().request_id(), "e1:reset_adapter:000002");
  EXPECT_EQ(reset.episode_ids_size(), 2);
  auto release = route.release_adapter_request("completed requested episodes");
  EXPECT_EQ(release.context().request_id(), "e1:release_adapter:000003");
  EXPECT_EQ(release.reason(), "completed requested episodes");
  EXPECT_EQ(route.predict_request_at(P{0}, std::nullopt, true).context().request_id(), "e1:step_observation:000004");
}

TEST(RouteState, CappedClaimsStopAtTheBudgetAndUncappedOnesGoOn) {
  RouteState route(spec_with(1, 3));
  // With a budget of 3 the capped claims yield 0, 1 and 2. The next is refused with nullopt and
  // leaves the count at 3, so the uncapped claim after it starts at 3.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(route.claim_slots(1, true), (std::vector<std::uint64_t>{i}));
  EXPECT_EQ(route.claim_slots(1, true), std::nullopt);
  EXPECT_EQ(route.claimed_ordinals(), 3u);
  EXPECT_EQ(route.claim_slots(2, false), (std::vector<std::uint64_t>{3, 4}));
  RouteState fresh(spec_with(1, 3));
  // Claiming nothing succeeds with an empty list, which differs from the nullopt of a refused
  // claim.
  EXPECT_EQ(fresh.claim_slots(0, true), std::vector<std::uint64_t>{});
}

TEST(RouteState, TrialIndicesFollowTheBaseAndSaturateNearTheTop) {
  RouteState route(spec_with(1));
  EXPECT_EQ(route.claim_trial_indices(100, 2), (std::vector<std::uint64_t>{100, 101}));
  // The base is offset by the trials claimed so far: 100 + 2 gives 102.
  EXPECT_EQ(route.claim_trial_indices(100, 2), (std::vector<std::uint64_t>{102, 103}));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Four trials are claimed by now, so the first is kMax - 5 + 4 = kMax - 1, the next is kMax, and
  // the third stays at kMax instead of wrapping to 0.
  EXPECT_EQ(route.claim_trial_indices(kMax - 5, 3), (std::vector<std::uint64_t>{kMax - 1, kMax, kMax}));
  EXPECT_EQ(route.claimed_trials(), 7u);
}

TEST(RouteState, ResetEpisodesAreLabelledByOrdinalAndKeepTheirFirstLabel) {
  RouteState route(spec_with(2));
  std::vector<std::uint64_t> ordinals{0, 1};
  // The label number is the ordinal plus one: ordinal 0 gives ep-000001 and ordinal 1 gives
  // ep-000002.
  auto started = route.start_episodes_at(P{0, 1}, {"a", "b"}, false, ordinals);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (StartedEpisode{"a", "ep-000001", 1, 0, false}));
  EXPECT_EQ(started[1], (StartedEpisode{"b", "ep-000002", 2, 1, false}));
  EXPECT_EQ(route.slots()[1].episode->label, "ep-000002");

  std::vector<std::uint64_t> later{5};
  // "b" already has its label from ordinal 1, so ordinal 5 is not used for it: nothing is reported
  // as started, and slot 0 takes over label ep-000002 and number 2.
  auto again = route.start_episodes_at(P{0}, {"b"}, true, later);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(route.slots()[0].episode->label, "ep-000002");
  EXPECT_EQ(route.slots()[0].episode->number, 2);
}

TEST(RouteState, SameIdKeepsCountersAndEmptyIdClearsTheEpisode) {
  RouteState route(spec_with(1));
  std::vector<std::uint64_t> ordinals{0};
  route.start_episodes_at(P{0}, {"a"}, false, ordinals);
  std::vector<double> rewards{1.5};
  route.record_step_at(P{0}, rewards);
  // Kept to show that observing the same id again does not restart the episode's clock.
  const auto started_ns = route.slots()[0].started_ns;
  route.observe_episode_ids_at(P{0}, {"a"}, {});
  EXPECT_EQ(route.slots()[0].steps, 1);
  EXPECT_EQ(route.slots()[0].reward, 1.5);
  EXPECT_EQ(route.slots()[0].started_ns, started_ns);
  EXPECT_FALSE(route.slots()[0].fresh);

  // An empty id means that the lane has no episode, so the slot is cleared rather than given an
  // episode with an empty name.
  route.sync_slots(P{0}, {""}, {""}, false, true);
  EXPECT_FALSE(route.slots()[0].episode.has_value());
}

TEST(RouteState, ChangingEpisodeForgetsTheOldSeedAndTrialButKeepsItsRecord) {
  RouteState route(spec_with(1));
  std::vector<std::uint64_t> ordinals{0};
  route.start_episodes_at(P{0}, {"a"}, false, ordinals);
  std::vector<std::int64_t> seeds{11};
  std::vector<std::uint64_t> trials{3};
  // Seeds and trials are stored by episode id, not by slot; the request finds the seed through the
  // id the slot holds.
  route.note_episode_seeds({"a"}, seeds);
  route.note_episode_trials({"a"}, trials);
  EXPECT_EQ(route.predict_request_at(P{0}, std::nullopt, true).episode_info(0).seed(), 11);

  std::vector<std::optional<std::uint64_t>> rolled{std::uint64_t{1}};
  // The slot moves from "a" to "b" with ordinal 1, hence label ep-000002. Its step count restarts,
  // it is fresh again, and the seed and trial of "a" are dropped.
  auto started = route.observe_episode_ids_at(P{0}, {"b"}, rolled);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (StartedEpisode{"b", "ep-000002", 2, 0, true}));
  EXPECT_EQ(route.seed_for_episode("a"), std::nullopt);
  EXPECT_EQ(route.trial_for_episode("a"), std::nullopt);
  EXPECT_EQ(route.slots()[0].steps, 0);
  EXPECT_TRUE(route.slots()[0].fresh);
  // The label record outlives the change, so an episode completed after its slot has moved on
  // still gets its own label.
  EXPECT_EQ(route.complete_episode("a")->label, "ep-000001");
  EXPECT_FALSE(route.predict_request_at(P{0}, std::nullopt, true).episode_info(0).has_seed());
}

TEST(RouteState, StepsCountOncePerCallAndMissingRewardsCountZero) {
  RouteState route(spec_with(3));
  std::vector<double> rewards{1.0, 2.0};
  // Four positions but two rewards: slot 2 gains a step with reward 0, and position 9 is skipped
  // because there is no such slot. The total rises by 1 for the call, not by the number of lanes.
  route.record_step_at(P{0, 1, 2, 9}, rewards);
  EXPECT_EQ(route.total_steps(), 1);
  EXPECT_EQ(route.slots()[0].reward, 1.0);
  EXPECT_EQ(route.slots()[1].reward, 2.0);
  EXPECT_EQ(route.slots()[2].reward, 0.0);
  EXPECT_EQ(route.slots()[2].steps, 1);
}

TEST(RouteState, CompletingAnUnknownEpisodeStillCounts) {
  RouteState route(spec_with(1));
  // No label is known for this id, yet the completed count still goes up.
  EXPECT_EQ(route.complete_episode("never"), std::nullopt);
  EXPECT_EQ(route.completed_count(), 1);
  EpisodeSummary summary;
  summary.steps = 4;
  route.record_episode_summary(summary);
  EXPECT_EQ(route.take_summaries().size(), 1u);
}

TEST(RouteState, ViewsSkipPositionsThatAreNotSlots) {
  RouteState route(spec_with(2));
  std::vector<std::uint64_t> ordinals{0};
  // Only slot 1 gets an episode, and its label follows ordinal 0, not the lane, so it is
  // ep-000001.
  route.start_episodes_at(P{1}, {"b"}, false, ordinals);
  EXPECT_EQ(route.episode_ids_at(P{5, 0, 1}), (std::vector<std::string>{"", "b"}));
  // The single fields come from the first position that is a slot: 7 is skipped, so slot 1
  // supplies them. The labels keep the order asked for, with an empty one for slot 0.
  auto snap = route.snapshot_at(P{7, 1, 0});
  EXPECT_EQ(snap.episode_id, "b");
  EXPECT_EQ(snap.label, "ep-000001");
  EXPECT_EQ(snap.env_index, 1);
  EXPECT_TRUE(snap.fresh);
  EXPECT_EQ(snap.labels, (std::vector<std::string>{"ep-000001", ""}));
  auto empty = route.snapshot_at(P{9});
  EXPECT_TRUE(empty.episode_id.empty());
  EXPECT_FALSE(empty.fresh);
  EXPECT_EQ(route.slots_at(P{1, 3}).size(), 1u);

  // The index is filled only when the flag is true and the position is a slot; the next two lines
  // each drop one of these conditions.
  EXPECT_EQ(route.group_context(P{1}, true).env_index, 1u);
  EXPECT_EQ(route.group_context(P{1}, false).env_index, std::nullopt);
  EXPECT_EQ(route.group_context(P{4}, true).env_index, std::nullopt);
  EXPECT_EQ(route.env_context(), (hooks::RuntimeEnvContext{"e1", "local-env", "local-model", std::nullopt}));

  korvex::spaces::v1::SpaceValue obs;
  obs.add_leaves("\x01\x02");
  // Position 8 is dropped, but slot 0 still sends a row with an empty id, so the rows stay in line
  // with the lanes.
  auto request = route.predict_request_at(P{0, 1, 8}, obs, false);
  ASSERT_EQ(request.episode_info_size(), 2);
  EXPECT_EQ(request.episode_info(0).episode_id(), "");
  EXPECT_EQ(request.episode_info(1).episode_id(), "b");
  EXPECT_EQ(request.observation().leaves(0), "\x01\x02");
  EXPECT_TRUE(request.history().empty());
  EXPECT_FALSE(request.has_step());
}

}  // namespace
}  // namespace korvex_runtime
