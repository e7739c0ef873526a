/*
 * Checks what resolving and releasing a route does to the handler: which requests are refused and
 * with what text, what the runtime is told it must supply, and what is stored afterwards. A
 * resolve passes the horizon and native chunk limits before the resolver is asked for a plan; the
 * plan is then checked against the frame history budget and the offered history. Routes with a
 * plan get an entry, while spec-less ones keep only their horizon. Most tests steer the outcome
 * through the fake resolver and the fake predict object's corner flags.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvex_base/log.hpp"
#include "model_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

using namespace korvex_runtime::model;
using namespace korvex_runtime::model::testing;
using korvex_adapters::ResolvedAdapter;
using korvex_adapters::StackedPlacement;

TEST(ResolveAdapter, HorizonAboveTheBoundFailsBeforeTheResolver) {
  HandlerRig rig;
  // The limit is inclusive: 1025 is refused without a resolver call, 1024 is accepted and stored
  // in the route's config.
  auto refused = rig.resolve("env-0", 1025);
  EXPECT_EQ(outcome_of(refused), "model error: runtime pinned execution_horizon=1025, over the 1024 bound");
  EXPECT_FALSE(refused.error().model()->is_recoverable);
  EXPECT_EQ(rig.resolver->calls, 0);
  rig.predict->chunk = true;
  EXPECT_EQ(outcome_of(rig.resolve("env-0", 1024)), "ok");
  EXPECT_EQ(rig.resolver->calls, 1);
  EXPECT_EQ(rig.handler.entry("env-0")->config->execution_horizon, 1024u);
}

TEST(ResolveAdapter, NativeChunkMustHaveACornerAndCoverTheHorizon) {
  HandlerRig rig;
  rig.predict->native = 4;
  // The declaration is refused even at horizon 1, where no chunk would be needed, because no
  // corner exists that could produce it.
  EXPECT_EQ(outcome_of(rig.resolve("env-0", 1)),
            "model error: model declares native_chunk=4 but defines no chunk corner (predict_chunk / "
            "predict_chunk_batch); drop the declaration or add the corner");
  // Either corner satisfies the declaration. With it accepted, the horizon is compared with the
  // native length: 5 is too long, 4 just fits.
  rig.predict->chunk_batch = true;
  EXPECT_EQ(outcome_of(rig.resolve("env-0", 5)),
            "model error: runtime pinned execution_horizon=5 but the model declares native_chunk=4: it cannot produce "
            "that many actions per predict. Lower the horizon to at most 4");
  // Both refusals above came before the resolver was asked.
  EXPECT_EQ(rig.resolver->calls, 0);
  auto needs = rig.resolve("env-0", 4);
  ASSERT_TRUE(needs) << outcome_of(needs);
  EXPECT_EQ(*needs, (RouteNeeds{std::nullopt, 4}));
}

// One 1,000,000-byte frame window of span 4 per lane.
std::optional<RouteConfig> megabyte_windows() {
  // Each lane needs 4 frames of 1,000,000 bytes, so 4,000,000 bytes per lane and 12,000,000 for
  // the three lanes used below.
  StackedPlacement p;
  p.key = "img";
  p.span = 4;
  p.stack = 4;
  p.frame_bytes = 1000000;
  return std::optional<RouteConfig>(std::in_place, ResolvedAdapter({}, {}, {p}, {}, {}), obs_space(), box(2));
}

using korvex_test::ScopedEnv;

TEST(ResolveAdapter, FrameHistoryBudgetFromTheEnvironment) {
  HandlerRig rig;
  rig.resolver->make = megabyte_windows;
  // The last argument is the lane count, which multiplies the budget need.
  EXPECT_EQ(outcome_of(rig.resolve("env-0", 1, true, 3)), "ok");
  {
    // The surrounding spaces are ignored, and the parsed limit is one byte below the 12,000,000
    // needed. ScopedEnv confines the setting to this block.
    ScopedEnv limit("KORVEX_FRAME_HISTORY_LIMIT_BYTES", " 11999999 ");
    // The route resolved above must be released first; otherwise its entry could still be there
    // and the null check below would say nothing about the refused attempt.
    rig.run(rig.handler.route_setup()->release_adapter("env-0"));
    EXPECT_EQ(outcome_of(rig.resolve("env-0", 1, true, 3)),
              "model error: frame windows would hold 12000000 bytes across 3 lane(s) (4000000 per lane), above the "
              "11999999-byte budget: shrink stack/size, or raise KORVEX_FRAME_HISTORY_LIMIT_BYTES");
    // A refused resolution installs nothing.
    EXPECT_EQ(rig.handler.entry("env-0"), nullptr);
  }
  {
    // A leading plus sign is accepted, and a need exactly equal to the limit passes.
    ScopedEnv limit("KORVEX_FRAME_HISTORY_LIMIT_BYTES", "+12000000");
    auto needs = rig.resolve("env-0", 1, true, 3);
    ASSERT_TRUE(needs) << outcome_of(needs);
    EXPECT_EQ(needs->history, (HistoryNeeds{{"img"}, false}));
    EXPECT_TRUE(rig.handler.entry("env-0")->config->history_negotiated);
  }
  {
    // Reading this as 1 or as 1000 would refuse the route, so success shows that the text was
    // rejected as a whole.
    ScopedEnv limit("KORVEX_FRAME_HISTORY_LIMIT_BYTES", "1e3");  // invalid: the 2 GiB default
    EXPECT_EQ(outcome_of(rig.resolve("env-0", 1, true, 3)), "ok");
  }
}

TEST(ResolveAdapter, FrameStackingWithoutHistoryOnlyAtHorizonOne) {
  HandlerRig rig;
  rig.predict->chunk = true;
  // Two stacked inputs of different depth, with b placed ahead of a in the plan.
  rig.resolver->make = [] {
    StackedPlacement b;
    b.key = "b";
    b.span = 2;
    b.stack = 2;
    StackedPlacement a = b;
    a.key = "a";
    a.stack = 3;
    a.span = 3;
    return std::optional<RouteConfig>(std::in_place, ResolvedAdapter({}, {}, {b, a}, {}, {}), obs_space(), box(2));
  };
  // The third argument says whether the runtime offers history. At horizon 1 every env step is
  // also a decision point, so the handler sees each frame by itself and asks for nothing.
  auto needs = rig.resolve("env-0", 1, false);
  ASSERT_TRUE(needs);
  EXPECT_EQ(needs->history, std::nullopt);
  EXPECT_FALSE(rig.handler.entry("env-0")->config->history_negotiated);
  // At horizon 2 the handler would see only every second frame. The refusal names a single input,
  // a with stack 3, although b comes first in the plan.
  EXPECT_EQ(outcome_of(rig.resolve("env-0", 2, false)),
            "model error: frame-stacking (input 'a' stack=3) needs every env step, but the runtime did not offer "
            "observation history (delivers_history) at execution_horizon=2: the window would hold only decision-point "
            "frames. Use a runtime that delivers history, stack=1, or execution_horizon=1.");
  // The same horizon is fine once history is offered, and both stacked inputs are then requested.
  auto with_history = rig.resolve("env-0", 2, true);
  ASSERT_TRUE(with_history);
  EXPECT_EQ(with_history->history, (HistoryNeeds{{"b", "a"}, false}));
}

TEST(ResolveAdapter, SpecLessHorizonIsStoredAndForgotten) {
  HandlerRig rig;
  rig.resolver->spec_less = true;
  korvex_base::log::testing::Capture capture("warn");
  auto needs = rig.resolve("env-0", 3);
  ASSERT_TRUE(needs);
  // Without a plan there is nothing to ask of the runtime, so the needs are all defaults.
  EXPECT_EQ(*needs, RouteNeeds{});
  EXPECT_EQ(rig.handler.spec_less_horizon("env-0"), 3u);
  EXPECT_EQ(capture
                .with_message("runtime pinned execution_horizon > 1 but the model defines no chunk corner "
                              "(predict_chunk); chunking is inactive — the model re-plans every step")
                .size(),
            1u);
  // Resolving again overwrites the stored horizon, 3 becoming 1.
  ASSERT_TRUE(rig.resolve("env-0", 1));
  EXPECT_EQ(rig.handler.spec_less_horizon("env-0"), 1u);
  // Stores 3 once more so that the release has something to forget; a route without a stored
  // horizon reads as 1.
  ASSERT_TRUE(rig.resolve("env-0", 3));
  rig.run(rig.handler.route_setup()->release_adapter("env-0"));
  EXPECT_EQ(rig.handler.spec_less_horizon("env-0"), 1u);
}

// The warning that chunking is inactive comes exactly where the route's
// predicts cannot chunk: a route with a plan chunks through either corner,
// a spec-less one only through predict_chunk.
TEST(ResolveAdapter, WarnsThatChunkingIsInactiveOnlyWhereNoCornerServesTheRoute) {
  // One row per mix of route kind, available corners and horizon, with the number of warnings
  // expected.
  struct Case {
    bool spec_less;
    bool chunk;
    bool chunk_batch;
    std::uint32_t horizon;
    std::size_t warnings;
  };
  // The telling pair is chunk_batch alone at horizon 4: a route with a plan stays quiet, a
  // spec-less one warns. Horizon 1 does not warn even without a corner, since there is nothing to
  // chunk.
  const Case cases[] = {
      {false, false, false, 4, 1}, {false, true, false, 4, 0}, {false, false, true, 4, 0},
      {false, true, true, 4, 0},   {false, false, false, 1, 0}, {true, false, false, 4, 1},
      {true, true, false, 4, 0},   {true, false, true, 4, 1},  {true, true, true, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "spec_less=" << c.spec_less << " chunk=" << c.chunk
                                    << " chunk_batch=" << c.chunk_batch << " horizon=" << c.horizon);
    // A fresh rig for each row keeps routes and flags of earlier rows out of the result.
    HandlerRig rig;
    rig.resolver->spec_less = c.spec_less;
    rig.predict->chunk = c.chunk;
    rig.predict->chunk_batch = c.chunk_batch;
    korvex_base::log::testing::Capture capture("warn");
    ASSERT_TRUE(rig.resolve("env-0", c.horizon));
    EXPECT_EQ(capture
                  .with_message("runtime pinned execution_horizon > 1 but the model defines no chunk corner "
                                "(predict_chunk); chunking is inactive — the model re-plans every step")
                  .size(),
              c.warnings);
  }
}

TEST(ResolveAdapter, SpecLessReResolutionReplacesAConfiguredRoute) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  ASSERT_NE(rig.handler.entry("env-0"), nullptr);
  rig.resolver->spec_less = true;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  // The old plan must not linger, or the next predict would still be assembled with it. The call
  // counters below confirm that the observation went to the spec-less path.
  EXPECT_EQ(rig.handler.entry("env-0"), nullptr);
  auto frames = rig.predict_chunked(observation("env-0", {1}));
  ASSERT_TRUE(frames) << outcome_of(frames);
  EXPECT_EQ(rig.predict->spec_less_calls, 1);
  EXPECT_EQ(rig.predict->predict_calls, 0);
}

TEST(ResolveAdapter, ConfiguredReResolutionReplacesTheEntry) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  auto first = rig.handler.entry("env-0");
  ASSERT_TRUE(rig.resolve("env-0", 1));
  // Identical arguments still produce a new entry; resolution is not skipped for a known route.
  EXPECT_NE(rig.handler.entry("env-0"), first);
}

TEST(ResolveAdapter, AdvisoriesAreLoggedWithTheirSeverity) {
  HandlerRig rig;
  // Cautions and infos travel in separate lists of the plan.
  rig.resolver->make = [] {
    ResolvedAdapter plan({}, {}, {}, {korvex_adapters::Advisory::caution("substituted a camera")},
                         {korvex_adapters::Advisory::info("just so you know")});
    return std::optional<RouteConfig>(std::in_place, std::move(plan), obs_space(), box(2));
  };
  // The capture starts at warn and still sees the info advisory, so the advisory's severity is
  // carried as a field and does not lower the log level.
  korvex_base::log::testing::Capture capture("warn");
  ASSERT_TRUE(rig.resolve("env-7", 1));
  auto caution = capture.with_message("adapter advisory: substituted a camera");
  ASSERT_EQ(caution.size(), 1u);
  EXPECT_EQ(*caution[0].field("severity"), "caution");
  EXPECT_EQ(*caution[0].field("env_id"), "env-7");
  auto info = capture.with_message("adapter advisory: just so you know");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(*info[0].field("severity"), "info");
}

TEST(ReleaseAdapter, ForgetsTheRouteAndSucceedsTwice) {
  HandlerRig rig;
  ASSERT_TRUE(rig.resolve("env-0", 1));
  // Releasing is idempotent: the second call finds no entry and must not fail.
  rig.run(rig.handler.route_setup()->release_adapter("env-0"));
  EXPECT_EQ(rig.handler.entry("env-0"), nullptr);
  rig.run(rig.handler.route_setup()->release_adapter("env-0"));
  EXPECT_EQ(rig.handler.entry("env-0"), nullptr);
}

TEST(RouteSetup, OnlyWithAResolver) {
  HandlerRig rig;
  AdaptedModelHandler no_resolver(rig.predict, nullptr, rig.runtime.blocking_executor());
  // A null result is how callers learn that routes cannot be set up, so they have to check it
  // before use.
  EXPECT_EQ(no_resolver.route_setup(), nullptr);
  EXPECT_NE(rig.handler.route_setup(), nullptr);
}

}  // namespace
