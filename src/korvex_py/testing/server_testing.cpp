// Test hooks of the environment servers.
#include "korvex_py/testing/server_testing.hpp"

#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvex_base/async/block_on.hpp"
#include "korvex_py/env_server/py_server_env.hpp"
#include "korvex_py/env_server/py_env_server.hpp"
#include "korvex_py/env_server/py_server_env.hpp"

namespace korvex_py {

namespace {

std::vector<korvex_spaces::SpaceValue> discrete_actions(const std::vector<std::int64_t>& actions) {
  std::vector<korvex_spaces::SpaceValue> out;
  for (std::int64_t a : actions) out.push_back(korvex_spaces::SpaceValue::discrete(a));
  return out;
}

// Steps a vectorised environment (Discrete actions) through its wrapper on a
// fresh runtime: the first step is abandoned after `abandon_after` seconds,
// the second runs to its end. True when the second step succeeded.
bool abandon_vector_step(nb::object env, std::vector<std::int64_t> first, std::vector<std::int64_t> second,
                         double abandon_after) {
  PyServerEnv served = build_vector_server_env(std::move(env), false);
  auto runtime = std::make_shared<korvex_base::async::Runtime>();
  served.run_calls_on(runtime->blocking_executor());
  PyVectorEnv& vector = *served.vector;
  auto drive = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(korvex_base::Duration::from_secs_f64(abandon_after).to_chrono());
    auto abandoned = vector.step(korvex::env::types::StepRequest{discrete_actions(first)});
    (void)co_await (std::move(abandoned) || timer.async_wait(asio::use_awaitable));
    auto next = vector.step(korvex::env::types::StepRequest{discrete_actions(second)});
    auto result = co_await std::move(next);
    co_return result.has_value();
  };
  bool ok = false;
  {
    nb::gil_scoped_release release;
    ok = korvex_base::async::block_on(*runtime, drive());
    runtime->stop();
    served = PyServerEnv{};
  }
  return ok;
}

}  // namespace

void register_env_server_testing(nb::module_& m) {
  nb::object testing = nb::getattr(m, "_testing", nb::none());
  if (testing.is_none()) return;
  nb::module_ sub = nb::borrow<nb::module_>(testing);
  sub.def("_fail_next_server_thread_spawn", [] { fail_next_server_thread_spawn_for_testing(); });
  sub.def("_fail_next_lane_setup", [] { fail_next_lane_setup_for_testing(); });
  sub.def("_abandon_vector_step", &abandon_vector_step, nb::arg("env"), nb::arg("first"), nb::arg("second"),
          nb::arg("abandon_after"));
}

}  // namespace korvex_py
