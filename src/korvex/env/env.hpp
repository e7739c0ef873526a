// The two native environment interfaces the endpoints serve: Env (one
// environment, one lane; what each lane of a lane environment runs) and
// VectorEnv (one natively vectorised environment whose lanes are reset and
// stepped together). Both are bound at build time: the lane environment and
// the wire adapters are templates over any type that satisfies these
// concepts, held by value or through an owning pointer.
//
// Both work in native values and report EnvRuntimeError. Every operation has
// exclusive use of the environment while it runs (the lane thread or the
// adapter's lock sees to it) and notes its own value-conversion time in a
// phase record that take_phases() hands out, leaving a cleared one behind.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/env/types/vector_records.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/request.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::env {

template <typename T>
using EnvOutcome = asio::awaitable<tl::expected<T, korvex_spaces::EnvRuntimeError>>;

// Contract, spaces and phase record, common to both kinds. The contract,
// spaces and lane count are fixed for the environment's life.
template <typename E>
concept DescribedEnvironment = requires(E& env, const E& fixed) {
  { fixed.contract() } -> std::convertible_to<const korvex_spaces::EnvContract&>;
  { fixed.observation_space() } -> std::convertible_to<const korvex_spaces::SpaceSpec&>;
  { fixed.action_space() } -> std::convertible_to<const korvex_spaces::SpaceSpec&>;
  { env.take_phases() } -> std::same_as<korvex_proto::EndpointPhases>;
};

// Render input: the lane to render (none: the environment decides) and the
// time budget in milliseconds. What the close flag means is the
// environment's business; the endpoints pass false.
template <typename E>
concept Env = DescribedEnvironment<E> &&
              requires(E& env, std::optional<std::int64_t> seed, std::optional<korvex_spaces::MetaMap> options,
                       std::optional<korvex_spaces::SpaceValue> action, std::optional<std::size_t> lane,
                       std::int64_t timeout_ms, bool flag) {
                { env.reset(seed, std::move(options), timeout_ms) } -> std::same_as<EnvOutcome<korvex_spaces::request::ResetResult>>;
                { env.step(std::move(action), timeout_ms) } -> std::same_as<EnvOutcome<korvex_spaces::request::StepResult>>;
                { env.render(lane, timeout_ms) } -> std::same_as<EnvOutcome<korvex_spaces::render::RenderResult>>;
                { env.close(flag) } -> std::same_as<EnvOutcome<korvex_spaces::request::CloseResult>>;
              };

// Each result list holds one entry per lane (per listed lane for a partial
// reset), lane 0 first. reset_subset resets only the lanes its request names;
// an environment that cannot do that implements it with
// provided_reset_subset.
template <typename V>
concept VectorEnv = DescribedEnvironment<V> &&
                    requires(V& env, const V& fixed, types::ResetRequest reset, types::StepRequest step,
                             std::optional<std::size_t> lane, std::int64_t timeout_ms, bool flag) {
                      { fixed.num_envs() } -> std::convertible_to<std::size_t>;
                      { env.reset(std::move(reset)) } -> std::same_as<EnvOutcome<types::ResetResult>>;
                      { env.reset_subset(std::move(reset)) } -> std::same_as<EnvOutcome<types::ResetResult>>;
                      { env.step(std::move(step)) } -> std::same_as<EnvOutcome<types::StepResult>>;
                      { env.render(lane, timeout_ms) } -> std::same_as<EnvOutcome<korvex_spaces::render::RenderResult>>;
                      { env.close(flag) } -> std::same_as<EnvOutcome<types::CloseResult>>;
                    };

// The refusal of a partial reset by an environment that resets only whole:
// runtime kind, naming the lanes as a list ("[1, 3]").
korvex_spaces::EnvRuntimeError partial_reset_unsupported(std::span<const std::int32_t> env_indices);

// reset_subset for an environment that can only reset every lane: a request
// naming no lane is an ordinary reset; one naming lanes is refused without
// calling the environment.
template <typename V>
EnvOutcome<types::ResetResult> provided_reset_subset(V& env, types::ResetRequest request) {
  if (!request.env_indices.empty()) co_return tl::unexpected(partial_reset_unsupported(request.env_indices));
  co_return co_await env.reset(std::move(request));
}

}  // namespace korvex::env
