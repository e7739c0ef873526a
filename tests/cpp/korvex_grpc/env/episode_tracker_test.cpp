/*
 * Exercises the per-lane episode accounting behind a step reply, together with the checks that
 * guard it. Most tests build a reply by hand, pass it through the step helper, which validates
 * first and then applies it to an EpisodeTracker, and read the finished episodes back from the
 * same reply. State lives in the tracker between steps: the running episode of a lane, the
 * interrupted episodes awaiting delivery and the pending autoreset flag, so the order of start,
 * step and reset calls decides each result. The later tests check request validation and lane
 * selection, which need no tracker.
 */
#include "korvex_grpc/env/episode_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "korvex_base/log.hpp"

namespace {

using namespace korvex_grpc::env;
using korvex_grpc::error::EnvErrorCode;
namespace pb = korvex::env::v1;
namespace spb = korvex::spaces::v1;
using Ids = google::protobuf::RepeatedPtrField<std::string>;

// Outcome of one lane in one step. The defaults let a test write {0.0} for an ordinary step, {0.0,
// true} for a terminated one and {0.0, false, true} for a truncated one.
struct Lane {
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
};

// Builds a reply in which rewards and both masks have one entry per lane, at the lane's position.
// Tests that need a malformed or empty vector alter the result afterwards or start from a bare
// StepResponse.
pb::StepResponse step_reply(const std::vector<Lane>& lanes) {
  pb::StepResponse r;
  std::string term, trunc;
  for (const auto& l : lanes) {
    r.add_rewards(l.reward);
    // Masks hold one raw byte per lane with the value 1 or 0, not the characters '1' and '0'.
    // Lanes {0.0, true} and {0.0} give a terminated mask of two bytes, 1 then 0.
    term.push_back(l.terminated ? 1 : 0);
    trunc.push_back(l.truncated ? 1 : 0);
  }
  r.set_terminated_mask(term);
  r.set_truncated_mask(trunc);
  return r;
}

// Position carries the meaning here: the first id belongs to the first lane of the step.
Ids ids(std::initializer_list<const char*> list) {
  Ids out;
  for (const char* s : list) out.Add(s);
  return out;
}

spb::MetaValue text(const char* s) {
  spb::MetaValue v;
  v.set_text(s);
  return v;
}

spb::MetaMap map_with(const char* key, const char* value) {
  spb::MetaMap m;
  (*m.mutable_entries())[key] = text(value);
  return m;
}

// infos {"final_info": [Map A, Map B], "_final_info": [false, true]}, as a
// vector environment reports lane 1 finishing.
void add_vector_final_infos(pb::StepResponse& r) {
  auto& entries = *r.mutable_infos()->mutable_entries();
  spb::MetaValue list;
  *list.mutable_list()->add_items()->mutable_map() = map_with("who", "A");
  *list.mutable_list()->add_items()->mutable_map() = map_with("who", "B");
  entries["final_info"] = list;
  // The mask runs parallel to the list above: entry 0 is false and entry 1 is true, so map B
  // counts as final info and map A does not, although it is present.
  spb::MetaValue mask;
  mask.mutable_list()->add_items()->set_bool_(false);
  mask.mutable_list()->add_items()->set_bool_(true);
  entries["_final_info"] = mask;
}

// Steps every lane 0..n-1 through validation and the tracker, as the server does.
std::optional<korvex_grpc::error::EnvError> step(EpisodeTracker& t, pb::StepResponse& r, std::uint32_t n,
                                                 bool next_step, const Ids& episode_ids = {}) {
  auto lanes = request_lanes({}, n);
  // Validation has to come first, because applying a reply changes the tracker. Returning here
  // leaves both tracker and reply as they were before the bad step. An empty optional means
  // success, which is why callers use ASSERT_FALSE.
  if (auto e = validate_step_lanes(r, lanes, next_step, t)) return e;
  apply_step_to_tracker(r, lanes, next_step, episode_ids, t);
  return std::nullopt;
}

TEST(EpisodeTracker, TheFinishingStepCounts) {
  EpisodeTracker t;
  t.start_episode(0, 42, "ep-a");
  // Two ordinary steps of reward 1.0 complete nothing. The terminating third step is counted too,
  // giving 3 steps and a cumulative reward of 3.0 rather than 2 and 2.0.
  for (int i = 0; i < 2; ++i) {
    auto r = step_reply({{1.0}});
    ASSERT_FALSE(step(t, r, 1, false));
    EXPECT_EQ(r.completed_episodes_size(), 0);
  }
  auto r = step_reply({{1.0, true}});
  ASSERT_FALSE(step(t, r, 1, false));
  ASSERT_EQ(r.completed_episodes_size(), 1);
  const auto& m = r.completed_episodes(0);
  EXPECT_EQ(m.episode_id(), "ep-a");
  EXPECT_EQ(m.seed(), 42);
  EXPECT_EQ(m.step_count(), 3);
  EXPECT_DOUBLE_EQ(m.cumulative_reward(), 3.0);
  EXPECT_TRUE(m.terminated());
  EXPECT_FALSE(m.truncated());
  EXPECT_GT(m.start_timestamp_ns(), 0);
  // Equality is allowed because a fast test can start and end an episode on the same clock
  // reading.
  EXPECT_GE(m.end_timestamp_ns(), m.start_timestamp_ns());
  EXPECT_EQ(t.active_count(), 0u);
}

TEST(EpisodeTracker, ResetInterruptsTheRunningEpisodeAndTheNextStepReportsItFirst) {
  EpisodeTracker t;
  t.start_episode(0, 1, "first");
  t.start_episode(1, 2, "other");
  // Lane 0 is still running "first", so this start sets that episode aside as interrupted. Nothing
  // reports it until the next step, whose reply lists it ahead of "second", the episode that
  // really ended in that step.
  t.start_episode(0, 3, "second");
  auto r = step_reply({{0.0, true}, {0.0}});
  ASSERT_FALSE(step(t, r, 2, false));
  ASSERT_EQ(r.completed_episodes_size(), 2);
  const auto& interrupted = r.completed_episodes(0);
  EXPECT_EQ(interrupted.episode_id(), "first");
  EXPECT_FALSE(interrupted.terminated());
  EXPECT_TRUE(interrupted.truncated());
  EXPECT_FALSE(interrupted.has_final_info());
  EXPECT_EQ(r.completed_episodes(1).episode_id(), "second");
  EXPECT_EQ(r.completed_episodes(1).seed(), 3);
}

TEST(EpisodeTracker, EnvironmentsOwnCompletedEpisodesNeverReachTheClient) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "real");
  auto r = step_reply({{0.5}});
  // Plays an environment that fills in the field itself. Applying the step must discard this
  // entry, so the reply ends with zero completed episodes while "real" keeps running.
  r.add_completed_episodes()->set_episode_id("made-up");
  ASSERT_FALSE(step(t, r, 1, false));
  EXPECT_EQ(r.completed_episodes_size(), 0);
}

