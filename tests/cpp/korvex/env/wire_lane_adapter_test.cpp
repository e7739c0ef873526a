// The wire lane adapter: lane lists (all lanes or the named ones, in request
// order), seeds by position, batched infos, first failure in lane order,
// render lanes, close, parallel lanes and folded timings.
#include "korvex/env/wire/lane_adapter.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/env/env_test_support.hpp"
#include "korvex/env/lanes/internal/fold.hpp"
#include "korvex/env/wire/phase_timing.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"

namespace {

using namespace env_test;
namespace pb = korvex::env::v1;
using korvex::env::lanes::LaneEnv;
using korvex::env::wire::kConformanceWarningKey;
using korvex::env::wire::WireLaneAdapter;
using korvex_grpc::error::EnvError;
using korvex_grpc::error::EnvErrorCode;
using Envs = std::vector<std::unique_ptr<TestEnv>>;

// The adapter takes the envs over, so a test sets their behaviour before this call. EXPECT is used
// because ASSERT only works in a function that returns void. The default policy is Warn, under
// which an observation outside its space is reported in the infos and the step still succeeds; the
// strict test passes its own policy.
std::unique_ptr<WireLaneAdapter> adapter_over(Envs envs, ks::ValidationPolicy policy = ks::ValidationPolicy::Warn) {
  auto lanes = LaneEnv::create(std::move(envs));
  EXPECT_TRUE(lanes.has_value());
  return std::make_unique<WireLaneAdapter>(std::move(*lanes), policy);
}

// Row i of the batch is meant for lanes[i], or for lane i when lanes is empty and env_indices
// stays unset. Rows are encoded against discrete(1000) whatever the envs declare, so a test can
// send a value that the envs' own action space does not allow.
pb::StepRequest step_request(const std::vector<std::int64_t>& actions, const std::vector<std::uint32_t>& lanes = {}) {
  std::vector<ks::SpaceValue> values;
  for (auto a : actions) values.push_back(ks::SpaceValue::discrete(a));
  pb::StepRequest r;
  *r.mutable_action() = *korvex_grpc::wire::encode_batched_partial_values(values, discrete(1000));
  for (auto l : lanes) r.add_env_indices(l);
  return r;
}

// n must be the number of lanes that answered, because decoding splits the batch into n rows. The
// result keeps the row order, which is the order of the lane list in the request.
std::vector<std::int64_t> observations_of(const pb::StepResponse& r, std::size_t n) {
  auto values = korvex_grpc::wire::decode_batched_partial_values(&r.observation(), discrete(1000), n);
  EXPECT_TRUE(values.has_value());
  std::vector<std::int64_t> out;
  for (auto& v : *values) out.push_back(discrete_of(v));
  return out;
}

ks::MetaMap infos_of(const pb::StepResponse& r) { return korvex_grpc::wire::meta_map_from_proto(r.infos()); }

TEST(WireLaneAdapter, ServesLane0sContractAndStepsLanes) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(3, journal));
  EXPECT_EQ(adapter->contract(), contract_of(discrete(1000), discrete(1000)));
  EXPECT_EQ(adapter->num_envs(), 3u);
  EXPECT_TRUE(adapter->steps_lanes());
}

