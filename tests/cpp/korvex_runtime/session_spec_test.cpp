/*
 * Exercises validate() on session specs, along with the two accessors that return a spec's action
 * and observation space. The tests start from a spec that passes, change a few fields and compare
 * the result, down to the exact error text. Because validate() reports a single error, the order
 * of its checks is part of what is tested: ids, lane count, contract spaces, limits, NEXT_STEP
 * restrictions, edition, then autoreset mode. Adding or moving a check therefore means placing its
 * case at the matching spot in the table.
 */
#include "korvex_runtime/session_spec.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

// Expected when several lanes run without NEXT_STEP and without subset_step. Mode 3 with num_envs
// 8 gets this text, while the same pair with subset_step set is accepted further down.
constexpr const char* kVectorized =
    "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env steps lanes individually "
    "(the `subset_step` capability); DISABLED autoreset needs per-lane reset, which a stock gymnasium vector env "
    "cannot do. Use NEXT_STEP autoreset, serve lanes, or run with num_envs == 1.";

// The baseline has to pass validate() by itself, or a case would report a fault it did not
// introduce.
RuntimeSessionSpec valid_spec() {
  RuntimeSessionSpec spec;
  spec.session_id = "s1";
  spec.env_id = "e1";
  spec.env_component_id = "local-env";
  spec.model_component_id = "local-model";
  spec.workflow_edition = "2026.06-0.1.0-rc.10";
  // Calling a protobuf mutable_ accessor marks the submessage as present, so both spaces count as
  // given although they are empty.
  spec.env_contract.mutable_spec()->mutable_observation_space();
  spec.env_contract.mutable_spec()->mutable_action_space();
  // NEXT_STEP is the mode that forbids seeds, a non-zero trial base and episode limits, so the
  // cases for those rules need no mode change, and cases that want such settings accepted must
  // switch the mode first.
  spec.env_contract.set_autoreset_mode(korvex::core::v1::NEXT_STEP);
  spec.num_envs = 1;
  return spec;
}

// Takes a plain int so that a test can also store values the runtime does not know, such as 7 or
// -1.
void set_mode(RuntimeSessionSpec& s, int mode) {
  s.env_contract.set_autoreset_mode(static_cast<korvex::core::v1::AutoresetMode>(mode));
}

// One table row: change edits a fresh valid spec in place, and name labels the failure message.
struct Case {
  const char* name;
  std::function<void(RuntimeSessionSpec&)> change;
  std::string expected;  // empty: passes
};