TEST(EpisodeTracker, InterruptedListKeepsTheNewest100AndWarnsOnceAboutTheRest) {
  // The capture is created before the tracker is used, so that the message about ep-0 being
  // interrupted is caught as well.
  korvex_base::log::testing::Capture logs("trace");
  EpisodeTracker t;
  // The loop makes 102 starts, ep-0 to ep-101. The last one stays active, so 101 were interrupted;
  // with room for 100, ep-0 is dropped and ep-1 to ep-100 remain, oldest first.
  for (int i = 0; i <= 101; ++i) t.start_episode(0, i, "ep-" + std::to_string(i));
  EXPECT_EQ(t.interrupted_count(), 100u);
  EXPECT_EQ(t.interrupted_dropped(), 1u);
  auto taken = t.take_interrupted();
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front().episode_id(), "ep-1");
  EXPECT_EQ(taken.back().episode_id(), "ep-100");
  auto warns = logs.with_message(
      "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped before they could be "
      "delivered (a client looping Reset without Step grows this buffer); their accounting is lost");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, korvex_base::log::Level::Warn);
  EXPECT_EQ(warns[0].target, "korvex_grpc::env::episode");
  ASSERT_NE(warns[0].field("dropped"), nullptr);
  EXPECT_EQ(*warns[0].field("dropped"), "1");
  EXPECT_EQ(*warns[0].field("cap"), "100");
  // Taking the list empties it, so an interrupted episode is handed out once.
  EXPECT_TRUE(t.take_interrupted().empty());
  EXPECT_EQ(logs.with_message(warns[0].message).size(), 1u) << "a later take does not warn again";
  EXPECT_EQ(logs.with_message("Episode ep-0 for env 0 interrupted by a new episode; completing as truncated").size(), 1u);
}

