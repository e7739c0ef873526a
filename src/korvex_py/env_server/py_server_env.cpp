// Building and closing what an environment server serves.
#include "korvex_py/env_server/py_server_env.hpp"

#include <fmt/format.h>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

void PyServerEnv::run_calls_on(korvex_base::async::Runtime::Executor blocking) {
  if (vector) {
    vector->wrapper().set_blocking_executor(blocking);
    vector->wrapper().set_inline_calls(false);
  }
  for (auto& lane : lanes) {
    lane->wrapper().set_blocking_executor(blocking);
    lane->wrapper().set_inline_calls(false);
  }
}

PyServerEnv build_lane_server_env(std::vector<nb::object> envs, bool native_values) {
  if (envs.empty()) raise_value_error("EnvServer needs at least one environment");
  PyServerEnv out;
  out.lanes.reserve(envs.size());
  for (std::size_t i = 0; i < envs.size(); ++i) {
    std::unique_ptr<PyEnvironment> wrapper = PyEnvironment::create(std::move(envs[i]), native_values);
    wrapper->set_inline_calls(true);
    if (wrapper->num_envs() != 1 || wrapper->is_vector()) {
      raise_type_error(
          "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a natively vectorized "
          "environment.");
    }
    if (i > 0 && !(wrapper->contract() == out.lanes.front()->contract())) {
      raise_value_error(fmt::format(
          "lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one EnvServer "
          "must be the same make()",
          i));
    }
    out.lanes.push_back(std::make_shared<PySingleEnv>(std::move(wrapper), i));
  }
  return out;
}

PyServerEnv build_vector_server_env(nb::object env, bool native_values) {
  std::unique_ptr<PyEnvironment> wrapper = PyEnvironment::create(std::move(env), native_values);
  if (wrapper->num_envs() == 1 && !wrapper->is_vector())
    raise_type_error("VectorEnvServer requires a vectorized environment. Use EnvServer for one environment.");
  if (wrapper->num_envs() < 2) raise_value_error("VectorEnvServer requires num_envs >= 2");
  wrapper->set_inline_calls(false);
  PyServerEnv out;
  out.vector = std::make_unique<PyVectorEnv>(std::move(wrapper));
  return out;
}

asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> close_server_env(PyServerEnv& env) {
  if (env.vector) {
    auto closed = co_await env.vector->close(false);
    if (!closed) co_return tl::unexpected(std::move(closed.error()));
    co_return tl::expected<void, korvex_spaces::EnvRuntimeError>{};
  }
  for (auto& lane : env.lanes) {
    auto closed = co_await lane->close(false);
    if (!closed) co_return tl::unexpected(std::move(closed.error()));
  }
  co_return tl::expected<void, korvex_spaces::EnvRuntimeError>{};
}

}  // namespace korvex_py
