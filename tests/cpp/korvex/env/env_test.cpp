// The native environment interfaces: what a type must offer to be served, and
// the provided partial reset of an environment that only resets whole.
#include "korvex/env/env.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvex::env {
namespace {

namespace ks = korvex_spaces;

// The part shared by both shapes of environment below. Each adds its own calls on top, so the
// concept checks differ only by those. The accessors return references into the object, which must
// outlive their use.
struct Described {
  ks::EnvContract contract_;
  ks::SpaceSpec space_;
  const ks::EnvContract& contract() const { return contract_; }
  const ks::SpaceSpec& observation_space() const { return space_; }
  const ks::SpaceSpec& action_space() const { return space_; }
  korvex_proto::EndpointPhases take_phases() { return {}; }
};

struct OneLane : Described {
  EnvOutcome<ks::request::ResetResult> reset(std::optional<std::int64_t>, std::optional<ks::MetaMap>, std::int64_t) {
    co_return ks::request::ResetResult{};
  }
  EnvOutcome<ks::request::StepResult> step(std::optional<ks::SpaceValue>, std::int64_t) {
    co_return ks::request::StepResult{};
  }
  EnvOutcome<ks::render::RenderResult> render(std::optional<std::size_t>, std::int64_t) {
    co_return ks::render::RenderResult{};
  }
  EnvOutcome<ks::request::CloseResult> close(bool) { co_return ks::request::CloseResult{}; }
};

// Resets only whole; counts the resets that reached it.
struct WholeResetVector : Described {
  // Counted in reset itself, so the tests can tell whether a partial reset was forwarded or
  // refused beforehand.
  int resets = 0;
  std::size_t num_envs() const { return 4; }
  EnvOutcome<types::ResetResult> reset(types::ResetRequest) {
    ++resets;
    types::ResetResult result;
    // One observation per lane, matching num_envs().
    result.observations.assign(4, ks::SpaceValue::discrete(0));
    co_return result;
  }
  EnvOutcome<types::ResetResult> reset_subset(types::ResetRequest request) {
    // Hands over the environment itself so that the helper can call its whole reset when no lane
    // is named.
    return provided_reset_subset(*this, std::move(request));
  }
  EnvOutcome<types::StepResult> step(types::StepRequest) { co_return types::StepResult{}; }
  EnvOutcome<ks::render::RenderResult> render(std::optional<std::size_t>, std::int64_t) {
    co_return ks::render::RenderResult{};
  }
  EnvOutcome<types::CloseResult> close(bool) { co_return types::CloseResult{}; }
};

// Offers contract() and nothing else, so it must satisfy neither concept.
struct NoPhases {
  ks::EnvContract contract_;
  const ks::EnvContract& contract() const { return contract_; }
};

// Checked at compile time. The two concepts must keep these types apart: a single environment is
// not accepted as a vector one, nor the reverse.
static_assert(Env<OneLane>);
static_assert(!VectorEnv<OneLane>);
static_assert(VectorEnv<WholeResetVector>);
static_assert(!Env<WholeResetVector>);
static_assert(!Env<NoPhases> && !VectorEnv<NoPhases>);

// Runs the coroutine to its end on a private context. The environment is taken by reference, so
// the caller can read its counter afterwards.
tl::expected<types::ResetResult, ks::EnvRuntimeError> reset_subset(WholeResetVector& env,
                                                                   std::vector<std::int32_t> indices) {
  asio::io_context io;
  types::ResetRequest request;
  request.env_indices = std::move(indices);
  auto future = asio::co_spawn(io, env.reset_subset(std::move(request)), asio::use_future);
  // Must come before get(): the coroutine only advances while the context runs, and on this one
  // thread get() would otherwise wait forever.
  io.run();
  return future.get();
}

// An empty index list means all lanes, so the request goes to reset once and four observations
// come back.
TEST(EnvTest, ProvidedPartialResetNamingNoLaneIsAWholeReset) {
  WholeResetVector env;
  auto result = reset_subset(env, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->observations.size(), 4u);
  EXPECT_EQ(env.resets, 1);
}

TEST(EnvTest, ProvidedPartialResetNamingLanesIsRefusedWithoutCallingTheEnvironment) {
  WholeResetVector env;
  auto result = reset_subset(env, {1, 3});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ks::EnvRuntimeError::Kind::Runtime);
  EXPECT_EQ(result.error().message,
            "partial reset of sub-envs [1, 3] is not supported by this environment. Per-lane reset is only available "
            "for an env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP autoreset (the env resets done lanes "
            "itself), run with num_envs == 1, or ensure all lanes terminate on the same step so the whole vector "
            "resets together.");
  // The refusal happens before reset is reached, so no lane loses its state, not even the named 1
  // and 3.
  EXPECT_EQ(env.resets, 0);
}

}  // namespace
}  // namespace korvex::env