TEST(EpisodeTracker, CompleteAllEmptiesEverything) {
  korvex_base::log::testing::Capture logs("trace");
  EpisodeTracker t;
  auto none = t.complete_all("session ended");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(logs.with_message("Completing all 0 active episodes: session ended").size(), 1u);

  t.start_episode(0, std::nullopt, "a");
  t.start_episode(0, std::nullopt, "b");
  t.start_episode(2, 9, "c");
  // Returns the interrupted "a" followed by the active "b" and "c", three in total. The log line
  // below says 2 because it counts active episodes without the interrupted one.
  auto all = t.complete_all("client close");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].episode_id(), "a");  // interrupted first
  for (const auto& m : all) {
    EXPECT_TRUE(m.truncated());
    EXPECT_FALSE(m.terminated());
  }
  EXPECT_EQ(t.active_count(), 0u);
  EXPECT_EQ(t.interrupted_count(), 0u);
  EXPECT_EQ(logs.with_message("Completing all 2 active episodes: client close").size(), 1u);
}

TEST(EpisodeTracker, RecordingWithoutAnEpisodeOnlyWarns) {
  korvex_base::log::testing::Capture logs("trace");
  EpisodeTracker t;
  // Recording a step must not create an episode for the lane; it leaves the tracker empty and logs
  // a warning.
  t.record_step(3, 1.0);
  EXPECT_EQ(t.active_count(), 0u);
  EXPECT_EQ(logs.with_message("Attempted to record step for env 3 with no active episode").size(), 1u);
}

TEST(FinalInfo, IsRoutedToTheLaneThatFinished) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "lane0");
  t.start_episode(1, std::nullopt, "lane1");
  auto r = step_reply({{0.0}, {0.0, false, true}});
  add_vector_final_infos(r);
  // Snapshot taken before the step, so the test notices if final info were moved out of the reply
  // instead of copied.
  auto infos_before = r.infos().SerializeAsString();
  ASSERT_FALSE(step(t, r, 2, false));
  ASSERT_EQ(r.completed_episodes_size(), 1);
  const auto& m = r.completed_episodes(0);
  EXPECT_EQ(m.episode_id(), "lane1");
  ASSERT_TRUE(m.has_final_info());
  EXPECT_EQ(m.final_info().entries().at("who").text(), "B");
  EXPECT_EQ(r.infos().SerializeAsString(), infos_before) << "the reply keeps its infos";
}

TEST(FinalInfo, LaneNotMarkedInTheMaskGetsNone) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "lane0");
  t.start_episode(1, std::nullopt, "lane1");
  // Lane 0 finishes here while the mask marks lane 1. The mask decides, so lane 0 gets no final
  // info even though the list has a map at its position.
  auto r = step_reply({{0.0, true}, {0.0}});
  add_vector_final_infos(r);
  ASSERT_FALSE(step(t, r, 2, false));
  ASSERT_EQ(r.completed_episodes_size(), 1);
  EXPECT_FALSE(r.completed_episodes(0).has_final_info());
}

