// What both wire adapters and the remote vector environment share between
// wire messages and native values: a batched action decoded, counted and
// checked; step and reset results counted, checked and encoded; the count
// checks; the render lane rule; error conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex/env/types/vector_records.hpp"
#include "korvex/env/v1/env.pb.h"
#include "korvex/env/wire/conformance.hpp"
#include "korvex/error.hpp"
#include "korvex_grpc/error.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::env::wire {

using korvex_grpc::error::EnvError;
using korvex_grpc::error::ProtocolError;

// Exactly `count` actions, checked under the policy (warnings appended).
// An absent action counts as none.
tl::expected<std::vector<korvex_spaces::SpaceValue>, EnvError> decode_actions(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& action_space,
    const korvex::spaces::v1::SpaceValue* action, std::size_t count, ConformanceWarnings& warnings);

// Counts (observations, terminated, truncated, rewards, in that order), the
// observation check, warnings into the info, then the wire reply; `indices`
// is echoed as the reply's env_indices.
tl::expected<korvex::env::v1::StepResponse, EnvError> encode_step_response(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& observation_space, types::StepResult result,
    std::size_t count, ConformanceWarnings warnings, std::vector<std::uint32_t> indices);

tl::expected<korvex::env::v1::ResetResponse, EnvError> encode_reset_response(
    const Conformance& conformance, const korvex_spaces::SpaceSpec& observation_space, types::ResetResult result,
    std::size_t count);

// Internal, not recoverable: "env returned {} {} for {} envs".
template <typename T>
tl::expected<void, EnvError> validate_count(std::span<const T> list, std::size_t count, std::string_view what) {
  if (list.size() == count) return {};
  return tl::unexpected(EnvError::make(korvex_grpc::error::EnvErrorCode::Internal,
                                       fmt::format("env returned {} {} for {} envs", list.size(), what, count)));
}
// std::vector<bool> has no span view.
tl::expected<void, EnvError> validate_count(const std::vector<bool>& list, std::size_t count, std::string_view what);

// InvalidAction, recoverable: "expected {} actions, got {}".
tl::expected<void, EnvError> validate_action_count(std::span<const korvex_spaces::SpaceValue> actions,
                                                   std::size_t count);

// No index: none; one: that lane; more: Unsupported, recoverable.
tl::expected<std::optional<std::uint32_t>, EnvError> render_env_index(std::span<const std::uint32_t> indices);

// Internal, not recoverable, the protocol error's display text.
EnvError protocol_error_to_env_error(ProtocolError error);

// The endpoint's Internal error with the protocol error's display text.
korvex::error::Error protocol_error_to_error(ProtocolError error);

// An environment's own failure as the client sees it: a bad space or value
// is the caller's (InvalidAction, recoverable), anything else the
// environment's (Internal, not recoverable); the text without its prefix.
EnvError env_runtime_error_to_env_error(korvex_spaces::EnvRuntimeError error);

// A client's time budget as the native interfaces take it.
inline std::int64_t cap_timeout_ms(std::uint64_t timeout_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(timeout_ms > kMax ? kMax : timeout_ms);
}

}  // namespace korvex::env::wire
