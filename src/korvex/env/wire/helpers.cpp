/*
 * Sits between wire messages and native values for the adapters. On the way in, an action batch is
 * decoded, counted and checked against its space. On the way out, result counts are verified
 * first, then observations are checked, warnings are merged into the info, and the reply is built
 * last. Each step returns early on failure, so a reply is never partly filled. Errors blame the
 * client for its actions and the environment for its results.
 */
#include "korvex/env/wire/helpers.hpp"

#include <string>
#include <utility>

#include "korvex/env/wire/episode_conversion.hpp"
#include "korvex_grpc/wire/batch.hpp"
#include "korvex_grpc/wire/spec.hpp"

namespace korvex::env::wire {

using korvex_grpc::error::EnvErrorCode;
using korvex_spaces::SpaceValue;

namespace {

// One whole byte per lane, 1 or 0, not packed bits: flags {true, false, true} give a three-byte
// string 1, 0, 1.
std::string mask_of(const std::vector<bool>& flags) {
  std::string mask(flags.size(), '\0');
  for (std::size_t i = 0; i < flags.size(); ++i) mask[i] = flags[i] ? '\1' : '\0';
  return mask;
}

// Observations checked under the policy, the request's warnings added to the
// info, then the observations encoded as one batch.
tl::expected<korvex::spaces::v1::SpaceValue, EnvError> checked_observations(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& observation_space,
    const std::vector<SpaceValue>& observations, std::optional<korvex_spaces::MetaMap>& infos,
    ConformanceWarnings warnings) {
  // The list may already hold warnings from decoding the action. enforce_all appends to it, so the
  // client sees those ahead of the ones about observations.
  if (auto ok = conformance.enforce_all(observation_space, observations, "observation", warnings); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // This changes the caller's info in place, which is why the callers convert the info to its wire
  // form after this function returns, not before.
  inject_conformance_warnings(infos, std::move(warnings));
  // Observations that drew a warning are still encoded; a reject has already returned above.
  auto encoded = korvex_grpc::wire::encode_batched_partial_values(observations, observation_space);
  if (!encoded) return tl::unexpected(protocol_error_to_env_error(std::move(encoded.error())));
  return std::move(*encoded);
}

}  // namespace

tl::expected<void, EnvError> validate_count(const std::vector<bool>& list, std::size_t count, std::string_view what) {
  if (list.size() == count) return {};
  return tl::unexpected(
      EnvError::make(EnvErrorCode::Internal, fmt::format("env returned {} {} for {} envs", list.size(), what, count)));
}

tl::expected<void, EnvError> validate_action_count(std::span<const SpaceValue> actions, std::size_t count) {
  if (actions.size() == count) return {};
  return tl::unexpected(
      EnvError::make(EnvErrorCode::InvalidAction, fmt::format("expected {} actions, got {}", count, actions.size())));
}

tl::expected<std::vector<SpaceValue>, EnvError> decode_actions(const Conformance& conformance,
                                                               const korvex_spaces::SpaceSpec& action_space,
                                                               const korvex::spaces::v1::SpaceValue* action,
                                                               std::size_t count, ConformanceWarnings& warnings) {
  auto decoded = korvex_grpc::wire::decode_batched_partial_values(action, action_space, count);
  // A batch that does not decode is the client's doing, hence InvalidAction here, while a failure
  // to encode observations is reported as Internal.
  if (!decoded) {
    return tl::unexpected(EnvError::make(EnvErrorCode::InvalidAction, korvex_grpc::error::to_string(decoded.error())));
  }
  // The count is settled before the policy runs, so a short batch gets the plain count message.
  // For 4 lanes and no action the client reads "expected 4 actions, got 0". Callers may then index
  // the result up to count - 1.
  if (auto ok = validate_action_count(*decoded, count); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = conformance.enforce_all(action_space, *decoded, "action", warnings); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return std::move(*decoded);
}

tl::expected<korvex::env::v1::StepResponse, EnvError> encode_step_response(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& observation_space, types::StepResult result,
    std::size_t count, ConformanceWarnings warnings, std::vector<std::uint32_t> indices) {
  // The element type is spelled out because a template parameter of std::span cannot be deduced
  // from a vector. The bool lists below need no such help, as they pick the plain overload.
  if (auto ok = validate_count<SpaceValue>(result.observations, count, "observations"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_count(result.terminated, count, "terminated values"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_count(result.truncated, count, "truncated values"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_count<double>(result.rewards, count, "rewards values"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // The info is passed by reference and may come back with warnings added, or newly created if it
  // was absent.
  auto observation = checked_observations(conformance, observation_space, result.observations, result.infos,
                                          std::move(warnings));
  if (!observation) return tl::unexpected(std::move(observation.error()));

  korvex::env::v1::StepResponse response;
  *response.mutable_observation() = std::move(*observation);
  response.mutable_rewards()->Add(result.rewards.begin(), result.rewards.end());
  response.set_terminated_mask(mask_of(result.terminated));
  response.set_truncated_mask(mask_of(result.truncated));
  // Must follow checked_observations, or the warnings would miss the reply. An absent info leaves
  // the field unset.
  if (result.infos) *response.mutable_infos() = korvex_grpc::wire::meta_map_to_proto(*result.infos);
  response.mutable_completed_episodes()->Reserve(static_cast<int>(result.completed_episodes.size()));
  for (const auto& episode : result.completed_episodes) {
    *response.add_completed_episodes() = public_episode_metadata_to_proto(episode);
  }
  // Stays empty when the caller passes no indices, as the whole-vector adapter does.
  response.mutable_env_indices()->Add(indices.begin(), indices.end());
  return response;
}

tl::expected<korvex::env::v1::ResetResponse, EnvError> encode_reset_response(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& observation_space, types::ResetResult result,
    std::size_t count) {
  if (auto ok = validate_count<SpaceValue>(result.observations, count, "observations"); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // A reset carries no action, so the warnings start out empty and can come from the observations
  // alone.
  auto observation =
      checked_observations(conformance, observation_space, result.observations, result.infos, ConformanceWarnings{});
  if (!observation) return tl::unexpected(std::move(observation.error()));

  korvex::env::v1::ResetResponse response;
  *response.mutable_observation() = std::move(*observation);
  if (result.infos) *response.mutable_infos() = korvex_grpc::wire::meta_map_to_proto(*result.infos);
  return response;
}

// Two layers of result: the outer one says whether the request is acceptable, the inner one
// whether a lane was named. Callers choose their own meaning for "no lane".
tl::expected<std::optional<std::uint32_t>, EnvError> render_env_index(std::span<const std::uint32_t> indices) {
  if (indices.empty()) return std::optional<std::uint32_t>{};
  if (indices.size() == 1) return std::optional<std::uint32_t>{indices.front()};
  return tl::unexpected(EnvError::make(EnvErrorCode::Unsupported, "render requests support at most one env_index"));
}

EnvError protocol_error_to_env_error(ProtocolError error) {
  return EnvError::make(EnvErrorCode::Internal, korvex_grpc::error::to_string(error));
}

korvex::error::Error protocol_error_to_error(ProtocolError error) {
  return korvex::error::Error::internal(korvex_grpc::error::to_string(error));
}

EnvError env_runtime_error_to_env_error(korvex_spaces::EnvRuntimeError error) {
  // These two kinds say that the space or value handed in was bad, so the client can correct its
  // input and try again.
  const bool callers = error.kind == korvex_spaces::EnvRuntimeError::Kind::InvalidSpace ||
                       error.kind == korvex_spaces::EnvRuntimeError::Kind::InvalidValue;
  EnvError out = EnvError::make(callers ? EnvErrorCode::InvalidAction : EnvErrorCode::Internal, std::move(error.message));
  // Carried over by hand, since make is given just the code and the text.
  out.workers_ended = error.workers_ended;
  return out;
}

}  // namespace korvex::env::wire
