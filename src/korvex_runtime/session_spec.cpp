/*
 * Decides whether a route's spec can be run and gives access to its two spaces. The check runs
 * from plain field tests, through options that depend on the autoreset mode, to the workflow
 * edition and finally the mode itself, and stops at the first failure. Later steps rely on earlier
 * ones: the mode switch can assume at least one environment, and the space accessors find real
 * spaces once the check has passed.
 */
#include "korvex_runtime/session_spec.hpp"

#include <cmath>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_proto/negotiation.hpp"

namespace korvex_runtime {

namespace {

// Compared with the contract's mode after a cast to int, so a number outside this list can still
// be handled and reported.
constexpr int kUnspecified = 0;
constexpr int kNextStep = 1;
constexpr int kSameStep = 2;
constexpr int kDisabled = 3;

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

bool blank(const std::string& s) { return korvex_base::trim(s).empty(); }

// The separator goes before every entry but the first, so an empty list gives "[]".
std::string implemented_editions() {
  std::string out = "[";
  bool first = true;
  for (const auto& edition : korvex_proto::supported_workflow_editions()) {
    if (!first) out += ", ";
    first = false;
    out += korvex_base::quoted(edition);
  }
  out += "]";
  return out;
}

const korvex::spaces::v1::SpaceSpec& empty_space() {
  // Built once and never freed, so references to it stay valid at exit.
  static const auto* empty = new korvex::spaces::v1::SpaceSpec();
  return *empty;
}

}  // namespace

tl::expected<void, std::string> validate(const RuntimeSessionSpec& spec) {
  if (blank(spec.session_id)) return fail("runtime session_id must not be empty");
  if (blank(spec.env_id)) return fail("runtime env_id must not be empty");
  if (blank(spec.env_component_id)) return fail("runtime env_component_id must not be empty");
  if (blank(spec.model_component_id)) return fail("runtime model_component_id must not be empty");
  if (spec.num_envs == 0) return fail("runtime num_envs must be greater than zero");
  const auto& contract = spec.env_contract;
  if (!contract.has_spec() || !contract.spec().has_observation_space())
    return fail("runtime env_contract is missing observation_space");
  if (!contract.spec().has_action_space()) return fail("runtime env_contract is missing action_space");
  if (spec.max_episodes && *spec.max_episodes == 0)
    return fail("runtime max_episodes must be greater than zero when set");
  if (spec.max_episode_steps && *spec.max_episode_steps <= 0)
    return fail("runtime max_episode_steps must be greater than zero when set");
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // rejected along with zero and negatives.
  if (spec.max_episode_seconds && !(*spec.max_episode_seconds > 0.0))
    return fail("runtime max_episode_seconds must be greater than zero when set");

  const int mode = static_cast<int>(contract.autoreset_mode());
  // Covers every mode in which the runtime does not own resets, including unknown ones. A spec
  // with mode 7 and episode seeds fails here on the seeds and never reaches the unknown-mode
  // message below.
  if (mode != kUnspecified && mode != kDisabled) {
    if (!spec.episode_seeds.empty())
      return fail(
          "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own "
          "episode rolls, so explicit per-episode seeds cannot apply");
    // An explicit base of 0 passes, just like an absent one.
    if (spec.trial_index_base.value_or(0) != 0)
      return fail(
          "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env restarts its "
          "own lanes, so the runtime has no reset on which to deliver a trial ordinal");
    if (spec.max_episode_steps || spec.max_episode_seconds)
      return fail(
          "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under NEXT_STEP "
          "autoreset the env owns lane resets, so the runtime cannot truncate an episode");
  }

  if (!korvex_proto::is_supported_edition(spec.workflow_edition))
    return fail(fmt::format("runtime cannot drive workflow edition {}; this build implements {}",
                            korvex_base::quoted(spec.workflow_edition), implemented_editions()));

  switch (mode) {
    case kUnspecified:
    case kDisabled:
      // Zero lanes were refused earlier, so this splits one lane from several: num_envs 1 passes,
      // while 4 passes only with subset_step set.
      if (spec.num_envs == 1 || spec.subset_step) return {};
      return fail(
          "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env steps lanes "
          "individually (the `subset_step` capability); DISABLED autoreset needs per-lane reset, which a stock "
          "gymnasium vector env cannot do. Use NEXT_STEP autoreset, serve lanes, or run with num_envs == 1.");
    case kNextStep:
      return {};
    case kSameStep:
      return fail(
          "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with NEXT_STEP "
          "or DISABLED autoreset");
    default:
      return fail(fmt::format(
          "unknown autoreset mode {} on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED "
          "only",
          mode));
  }
}

// The result usually refers into the spec itself, so the spec must outlive it and keep its
// contract unchanged while the reference is in use.
const korvex::spaces::v1::SpaceSpec& action_space_validated(const RuntimeSessionSpec& spec) {
  const auto& contract = spec.env_contract;
  if (contract.has_spec() && contract.spec().has_action_space()) return contract.spec().action_space();
  return empty_space();
}

// Same lifetime rule as the action space; the presence tests keep it usable on a spec that was
// never validated.
const korvex::spaces::v1::SpaceSpec& observation_space_validated(const RuntimeSessionSpec& spec) {
  const auto& contract = spec.env_contract;
  if (contract.has_spec() && contract.spec().has_observation_space()) return contract.spec().observation_space();
  return empty_space();
}

}  // namespace korvex_runtime