TEST(WireLaneAdapter, AStepNamingNoLanesStepsEveryLaneInOrder) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(4, journal));
  // These envs observe 100 times their lane number plus the action: lane 2 with action 3 gives
  // 203, and lane 3 with action 7 gives 307. Action 7 also ends the episode, which is why only
  // lane 3 is set in the mask below.
  auto r = run_sync(adapter->step(step_request({1, 2, 3, 7})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The request named no lanes, so none are echoed and a row's position is its lane number.
  EXPECT_EQ(r->response.env_indices_size(), 0);
  EXPECT_EQ(observations_of(r->response, 4), (std::vector<std::int64_t>{1, 102, 203, 307}));
  // The mask has one byte per lane. The length 4 must be given, since a string built from the
  // literal alone would stop at the first zero byte and come out empty.
  EXPECT_EQ(r->response.terminated_mask(), std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(journal->of_kind("step").size(), 4u);
}

TEST(WireLaneAdapter, AStepNamingLanesGivesRowsToLanesInRequestOrderAndEchoesThem) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(3, journal));
  // Row 0 (action 5) goes to lane 2 and observes 2 * 100 + 5 = 205; row 1 (action 6) goes to lane
  // 0 and observes 6. Rows sorted by lane number would give 6 before 205, so the order of the
  // expected values matters.
  auto r = run_sync(adapter->step(step_request({5, 6}, {2, 0})));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(observations_of(r->response, 2), (std::vector<std::int64_t>{205, 6}));
  EXPECT_EQ(std::vector<std::uint32_t>(r->response.env_indices().begin(), r->response.env_indices().end()),
            (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(std::vector<double>(r->response.rewards().begin(), r->response.rewards().end()),
            (std::vector<double>{5, 6}));
  std::vector<int> stepped;
  for (auto& c : journal->of_kind("step")) stepped.push_back(c.tag);
  // Lanes run on their own threads, so the journal's order can differ between runs. Sorting leaves
  // only the question of which lanes were stepped; lane 1 must be absent.
  std::sort(stepped.begin(), stepped.end());
  EXPECT_EQ(stepped, (std::vector<int>{0, 2}));
}

TEST(WireLaneAdapter, AWrongNumberOfActionRowsIsRefusedBeforeAnyLaneRuns) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(3, journal));
  // Three rows would fit the env's three lanes, but the request names two. The row count is held
  // against the request's lane list, not against num_envs, and the empty journal shows that no
  // lane got a partial batch.
  auto r = run_sync(adapter->step(step_request({1, 2, 3}, {0, 1})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(journal->snapshot().empty());
}

TEST(WireLaneAdapter, ASingleLaneInfoIsNotWrapped) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(2, journal));
  // Only lane 1 is named, so its info comes back as it is, without the final_info and _final_info
  // lists that several lanes get. What counts is the number of lanes in the request, not the two
  // lanes the adapter has. The text is the name of the thread that ran the step, so it also shows
  // that lane 1 used its own thread.
  auto r = run_sync(adapter->step(step_request({1}, {1})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(infos_of(r->response), (ks::MetaMap{{"thread", ks::MetaValue::text("korvex-lane-1")}}));
}

TEST(WireLaneAdapter, InfosOfSeveralLanesAreBatchedWithDoneFlags) {
  auto journal = std::make_shared<Journal>();
  Envs envs = make_envs(2, journal);
  // Lane 0 gives no info and takes the ordinary action 1; lane 1 gives its info and takes the
  // ending action 7. Lane 0 still holds its place as an empty map, so both lists have one entry
  // per lane and can be read by the same index.
  envs[0]->step_info = false;
  auto adapter = adapter_over(std::move(envs));
  auto r = run_sync(adapter->step(step_request({1, 7})));
  ASSERT_TRUE(r.has_value());
  ks::MetaMap expected{
      {"final_info", ks::MetaValue::list({ks::MetaValue::map({}),
                                          ks::MetaValue::map({{"thread", ks::MetaValue::text("korvex-lane-1")}})})},
      {"_final_info", ks::MetaValue::list({ks::MetaValue::boolean(false), ks::MetaValue::boolean(true)})},
  };
  EXPECT_EQ(infos_of(r->response), expected);
}

TEST(WireLaneAdapter, TheFirstFailingLaneInOrderWinsAfterEveryLaneHasRun) {
  auto journal = std::make_shared<Journal>();
  Envs envs = make_envs(3, journal);
  envs[1]->behaviour["step"].fail = ks::EnvRuntimeError::invalid_value("lane one says no");
  envs[2]->behaviour["step"].fail = ks::EnvRuntimeError::runtime("lane two broke");
  // The sleep makes lane 2 the slower of the two failing lanes. The answer is chosen by lane
  // order, so lane 1's error is returned and lane 2's is dropped.
  envs[2]->behaviour["step"].sleep = std::chrono::milliseconds(30);
  auto adapter = adapter_over(std::move(envs));
  auto r = run_sync(adapter->step(step_request({1, 1, 1})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::InvalidAction, "lane one says no"));
  // An invalid value raised by the env becomes InvalidAction, which a caller may recover from. The
  // three journal entries below show that a failing lane does not keep the others from being
  // called.
  EXPECT_TRUE(r.error().is_recoverable);
  EXPECT_EQ(journal->of_kind("step").size(), 3u);
}

TEST(WireLaneAdapter, ALaneWhoseThreadEndedAnswersAsNoLongerRunning) {
  auto journal = std::make_shared<Journal>();
  Envs envs = make_envs(2, journal);
  // Action 9 makes the env throw, which ends lane 1's thread in the middle of a call. The step
  // that was waiting learns that the lane stopped before answering; later steps that include the
  // lane learn that it is no longer running.
  envs[1]->throw_on_action = 9;
  auto adapter = adapter_over(std::move(envs));
  auto crashed = run_sync(adapter->step(step_request({9}, {1})));
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error(),
            EnvError::make(EnvErrorCode::Internal, "lane 1 stopped before answering (its thread panicked?)"));
  auto later = run_sync(adapter->step(step_request({1, 1})));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), EnvError::make(EnvErrorCode::Internal, "lane 1 is no longer running"));
  EXPECT_FALSE(later.error().is_recoverable);
  // Only a request that includes the dead lane fails. Lane 0 still answers when it is named alone.
  EXPECT_TRUE(run_sync(adapter->step(step_request({1}, {0}))).has_value());
}