TEST(FinalInfo, SingleLaneWithoutFinalInfoKeyTakesTheWholeInfos) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "solo");
  auto r = step_reply({{0.0, true}});
  *r.mutable_infos() = map_with("score", "7");
  ASSERT_FALSE(step(t, r, 1, false));
  ASSERT_EQ(r.completed_episodes_size(), 1);
  EXPECT_EQ(r.completed_episodes(0).final_info().entries().at("score").text(), "7");

  // Two lanes without the key: none.
  EpisodeTracker t2;
  // With two lanes, an infos map without the key cannot be tied to the lane that finished, so the
  // fallback used for a single lane must not apply.
  t2.start_episode(0, std::nullopt, "x");
  t2.start_episode(1, std::nullopt, "y");
  auto r2 = step_reply({{0.0, true}, {0.0}});
  *r2.mutable_infos() = map_with("score", "7");
  ASSERT_FALSE(step(t2, r2, 2, false));
  EXPECT_FALSE(r2.completed_episodes(0).has_final_info());
}

TEST(FinalInfo, SingleLaneMapValueWithoutMaskIsUsed) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "solo");
  auto r = step_reply({{0.0, false, true}});
  // The value is a plain map, neither a list nor accompanied by a mask. With one lane there is no
  // doubt about its owner.
  spb::MetaValue fi;
  *fi.mutable_map() = map_with("k", "v");
  (*r.mutable_infos()->mutable_entries())["final_info"] = fi;
  ASSERT_FALSE(step(t, r, 1, false));
  EXPECT_EQ(r.completed_episodes(0).final_info().entries().at("k").text(), "v");
}

TEST(ValidateStepLanes, PerLaneVectorsMustBeEmptyOrFull) {
  EpisodeTracker t;
  for (std::uint32_t i = 0; i < 4; ++i) t.start_episode(i, std::nullopt, "");
  auto r = step_reply({{1}, {1}, {1}, {1}});
  // Leaves 3 rewards beside two masks of 4 bytes, so the rewards are the one vector with a wrong
  // length.
  r.mutable_rewards()->RemoveLast();
  auto e = validate_step_lanes(r, request_lanes({}, 4), false, t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, EnvErrorCode::Internal);
  EXPECT_FALSE(e->is_recoverable);
  EXPECT_FALSE(e->debug_info);
  EXPECT_EQ(e->message,
            "StepResponse.rewards has length 3, which is neither empty nor the env's lane count 4; a partial per-lane "
            "vector would silently mask lanes");

  auto masks = step_reply({{1}, {1}, {1}, {1}});
  masks.set_truncated_mask(std::string(5, 0));
  EXPECT_EQ(validate_step_lanes(masks, request_lanes({}, 4), false, t)->message,
            "StepResponse.truncated_mask has length 5, which is neither empty nor the env's lane count 4; a partial "
            "per-lane vector would silently mask lanes");

  // Empty vectors are valid: a missing reward counts as 0 and a missing mask as not finished. The
  // step still counts, so lane 2 reaches step 1 with a total of 0.
  pb::StepResponse empty;
  EXPECT_FALSE(validate_step_lanes(empty, request_lanes({}, 4), true, t));
  apply_step_to_tracker(empty, request_lanes({}, 4), true, {}, t);
  EXPECT_EQ(empty.completed_episodes_size(), 0);
  EXPECT_EQ(t.active(2)->step_count, 1);
  EXPECT_EQ(t.active(2)->cumulative_reward, 0.0);
}

