// One lane of a lane endpoint: a wrapped Python environment used as a single
// environment. The lane environment runs it on its own lane thread, where
// every Python call is made directly, one operation at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/request.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_py {

class PySingleEnv {
 public:
  // `lane` is the lane this environment serves; render requests name it.
  PySingleEnv(std::unique_ptr<PyEnvironment> env, std::size_t lane) : env_(std::move(env)), lane_(lane) {}

  PyEnvironment& wrapper() { return *env_; }
  const PyEnvironment& wrapper() const { return *env_; }
  std::size_t lane() const { return lane_; }

  const korvex_spaces::EnvContract& contract() const { return env_->contract(); }
  const korvex_spaces::SpaceSpec& observation_space() const { return env_->observation_space(); }
  const korvex_spaces::SpaceSpec& action_space() const { return env_->action_space(); }
  korvex_proto::EndpointPhases take_phases() { return env_->take_phases(); }

  asio::awaitable<tl::expected<korvex_spaces::request::ResetResult, korvex_spaces::EnvRuntimeError>> reset(
      std::optional<std::int64_t> seed, std::optional<korvex_spaces::MetaMap> options, std::int64_t timeout_ms);
  asio::awaitable<tl::expected<korvex_spaces::request::StepResult, korvex_spaces::EnvRuntimeError>> step(
      std::optional<korvex_spaces::SpaceValue> action, std::int64_t timeout_ms);
  asio::awaitable<tl::expected<korvex_spaces::render::RenderResult, korvex_spaces::EnvRuntimeError>> render(
      std::optional<std::size_t> env_index, std::int64_t timeout_ms);
  // The flag is not read.
  asio::awaitable<tl::expected<korvex_spaces::request::CloseResult, korvex_spaces::EnvRuntimeError>> close(bool flag);

 private:
  std::unique_ptr<PyEnvironment> env_;
  std::size_t lane_ = 0;
};

}  // namespace korvex_py