TEST(WireLaneAdapter, ResetSeedsGoByPositionInTheLaneList) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(4, journal));
  pb::ResetRequest req;
  // Seeds pair with positions in this list and not with lane numbers: lane 3 is first and gets 10,
  // lane 1 is second and gets 20. The options and the timeout are the same for both lanes.
  req.add_env_indices(3);
  req.add_env_indices(1);
  req.add_seeds(10);
  req.add_seeds(20);
  *req.mutable_options() = korvex_grpc::wire::meta_map_to_proto(ks::MetaMap{{"o", ks::MetaValue::integer(1)}});
  req.set_timeout_ms(1234);
  auto r = run_sync(adapter->reset(std::move(req)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::map<int, std::optional<std::int64_t>> seeds;
  for (auto& c : journal->of_kind("reset")) {
    seeds[c.tag] = c.seed;
    EXPECT_EQ(c.options, (ks::MetaMap{{"o", ks::MetaValue::integer(1)}}));
    EXPECT_EQ(c.timeout_ms, 1234);
  }
  EXPECT_EQ(seeds, (std::map<int, std::optional<std::int64_t>>{{3, 10}, {1, 20}}));
  auto values = korvex_grpc::wire::decode_batched_partial_values(&r->response.observation(), discrete(1000), 2);
  ASSERT_TRUE(values.has_value());
  // A reset observation is the lane's own number here, so 3 before 1 shows that the answer keeps
  // the request's order.
  EXPECT_EQ(discrete_of((*values)[0]), 3);
  EXPECT_EQ(discrete_of((*values)[1]), 1);
  auto info = korvex_grpc::wire::meta_map_from_proto(r->response.infos());
  EXPECT_EQ(info.at("_final_info"), ks::MetaValue::list({ks::MetaValue::boolean(true), ks::MetaValue::boolean(true)}));
}

TEST(WireLaneAdapter, ALaneBeyondTheSeedsResetsWithoutOne) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(3, journal));
  pb::ResetRequest req;
  // Two seeds for three lanes is a valid request: lanes 0 and 1 take 1 and 2, and lane 2 is reset
  // with no seed instead of a repeated or made-up one.
  req.add_seeds(1);
  req.add_seeds(2);
  ASSERT_TRUE(run_sync(adapter->reset(std::move(req))).has_value());
  std::map<int, std::optional<std::int64_t>> seeds;
  for (auto& c : journal->of_kind("reset")) seeds[c.tag] = c.seed;
  EXPECT_EQ(seeds, (std::map<int, std::optional<std::int64_t>>{{0, 1}, {1, 2}, {2, std::nullopt}}));
}