TEST(NextStepAutoreset, FreshObservationStartsTheNextEpisode) {
  EpisodeTracker t;
  t.start_episode(0, 5, "ep-1");
  t.start_episode(1, 6, "other");
  auto done = step_reply({{1.0, true}, {0.0}});
  ASSERT_FALSE(step(t, done, 2, true));
  ASSERT_EQ(done.completed_episodes_size(), 1);
  EXPECT_TRUE(t.autoreset_pending(0));
  EXPECT_EQ(t.active(0), nullptr);

  // Lane 0 is pending, so this entry is its first observation and not a step. It opens "ep-2" with
  // step count 0 and no seed, since the environment reset itself, and clears the pending flag.
  auto fresh = step_reply({{0.0}, {0.0}});
  ASSERT_FALSE(step(t, fresh, 2, true, ids({"ep-2", "other"})));
  ASSERT_NE(t.active(0), nullptr);
  EXPECT_EQ(t.active(0)->episode_id, "ep-2");
  EXPECT_FALSE(t.active(0)->seed.has_value());
  EXPECT_EQ(t.active(0)->step_count, 0);
  EXPECT_FALSE(t.autoreset_pending(0));
}

TEST(NextStepAutoreset, ViolationsHaveTheirTexts) {
  // Gives each case a fresh tracker whose lane 0 has just finished and awaits its autoreset
  // observation. EXPECT is used inside because ASSERT returns without a value, which a lambda
  // returning a tracker cannot do.
  auto finished_lane = [] {
    EpisodeTracker t;
    t.start_episode(0, std::nullopt, "a");
    auto done = step_reply({{0.0, true}});
    EXPECT_FALSE(step(t, done, 1, true));
    return t;
  };
  struct Case {
    Lane lane;
    const char* error;  // nullptr: accepted
  };
  // The reward appears in the message in short form: 1.0 as 1, and the special values as NaN and
  // -inf. Negative zero is accepted because it compares equal to 0.
  const Case cases[] = {
      {{0.5}, "NEXT_STEP lane 0 carried a non-zero reward (0.5) on its autoreset observation; the fresh observation "
              "after a completion must carry reward 0"},
      {{1.0}, "NEXT_STEP lane 0 carried a non-zero reward (1) on its autoreset observation; the fresh observation "
              "after a completion must carry reward 0"},
      {{std::nan("")}, "NEXT_STEP lane 0 carried a non-zero reward (NaN) on its autoreset observation; the fresh "
                       "observation after a completion must carry reward 0"},
      {{-INFINITY}, "NEXT_STEP lane 0 carried a non-zero reward (-inf) on its autoreset observation; the fresh "
                    "observation after a completion must carry reward 0"},
      {{0.0, true}, "NEXT_STEP lane 0 reported a terminal step where its autoreset observation was expected; after a "
                    "completion the env must deliver one fresh (non-terminal) observation"},
      {{0.0, false, true}, "NEXT_STEP lane 0 reported a terminal step where its autoreset observation was expected; "
                           "after a completion the env must deliver one fresh (non-terminal) observation"},
      {{-0.0}, nullptr},
      {{0.0}, nullptr},
  };
  for (const auto& c : cases) {
    auto t = finished_lane();
    auto r = step_reply({c.lane});
    // Validation runs alone, without the apply step, so the pending flag checked below shows that
    // the check itself changes nothing.
    auto e = validate_step_lanes(r, request_lanes({}, 1), true, t);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message, c.error);
      EXPECT_EQ(e->code, EnvErrorCode::Internal);
      EXPECT_FALSE(e->is_recoverable);
      EXPECT_TRUE(t.autoreset_pending(0)) << "a failed check leaves the tracker alone";
    } else {
      EXPECT_FALSE(e);
    }
  }
}

