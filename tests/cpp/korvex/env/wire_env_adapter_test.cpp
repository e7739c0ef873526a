// The wire environment adapter over a native vector environment: lockstep
// refusal, counts, subset reset, render lanes, close, the FIFO lock and its
// queue time, conformance on the way in and out, and the reply timings.
#include "korvex/env/wire/env_adapter.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "korvex/env/env_test_support.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"

namespace {

using namespace env_test;
namespace pb = korvex::env::v1;
using korvex::env::wire::kConformanceWarningKey;
using korvex::env::wire::split_phases;
using korvex::env::wire::WireEnvAdapter;
using korvex_grpc::error::EnvError;
using korvex_grpc::error::EnvErrorCode;
using Adapter = WireEnvAdapter<std::unique_ptr<TestVectorEnv>>;
using Calls = std::shared_ptr<std::vector<TestVectorEnv::Record>>;

// The call log is shared with the environment, so a test can still read it once the environment
// has moved into the adapter.
struct Fixture {
  Calls calls = std::make_shared<std::vector<TestVectorEnv::Record>>();
  // Must stay declared after calls: members are initialised in declaration order, and the
  // constructor passes calls to the environment.
  std::unique_ptr<TestVectorEnv> env;
  explicit Fixture(std::size_t n) : env(std::make_unique<TestVectorEnv>(n, calls)) {}
  // Moves the environment out, leaving env null. Settings such as delay or fail must therefore be
  // made before this call, and it can be made only once per fixture.
  std::unique_ptr<Adapter> adapter(ks::ValidationPolicy policy = ks::ValidationPolicy::Warn) {
    return std::make_unique<Adapter>(std::move(env), policy);
  }
};

// One row per action, encoded against discrete(5). An action such as 7 still gets encoded, which
// lets a test send the adapter a value outside the space.
pb::StepRequest step_request(const std::vector<std::int64_t>& actions) {
  std::vector<ks::SpaceValue> values;
  for (auto a : actions) values.push_back(ks::SpaceValue::discrete(a));
  pb::StepRequest r;
  *r.mutable_action() = *korvex_grpc::wire::encode_batched_partial_values(values, discrete(5));
  return r;
}

ks::MetaMap infos_of(const pb::StepResponse& r) { return korvex_grpc::wire::meta_map_from_proto(r.infos()); }

TEST(WireEnvAdapter, ServesItsCachedContractAndLaneCountAndDoesNotStepLanes) {
  Fixture f(4);
  // Read before adapter() takes the environment away; afterwards f.env is null.
  auto expected = f.env->contract();
  auto adapter = f.adapter();
  EXPECT_EQ(adapter->contract(), expected);
  EXPECT_EQ(adapter->num_envs(), 4u);
  EXPECT_FALSE(adapter->steps_lanes());
}

TEST(WireEnvAdapter, RefusesAStepNamingLanesWithoutTouchingTheEnvironment) {
  Fixture f(4);
  auto adapter = f.adapter();
  // All four actions are present and in range, so the lane named below is the only ground for
  // refusal.
  auto req = step_request({0, 1, 2, 3});
  req.add_env_indices(0);
  auto r = run_sync(adapter->step(std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            EnvError::make(EnvErrorCode::Unsupported,
                           "this environment steps its whole vector in lockstep; a step naming lanes "
                           "(StepRequest.env_indices) needs a lane endpoint"));
  // Recoverable, because the caller can repeat the step without lanes; the environment was not
  // called and its state has not moved.
  EXPECT_TRUE(r.error().is_recoverable);
  EXPECT_TRUE(f.calls->empty());
}

TEST(WireEnvAdapter, AStepWithoutAnActionIsShortOfActions) {
  Fixture f(4);
  auto adapter = f.adapter();
  // A missing action is counted as zero actions and reported as a short batch, not as a decoding
  // failure.
  auto r = run_sync(adapter->step(pb::StepRequest{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::InvalidAction, "expected 4 actions, got 0"));
  EXPECT_TRUE(f.calls->empty());
}

TEST(WireEnvAdapter, ListsOfTheWrongLengthFromTheEnvironmentFailTheStep) {
  struct Case {
    std::size_t observations, rewards;
    const char* message;
  };
  // SIZE_MAX leaves a list at its proper length. In the second case the observations therefore
  // pass their check and the three rewards are the first thing found wrong.
  for (const Case& c : {Case{3, SIZE_MAX, "env returned 3 observations for 4 envs"},
                        Case{SIZE_MAX, 3, "env returned 3 rewards values for 4 envs"}}) {
    Fixture f(4);
    f.env->observations_returned = c.observations;
    f.env->rewards_returned = c.rewards;
    auto adapter = f.adapter();
    auto r = run_sync(adapter->step(step_request({0, 1, 2, 3})));
    ASSERT_FALSE(r.has_value());
    // Internal, not InvalidAction: the caller sent four good actions and the environment broke the
    // count.
    EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Internal, c.message));
  }
}

TEST(WireEnvAdapter, StepsTheWholeVectorAndAnswersWithMasksAndNoIndices) {
  Fixture f(4);
  auto adapter = f.adapter();
  auto req = step_request({4, 3, 2, 1});
  // The wire timeout is unsigned and the native one signed. A plain conversion of this value would
  // give -1, so it has to be capped, as the recorded timeout below shows.
  req.set_timeout_ms(std::numeric_limits<std::uint64_t>::max());
  auto r = run_sync(adapter->step(std::move(req)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& resp = r->response;
  EXPECT_EQ(resp.env_indices_size(), 0);
  // One byte per lane, in lane order. The explicit length is needed because a string built from
  // the literal alone would stop at the first zero byte.
  EXPECT_EQ(resp.terminated_mask(), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(resp.truncated_mask(), std::string(4, '\0'));
  EXPECT_EQ(resp.rewards_size(), 4);
  ASSERT_EQ(f.calls->size(), 1u);
  EXPECT_EQ((*f.calls)[0].actions, (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ((*f.calls)[0].timeout_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(WireEnvAdapter, TranslatesTheEnvironmentsFailureByKind) {
  Fixture f(2);
  // An invalid_value failure is put down to the action, so it reaches the caller as InvalidAction
  // with the environment's text unchanged.
  f.env->fail = ks::EnvRuntimeError::invalid_value("action out of reach");
  auto adapter = f.adapter();
  auto r = run_sync(adapter->step(step_request({0, 1})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::InvalidAction, "action out of reach"));
}

TEST(WireEnvAdapter, AnExceptionFromTheEnvironmentIsAFailureAndFreesTheLock) {
  Fixture f(2);
  f.env->throw_exception = true;
  // Taken before ownership moves, so that the fault can be switched off later. It stays valid only
  // as long as the adapter lives.
  TestVectorEnv* env = f.env.get();
  auto adapter = f.adapter();
  auto r = run_sync(adapter->step(step_request({0, 1})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Internal, "environment call threw: vector env blew up"));
  env->throw_exception = false;
  // The second step needs the lock that the throwing step held, so it can succeed only if the lock
  // was released on the way out.
  EXPECT_TRUE(run_sync(adapter->step(step_request({0, 1}))).has_value());
}

TEST(WireEnvAdapter, ResetNamingLanesGoesToTheSubsetResetWithClampedIndices) {
  Fixture f(4);
  auto adapter = f.adapter();
  pb::ResetRequest req;
  // The largest unsigned index would turn into -1 if merely converted. It is clamped to 2147483647
  // and still passed on, so judging whether such a lane exists is left to the environment.
  req.add_env_indices(4294967295u);
  req.add_seeds(9);
  auto r = run_sync(adapter->reset(std::move(req)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(f.calls->size(), 1u);
  EXPECT_EQ((*f.calls)[0].kind, "reset_subset");
  EXPECT_EQ((*f.calls)[0].env_indices, (std::vector<std::int32_t>{2147483647}));
  EXPECT_EQ((*f.calls)[0].seeds, (std::vector<std::int64_t>{9}));
}

TEST(WireEnvAdapter, ARefusedSubsetResetIsAnInternalFailure) {
  Fixture f(4);
  // A runtime failure becomes Internal even though the caller chose the lane, because the mapping
  // goes by the kind of error and not by the request.
  f.env->subset_refusal.push_back(ks::EnvRuntimeError::runtime("partial reset of sub-envs [2] is not supported"));
  auto adapter = f.adapter();
  pb::ResetRequest req;
  req.add_env_indices(2);
  auto r = run_sync(adapter->reset(std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EnvError::make(EnvErrorCode::Internal, "partial reset of sub-envs [2] is not supported"));
}

TEST(WireEnvAdapter, ResetExpectsOneObservationPerNamedLane) {
  Fixture f(4);
  // Four observations would be right for a reset of all four lanes. Two lanes are named here, so
  // the expected count is two and the reply is refused.
  f.env->observations_returned = 4;
  auto adapter = f.adapter();
  pb::ResetRequest req;
  req.add_env_indices(0);
  req.add_env_indices(1);
  auto r = run_sync(adapter->reset(std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "env returned 4 observations for 2 envs");

  Fixture whole(3);
  auto adapter2 = whole.adapter();
  // No lane is named, so this takes the whole-vector reset. The options go through the wire form
  // and must come back equal.
  pb::ResetRequest all;
  *all.mutable_options() = korvex_grpc::wire::meta_map_to_proto(ks::MetaMap{{"k", ks::MetaValue::boolean(true)}});
  auto r2 = run_sync(adapter2->reset(std::move(all)));
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ((*whole.calls)[0].kind, "reset");
  EXPECT_EQ((*whole.calls)[0].options, (ks::MetaMap{{"k", ks::MetaValue::boolean(true)}}));
}

TEST(WireEnvAdapter, RenderPassesTheNamedLaneOrNone) {
  Fixture f(2);
  auto adapter = f.adapter();
  ASSERT_TRUE(run_sync(adapter->render(pb::RenderRequest{})).has_value());
  pb::RenderRequest one;
  one.add_env_indices(1);
  auto r = run_sync(adapter->render(std::move(one)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.frame(), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(r->response.format(), pb::RENDER_FORMAT_PNG);
  ASSERT_EQ(f.calls->size(), 2u);
  EXPECT_EQ((*f.calls)[0].render_lane, std::nullopt);
  EXPECT_EQ((*f.calls)[1].render_lane, 1u);

  // Refused before the environment is called, which is why the log still holds just the two
  // earlier renders.
  pb::RenderRequest two;
  two.add_env_indices(0);
  two.add_env_indices(1);
  auto refused = run_sync(adapter->render(std::move(two)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EnvError::make(EnvErrorCode::Unsupported, "render requests support at most one env_index"));
  EXPECT_EQ(f.calls->size(), 2u);
}

TEST(WireEnvAdapter, CloseReportsTheEnvironmentsFinalEpisodesInOrder) {
  Fixture f(2);
  for (const char* id : {"ep-a", "ep-b"}) {
    korvex::env::types::EpisodeMetadata e;
    e.episode_id = id;
    // Both episodes carry the same lane, so their order in the reply can come only from the order
    // of the list and not from sorting by lane.
    e.env_index = 1;
    f.env->close_episodes.push_back(e);
  }
  auto adapter = f.adapter();
  auto r = run_sync(adapter->close());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].episode_id(), "ep-a");
  EXPECT_EQ((*r)[1].episode_id(), "ep-b");
  EXPECT_EQ((*r)[1].env_index(), 1u);
}

TEST(WireEnvAdapter, StrictRefusesABadActionBeforeTheEnvironmentIsCalled) {
  Fixture f(2);
  auto adapter = f.adapter(ks::ValidationPolicy::Strict);
  // The first action is valid and the second is not; one bad row is enough to refuse the whole
  // batch, and no lane is stepped.
  auto r = run_sync(adapter->step(step_request({1, 7})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(f.calls->empty());
}

TEST(WireEnvAdapter, ObservationWarningsReachTheInfoOnceForTheEndpointsLife) {
  Fixture f(2);
  f.env->observation_high = 2.0f;  // above the Box's high bound in every lane
  auto adapter = f.adapter();
  auto first = run_sync(adapter->step(step_request({0, 1})));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto info = infos_of(first->response);
  ASSERT_EQ(info.size(), 1u);
  const auto& list = *info.at(std::string(kConformanceWarningKey)).as_list();
  // Both lanes break the bound in the same way, yet there is one entry: repeats of a warning are
  // dropped across lanes.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_map()->at("kind"), ks::MetaValue::text("observation"));
  EXPECT_EQ(list[0].as_map()->at("path"), ks::MetaValue::text("$"));

  // The same violation occurs again but has already been reported, so the reply carries no info at
  // all, not even an empty one. The reset below shows that this memory is shared between methods
  // and is not kept per call type.
  auto second = run_sync(adapter->step(step_request({0, 1})));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->response.has_infos());
  auto reset = run_sync(adapter->reset(pb::ResetRequest{}));
  ASSERT_TRUE(reset.has_value());
  EXPECT_FALSE(reset->response.has_infos());
}

TEST(WireEnvAdapter, CallsAreServedInArrivalOrderAndTheWaitIsQueueTime) {
  Fixture f(2);
  f.env->delay = std::chrono::milliseconds(60);
  auto adapter = f.adapter();
  // Both requests are in flight at once; the second queues for the lock.
  asio::io_context io;
  std::optional<korvex_grpc::env::EnvResult<pb::StepResponse>> first, second;
  pb::StepRequest r1 = step_request({1, 1});
  pb::StepRequest r2 = step_request({2, 2});
  // Nothing runs until io.run_for below. The coroutines start in the order they were spawned, so
  // the first gets the lock and the second finds it taken.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first.emplace(co_await adapter->step(std::move(r1))); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { second.emplace(co_await adapter->step(std::move(r2))); },
                 asio::detached);
  // Returns as soon as both coroutines are done; the ten seconds are only a ceiling in case one
  // never finishes.
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->has_value());
  ASSERT_TRUE(second->has_value());
  ASSERT_EQ(f.calls->size(), 2u);
  EXPECT_EQ((*f.calls)[0].actions, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ((*f.calls)[1].actions, (std::vector<std::int64_t>{2, 2}));
  // The second call waits for about the whole 60 ms of the first, and that wait must count as
  // queue time. The 40 ms limit leaves room for timer error.
  EXPECT_GE((*second)->phases.queue_ns, 40'000'000u);
  EXPECT_GE((*first)->phases.user_ns, 40'000'000u);
}

TEST(WireEnvAdapter, TheEnvironmentsConversionTimeMovesOutOfUserTime) {
  Fixture f(2);
  // The call lasts at least about 20 ms, of which the environment claims 1 ms for decoding and 2
  // ms for encoding. That leaves some 17 ms of user time, and the check for 15 ms allows a little
  // slack.
  f.env->delay = std::chrono::milliseconds(20);
  f.env->phases.decode_ns = 1'000'000;
  f.env->phases.encode_ns = 2'000'000;
  f.env->phases.lane_skew_ns = 7;
  auto adapter = f.adapter();
  auto r = run_sync(adapter->step(step_request({0, 1})));
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->phases.decode_ns, 1'000'000u);
  EXPECT_GE(r->phases.encode_ns, 2'000'000u);
  EXPECT_GE(r->phases.user_ns, 15'000'000u);
  // The lane skew is passed through as reported; it takes no part in the split of the wall time.
  EXPECT_EQ(r->phases.lane_skew_ns, 7u);
}

// The environment reports 100 ns decoding and 50 ns encoding; the adapter adds
// its own 20 ns of encoding and, for step and reset, 10 ns of decoding (render
// has none). A claim that does not fit the wall time is ignored.
TEST(SplitPhases, EnvironmentTimesFoldIntoTheAdapterPhasesWhenTheyFitTheWallTime) {
  struct Case {
    const char* name;
    std::uint64_t adapter_decode, wall;
    std::uint64_t decode, user, encode;
  };
  const Case cases[] = {
      {"step or reset", 10, 1000, 110, 850, 70},
      {"step or reset, claim over the wall time", 10, 100, 10, 100, 20},
      {"render", 0, 1000, 100, 850, 70},
      {"render, claim over the wall time", 0, 100, 0, 100, 20},
  };
  EndpointPhases env;
  env.decode_ns = 100;
  env.encode_ns = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a wall time of 1000, the claim of 100 + 50 fits: user time is 1000 - 150 = 850,
    // decoding 10 + 100 = 110 and encoding 20 + 50 = 70. With a wall time of 100 the claim of 150
    // is too large, so user time is the full 100 and the adapter's own 10 and 20 stand alone. The
    // adapter's times are not taken out of the wall time.
    auto p = split_phases(c.adapter_decode, c.wall, env, 20);
    EXPECT_EQ(p.decode_ns, c.decode);
    EXPECT_EQ(p.user_ns, c.user);
    EXPECT_EQ(p.encode_ns, c.encode);
  }
}

TEST(SplitPhases, AbsurdEnvironmentTimesSaturateInsteadOfWrapping) {
  EndpointPhases env;
  // Added with wraparound, the two claims would come to 4, which would seem to fit a wall time of
  // 1000. The sum has to saturate for the claim to be seen as too large.
  env.decode_ns = std::numeric_limits<std::uint64_t>::max();
  env.encode_ns = 5;
  // The claim exceeds any wall time, so it is ignored.
  auto p = split_phases(10, 1000, env, 20);
  EXPECT_EQ(p.user_ns, 1000u);
  EXPECT_EQ(p.decode_ns, 10u);
  // This claim does fit, as the wall time is the largest value, and leaves 10 for the user. Adding
  // the adapter's 100 to the decoding time would wrap to 89, so that sum must saturate as well.
  env.decode_ns = std::numeric_limits<std::uint64_t>::max() - 10;
  env.encode_ns = 0;
  auto q = split_phases(100, std::numeric_limits<std::uint64_t>::max(), env, 0);
  EXPECT_EQ(q.decode_ns, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(q.user_ns, 10u);
}

}  // namespace
