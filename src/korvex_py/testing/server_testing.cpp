// Test hooks of the environment servers: fault injection on a server object
// and a direct drive of a vector wrapper.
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
#include "korvex_py/env_server/py_env_server.hpp"
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_py/env_server/py_vector_env.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

// Keeps the order and does not check the values against the environment's action space: {1, 0}
// becomes two discrete values, and an empty list gives an empty batch.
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
  auto runtime = std::make_shared<korvex_base::async::Runtime>();
  auto vector = std::make_unique<PyVectorEnv>(PyEnvironment::create(std::move(env), false));
  vector->wrapper().set_blocking_executor(runtime->blocking_executor());
  vector->wrapper().set_inline_calls(false);
  auto drive = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(korvex_base::Duration::from_secs_f64(abandon_after).to_chrono());
    // Calling step only makes an awaitable; the work starts when it is awaited below together with
    // the timer. Whichever finishes first cancels the other, so a step quicker than
    // `abandon_after` completes normally and nothing is abandoned.
    auto abandoned = vector->step(korvex::env::types::StepRequest{discrete_actions(first)});
    (void)co_await (std::move(abandoned) || timer.async_wait(asio::use_awaitable));
    // Goes through the same wrapper as the first step, so whatever the cancelled call left behind
    // is what this one meets. No timer runs against it.
    auto next = vector->step(korvex::env::types::StepRequest{discrete_actions(second)});
    auto result = co_await std::move(next);
    co_return result.has_value();
  };
  bool ok = false;
  {
    // The interpreter lock is let go while this thread blocks, because the environment's Python
    // code needs it to run on the runtime's threads; holding it here could deadlock. The runtime
    // is stopped before the wrapper is destroyed.
    ReleasedGil release;
    ok = korvex_base::async::block_on(*runtime, drive());
    runtime->stop();
    vector.reset();
  }
  return ok;
}

// The type is tested before each inst_ptr, which does no check of its own. The reference points
// into the Python object, so it is valid only while that object lives.
EnvServerObject& server_object(nb::handle server) {
  if (nb::isinstance<PyEnvServer>(server)) return *nb::inst_ptr<PyEnvServer>(server);
  if (nb::isinstance<PyVectorEnvServer>(server)) return *nb::inst_ptr<PyVectorEnvServer>(server);
  raise_not_instance(server, "PyEnvServer");
}

}  // namespace

void register_env_server_testing(nb::module_& m) {
  m.def("_fail_next_server_thread_spawn",
        [](nb::handle server) { server_object(server).fail_next_thread_spawn_for_testing(); }, nb::arg("server"));
  m.def("_fail_next_lane_setup", [](nb::handle server) { server_object(server).fail_lane_setup_for_testing(); },
        nb::arg("server"));
  m.def(
      "_delay_next_serving",
      [](nb::handle server, double seconds) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The bound also keeps the cast below in range; fractions of a millisecond are cut off, so
        // 0.0015 becomes 1 ms.
        if (!(seconds >= 0.0 && seconds < 3600.0)) raise_value_error("seconds must be in [0, 3600)");
        server_object(server).delay_serving_for_testing(
            std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
      },
      nb::arg("server"), nb::arg("seconds"));
  m.def("_abandon_vector_step", &abandon_vector_step, nb::arg("env"), nb::arg("first"), nb::arg("second"),
        nb::arg("abandon_after"));
}

}  // namespace korvex_py
