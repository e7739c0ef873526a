// A wrapped, natively vectorised Python environment served as one vector
// environment: every lane in one Python call on the serving runtime's
// blocking pool, one operation at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/env/types/vector_records.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_py {

class PyVectorEnv {
 public:
  explicit PyVectorEnv(std::unique_ptr<PyEnvironment> env) : env_(std::move(env)) {}

  PyEnvironment& wrapper() { return *env_; }
  const PyEnvironment& wrapper() const { return *env_; }

  const korvex_spaces::EnvContract& contract() const { return env_->contract(); }
  const korvex_spaces::SpaceSpec& observation_space() const { return env_->observation_space(); }
  const korvex_spaces::SpaceSpec& action_space() const { return env_->action_space(); }
  std::size_t num_envs() const { return static_cast<std::size_t>(env_->num_envs()); }
  korvex_proto::EndpointPhases take_phases() { return env_->take_phases(); }
  void stand_in_for(std::shared_ptr<korvex_base::async::IdlePoller> events) { env_->stand_in_for(std::move(events)); }

  // Seeds and options are used; lane indices and the timeout are not.
  asio::awaitable<tl::expected<korvex::env::types::ResetResult, korvex_spaces::EnvRuntimeError>> reset(
      korvex::env::types::ResetRequest request);
  // Every lane at once: a reset naming lanes is refused.
  asio::awaitable<tl::expected<korvex::env::types::ResetResult, korvex_spaces::EnvRuntimeError>> reset_subset(
      korvex::env::types::ResetRequest request);
  asio::awaitable<tl::expected<korvex::env::types::StepResult, korvex_spaces::EnvRuntimeError>> step(
      korvex::env::types::StepRequest request);
  // Renders what the environment's render() shows: one frame for all lanes,
  // or the named lane's (lane 0 by default) when it renders each lane.
  asio::awaitable<tl::expected<korvex_spaces::render::RenderResult, korvex_spaces::EnvRuntimeError>> render(
      std::optional<std::size_t> lane, std::int64_t timeout_ms);
  asio::awaitable<tl::expected<korvex::env::types::CloseResult, korvex_spaces::EnvRuntimeError>> close(bool flag);

 private:
  std::unique_ptr<PyEnvironment> env_;
};

}  // namespace korvex_py