TEST(NextStepAutoreset, SteppingALaneNeverResetIsRefusedOnlyUnderNextStep) {
  EpisodeTracker t;
  auto r = step_reply({{0.0}});
  // The reply has one reward and the request names one lane, so the lengths agree even though the
  // lane's index is 3. Vector lengths are compared with the number of lanes stepped, not with
  // their indices.
  auto e = validate_step_lanes(r, std::vector<std::uint32_t>{3}, true, t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message,
            "NEXT_STEP lane 3 was stepped with no active episode and no pending autoreset; reset the lane before "
            "stepping it, and the env may only autoreset the step after a completion");
  EXPECT_FALSE(validate_step_lanes(r, std::vector<std::uint32_t>{3}, false, t));
  apply_step_to_tracker(r, std::vector<std::uint32_t>{3}, false, {}, t);
  EXPECT_EQ(t.active_count(), 0u);
}

TEST(ValidatePartialReset, ChecksCountsThenEachIndex) {
  struct Case {
    bool partial;
    std::vector<std::uint32_t> indices;
    std::size_t seeds, ids;
    std::uint64_t n;
    const char* error;
  };
  // The order of checks shows in the cases: seed count, then id count, then each index, with range
  // tested before duplication, so {5, 5} is reported as out of range. For 4 environments the valid
  // indices are 0 to 3, in any order. A request that is not partial skips the checks, even with 9
  // seeds for 2 environments.
  const Case cases[] = {
      {false, {}, 9, 9, 2, nullptr},
      {true, {0, 1}, 1, 0, 4,
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per reset lane, or none)"},
      {true, {0, 1}, 2, 3, 4,
       "partial reset: episode_ids length 3 does not match env_indices length 2 (provide one episode id per reset "
       "lane, or none)"},
      {true, {0, 4}, 0, 0, 4, "partial reset: env_index 4 out of range for num_envs 4"},
      {true, {2, 2}, 0, 0, 4, "partial reset: duplicate env_index 2"},
      {true, {5, 5}, 0, 0, 4, "partial reset: env_index 5 out of range for num_envs 4"},
      {true, {3, 0}, 2, 2, 4, nullptr},
  };
  for (const auto& c : cases) {
    auto e = validate_partial_reset(c.partial, c.indices, c.seeds, c.ids, c.n);
    if (c.error) {
      EXPECT_EQ(e, c.error);
    } else {
      // The streamed text is evaluated when the expectation fails, so the empty optional is not
      // dereferenced on success.
      EXPECT_FALSE(e) << *e;
    }
  }
}

// A bad index is the client's mistake and gives a recoverable InvalidAction, unlike the
// unrecoverable Internal error for a malformed environment reply. An empty index list means every
// lane and passes.
TEST(ValidatePartialReset, SubsetStepsAndResetsAnswerWithInvalidAction) {
  pb::StepRequest s;
  s.add_env_indices(2);
  s.add_env_indices(2);
  auto e = check_subset_step(s, 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "subset step: duplicate env_index 2");
  EXPECT_EQ(e->code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(e->is_recoverable);
  s.clear_env_indices();
  s.add_env_indices(4);
  EXPECT_EQ(check_subset_step(s, 4)->message, "subset step: env_index 4 out of range for num_envs 4");
  s.clear_env_indices();
  EXPECT_FALSE(check_subset_step(s, 4));

  pb::ResetRequest r;
  r.add_env_indices(0);
  r.add_env_indices(1);
  r.add_seeds(7);
  EXPECT_EQ(check_reset_request(r, 4)->message,
            "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per reset lane, or none)");
  // The single seed is still in the request. Without indices the reset is no longer partial, so
  // the seed count is not compared with anything here.
  r.clear_env_indices();
  EXPECT_FALSE(check_reset_request(r, 4));
}

// Named lanes come back in request order, {3, 1} and not sorted, so positions in per-lane vectors
// keep matching the request. An empty list expands to 0 up to one less than the lane count, and to
// nothing for a count of 0.
TEST(RequestLanes, NamedLanesOrEveryLane) {
  std::vector<std::uint32_t> named{3, 1};
  EXPECT_EQ(request_lanes(named, 8), named);
  EXPECT_EQ(request_lanes({}, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(request_lanes({}, 0).empty());
}

}  // namespace