TEST(WireLaneAdapter, RenderChoosesLane0OrTheNamedLane) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(2, journal));
  auto first = run_sync(adapter->render(pb::RenderRequest{}));
  ASSERT_TRUE(first.has_value());
  // The first byte of the frame is the number of the lane that drew it. With no index in the
  // request, lane 0 draws.
  EXPECT_EQ(first->response.frame()[0], '\0');
  pb::RenderRequest one;
  one.add_env_indices(1);
  auto second = run_sync(adapter->render(std::move(one)));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->response.frame()[0], '\1');
  auto renders = journal->of_kind("render");
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_EQ(renders[0].tag, 0);
  EXPECT_EQ(renders[0].render_lane, 0u);
  EXPECT_EQ(renders[1].tag, 1);
  EXPECT_EQ(renders[1].render_lane, 1u);

  pb::RenderRequest two;
  two.add_env_indices(0);
  two.add_env_indices(1);
  // A render answer comes from one lane, so two indices are refused as Unsupported even though
  // both lanes exist.
  auto refused = run_sync(adapter->render(std::move(two)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EnvError::make(EnvErrorCode::Unsupported, "render requests support at most one env_index"));

  pb::RenderRequest beyond;
  // Lanes count from 0, so with two lanes 2 is the first index out of range. The last check still
  // finds two render entries, so neither refused request reached an env.
  beyond.add_env_indices(2);
  auto out_of_range = run_sync(adapter->render(std::move(beyond)));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(), EnvError::make(EnvErrorCode::InvalidAction, "lane 2 out of range for 2 lanes"));
  EXPECT_EQ(journal->of_kind("render").size(), 2u);
}

TEST(WireLaneAdapter, CloseClosesEveryLaneAndReportsNoEpisodes) {
  auto journal = std::make_shared<Journal>();
  auto adapter = adapter_over(make_envs(3, journal));
  auto closed = run_sync(adapter->close());
  ASSERT_TRUE(closed.has_value());
  // Close succeeds with an empty list, while the journal has one close entry for each of the three
  // envs.
  EXPECT_TRUE(closed->empty());
  EXPECT_EQ(journal->of_kind("close").size(), 3u);
  // The lanes keep serving until the adapter is dropped.
  EXPECT_TRUE(run_sync(adapter->step(step_request({1, 1, 1}))).has_value());
}

TEST(WireLaneAdapter, LanesOfOneStepOverlapAndTheTimingsShowIt) {
  auto journal = std::make_shared<Journal>();
  Envs envs = make_envs(4, journal);
  for (std::size_t i = 0; i < envs.size(); ++i) {
    // Three lanes sleep 250 ms and the last one 400 ms: 1150 ms in a row, about 400 ms when they
    // overlap. The 900 ms limit below sits between the two with room for a slow machine.
    const auto ms = std::chrono::milliseconds(i == 3 ? 400 : 250);
    envs[i]->behaviour["step"].sleep = ms;
    // Each lane reports its own user time, as the Python lanes do.
    envs[i]->behaviour["step"].phases.user_ns = static_cast<std::uint64_t>(ms.count()) * 1'000'000;
  }
  auto adapter = adapter_over(std::move(envs));
  const auto start = std::chrono::steady_clock::now();
  auto r = run_sync(adapter->step(step_request({1, 1, 1, 1})));
  const auto wall = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  // One after another would take 1.15 s; the slowest lane takes 0.4 s.
  EXPECT_LT(wall, std::chrono::milliseconds(900));
  // User time is measured, so it only has a lower bound, 10 ms under the slowest lane's sleep. The
  // skew can be exact because it comes from the user_ns values set above: 400 ms - 250 ms = 150
  // ms.
  EXPECT_GE(r->phases.user_ns, 390'000'000u);
  EXPECT_EQ(r->phases.lane_skew_ns, 150'000'000u);
}