// The checks in their order: each case breaks one check while every later
// check would fail too, so an out-of-order check shows up as the wrong text.
TEST(SessionSpecValidate, ReportsTheFirstFailingCheckWithItsExactText) {
  // Spoils the lane count, contract, edition and mode, which are checked after the four ids. The
  // "zero lanes" case applies it alone and expects the lane text, which puts that check ahead of
  // the contract. The table's lambdas capture this by reference, so it must be declared before
  // them.
  auto break_all_later = [](RuntimeSessionSpec& s) {
    s.num_envs = 0;
    s.env_contract.clear_spec();
    s.workflow_edition = "2026.05";
    set_mode(s, 7);
  };
  const Case cases[] = {
      {"blank session id", [&](auto& s) { s.session_id = "   "; s.env_id = ""; break_all_later(s); },
       "runtime session_id must not be empty"},
      {"blank env id", [&](auto& s) { s.env_id = " \t"; s.env_component_id = ""; break_all_later(s); },
       "runtime env_id must not be empty"},
      {"blank env component", [&](auto& s) { s.env_component_id = "\n"; s.model_component_id = ""; break_all_later(s); },
       "runtime env_component_id must not be empty"},
      {"blank model component", [&](auto& s) { s.model_component_id = "\u3000"; break_all_later(s); },
       "runtime model_component_id must not be empty"},
      {"zero lanes", [&](auto& s) { break_all_later(s); }, "runtime num_envs must be greater than zero"},
      {"no contract spec", [&](auto& s) { s.env_contract.clear_spec(); s.workflow_edition = "x"; },
       "runtime env_contract is missing observation_space"},
      {"no action space", [&](auto& s) { s.env_contract.mutable_spec()->clear_action_space(); s.max_episodes = 0; },
       "runtime env_contract is missing action_space"},
      {"zero max episodes", [&](auto& s) { s.max_episodes = 0; s.max_episode_steps = 0; },
       "runtime max_episodes must be greater than zero when set"},
      {"non-positive max steps", [&](auto& s) { s.max_episode_steps = -1; s.max_episode_seconds = 0.0; },
       "runtime max_episode_steps must be greater than zero when set"},
      {"NaN max seconds", [&](auto& s) { s.max_episode_seconds = std::nan(""); s.episode_seeds = {1}; },
       "runtime max_episode_seconds must be greater than zero when set"},
      {"seeds under NEXT_STEP", [&](auto& s) { s.episode_seeds = {1}; s.trial_index_base = 5; s.max_episode_steps = 3; },
       "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own "
       "episode rolls, so explicit per-episode seeds cannot apply"},
      {"trial base under NEXT_STEP", [&](auto& s) { s.trial_index_base = 5; s.max_episode_steps = 3; },
       "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env restarts its own "
       "lanes, so the runtime has no reset on which to deliver a trial ordinal"},
      {"limits under NEXT_STEP", [&](auto& s) { s.max_episode_seconds = 2.0; s.workflow_edition = "2026.05"; },
       "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under NEXT_STEP autoreset "
       "the env owns lane resets, so the runtime cannot truncate an episode"},
      {"unsupported edition", [&](auto& s) { s.workflow_edition = "2026.05"; set_mode(s, 7); },
       "runtime cannot drive workflow edition \"2026.05\"; this build implements [\"2026.06-0.1.0-rc.10\"]"},
      {"unknown autoreset mode", [&](auto& s) { set_mode(s, -1); },
       "unknown autoreset mode -1 on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED only"},
      {"vectorized without NEXT_STEP", [&](auto& s) { set_mode(s, 3); s.num_envs = 8; }, kVectorized},
      {"SAME_STEP", [&](auto& s) { set_mode(s, 2); },
       "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with NEXT_STEP or "
       "DISABLED autoreset"},
  };
  for (const auto& c : cases) {
    // A fresh spec for each case keeps one case's damage out of the next.
    auto spec = valid_spec();
    c.change(spec);
    auto result = validate(spec);
    // An assert rather than an expect, because error() must not be read from a result that holds a
    // value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

// Covers the near misses of the rejections above: a trial base of 0 passes under NEXT_STEP where 5
// fails, and blanks around the edition are ignored.
TEST(SessionSpecValidate, AcceptsWhatTheDriverCanRun) {
  const Case cases[] = {
      {"NEXT_STEP single lane", [](auto&) {}, ""},
      {"NEXT_STEP eight lanes", [](auto& s) { s.num_envs = 8; }, ""},
      {"trial base zero under NEXT_STEP", [](auto& s) { s.trial_index_base = 0; }, ""},
      {"small positive max seconds under DISABLED", [](auto& s) { set_mode(s, 3); s.max_episode_seconds = 0.001; }, ""},
      {"DISABLED lanes stepped individually", [](auto& s) { set_mode(s, 3); s.num_envs = 8; s.subset_step = true; }, ""},
      {"UNSPECIFIED one lane with seeds and limits",
       [](auto& s) {
         // Mode 0 with one lane is free of the NEXT_STEP restrictions, so seeds, trial base and
         // step limit may all be set together.
         set_mode(s, 0);
         s.episode_seeds = {1, 2};
         s.trial_index_base = 3;
         s.max_episode_steps = 10;
         s.max_episodes = 2;
       },
       ""},
      {"edition with surrounding blanks", [](auto& s) { s.workflow_edition = " 2026.06-0.1.0-rc.10\n"; }, ""},
  };
  for (const auto& c : cases) {
    auto spec = valid_spec();
    c.change(spec);
    auto result = validate(spec);
    EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
  }
}

TEST(SessionSpecValidate, RejectsZeroAndNegativeMaxSeconds) {
  // NaN compares false with everything, so a plain "seconds <= 0" test would let it through; -0.0
  // compares equal to 0.0 and must fail like it.
  for (double seconds : {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto spec = valid_spec();
    set_mode(spec, 3);
    spec.max_episode_seconds = seconds;
    auto result = validate(spec);
    ASSERT_FALSE(result.has_value()) << seconds;
    EXPECT_EQ(result.error(), "runtime max_episode_seconds must be greater than zero when set");
  }
}

// The first half keeps the valid edition, so mode 7 is reported; once the edition is bad as well,
// its text wins. The quote inside the edition must come out escaped, so the quoted value in the
// message stays unambiguous.
TEST(SessionSpecValidate, UnknownModeWithUnsupportedEditionReportsTheEditionFirst) {
  auto spec = valid_spec();
  set_mode(spec, 7);
  EXPECT_EQ(validate(spec).error(),
            "unknown autoreset mode 7 on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED "
            "only");
  spec.workflow_edition = "bad\"edition";
  EXPECT_EQ(validate(spec).error(),
            "runtime cannot drive workflow edition \"bad\\\"edition\"; this build implements [\"2026.06-0.1.0-rc.10\"]");
}

TEST(SessionSpecSpaces, FallBackToOneEmptySpaceWhenTheContractLacksThem) {
  RuntimeSessionSpec bare;
  const auto& action = action_space_validated(bare);
  const auto& observation = observation_space_validated(bare);
  // Equal addresses show that both accessors hand out one shared object instead of building a
  // space per call; a size of 0 bytes means that no field in it is set.
  EXPECT_EQ(&action, &observation);
  EXPECT_EQ(action.ByteSizeLong(), 0u);

  auto spec = valid_spec();
  spec.env_contract.mutable_spec()->mutable_action_space()->add_shape(3);
  spec.env_contract.mutable_spec()->mutable_observation_space()->add_shape(4);
  // When the contract has the spaces, the accessors return references into the spec itself, so the
  // spec must outlive them.
  EXPECT_EQ(&action_space_validated(spec), &spec.env_contract.spec().action_space());
  EXPECT_EQ(&observation_space_validated(spec), &spec.env_contract.spec().observation_space());
}

}  // namespace
}  // namespace korvex_runtime