TEST(WireLaneAdapter, StrictRefusesABadActionBeforeAnyLaneIsCalled) {
  auto journal = std::make_shared<Journal>();
  Envs envs;
  for (int i = 0; i < 2; ++i) {
    // The envs accept discrete(5), while step_request encodes against discrete(1000). The 7
    // therefore gets through encoding and is caught only when it is checked against the lanes'
    // contract.
    envs.push_back(std::make_unique<TestEnv>(i, journal, contract_of(discrete(1000), discrete(5))));
  }
  auto adapter = adapter_over(std::move(envs), ks::ValidationPolicy::Strict);
  // Row 0 is valid, yet lane 0 is not called either: every row is checked before the first lane
  // runs, so a refused step leaves no lane ahead of the others.
  auto r = run_sync(adapter->step(step_request({1, 7})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(journal->snapshot().empty());
}

TEST(WireLaneAdapter, ObservationWarningsAreReportedOncePerPlace) {
  auto journal = std::make_shared<Journal>();
  Envs envs;
  const auto box = value_fixtures::box_spec({2}, ks::DType::Float32, ks::BoxBounds(ks::BoxBounds::Uniform{0.0, 1.0}));
  for (int i = 0; i < 3; ++i) {
    envs.push_back(std::make_unique<TestEnv>(i, journal, contract_of(box, discrete(1000))));
    // The first element, 2.0, lies above the upper bound of 1.0 and the second is fine, so each
    // observation breaks the box in one place. With step_info off, the warning is the only thing
    // that can appear in the infos.
    envs.back()->step_observation = [](int, std::int64_t) { return value_fixtures::f32_value({2.0f, 0.5f}, {2}); };
    envs.back()->step_info = false;
  }
  auto adapter = adapter_over(std::move(envs));
  // Lanes 0 and 2 break the same place in the same step, and that makes one warning, not two.
  auto first = run_sync(adapter->step(step_request({1, 1}, {0, 2})));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto info = infos_of(first->response);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at(std::string(kConformanceWarningKey)).as_list()->size(), 1u);
  // Lane 1 steps for the first time here with the same bad value, and still nothing is reported.
  // What has been warned about is remembered for the whole adapter and not for each lane.
  auto second = run_sync(adapter->step(step_request({1, 1, 1})));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->response.has_infos());
}

TEST(LanePhases, FollowTheLaneTimingExamples) {
  // Two lanes: decode 100 and 200, encode 50 and 50, user 1000 and 1400;
  // adapter decode 10 and encode 20.
  EndpointPhases a, b;
  a.decode_ns = 100;
  a.encode_ns = 50;
  a.user_ns = 1000;
  b.decode_ns = 200;
  b.encode_ns = 50;
  b.user_ns = 1400;
  const EndpointPhases lanes[] = {a, b};
  // Skew is the largest user time less the smallest: 1400 - 1000 = 400. The decode and encode
  // times of the lanes are added up, to 300 and 100.
  const auto folded = korvex::env::lanes::fold_phases(lanes);
  EXPECT_EQ(folded.lane_skew_ns, 400u);
  // The 2000 is the time spent across the lanes. Decode is 10 + 300 = 310, encode is 20 + 100 =
  // 120, and user time is what remains of the 2000 after the lanes' own 400, so 1600.
  auto p = korvex::env::wire::split_phases(10, 2000, folded, 20);
  EXPECT_EQ(p.decode_ns, 310u);
  EXPECT_EQ(p.encode_ns, 120u);
  EXPECT_EQ(p.user_ns, 1600u);
  // The lanes' 400 of decode and encode does not fit into 300, and subtracting it would wrap an
  // unsigned value. The lanes' share is left out instead: the adapter's own 10 and 20 stay, and
  // all 300 count as user time.
  auto q = korvex::env::wire::split_phases(10, 300, folded, 20);
  EXPECT_EQ(q.decode_ns, 10u);
  EXPECT_EQ(q.encode_ns, 20u);
  EXPECT_EQ(q.user_ns, 300u);
}

}  // namespace
