// The Python environment servers `PyEnvServer` (one environment, or a list
// of equal ones with one lane each) and `PyVectorEnvServer` (one vectorised
// environment). A server binds its address when constructed, then serves
// once: in the foreground with serve(), or on the "korvex-env-server" thread
// with start(), wait() and shutdown().
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "korvex_py/support/fork_guard.hpp"
#include <optional>
#include <string>
#include <variant>

#include "korvex/serve/server_run.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_py/env_server/py_server_env.hpp"
#include "korvex_py/env_server/py_server_env.hpp"
#include "korvex_py/env_server/serve_options.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_spaces/contract.hpp"

namespace korvex_py {

namespace nb = nanobind;

// The outcome a background server thread leaves behind.
struct BackgroundOutcome {
  std::atomic<bool> finished{false};
  std::optional<std::string> error;  // written before `finished`
  bool panicked = false;
};

// The serving thread is a ProcessThreads thread: a running server that is
// dropped lets go of it, and the thread finishes its own shutdown.
struct BackgroundServer {
  korvex_base::ProcessThreads::Ended ended;  // empty until the thread runs
  std::shared_ptr<BackgroundOutcome> outcome;
};

class EnvServerObject {
 public:
  // Binds the address (None: TCP 127.0.0.1, a free port) and keeps the
  // environment ready to serve. Raises ValueError for a bad address,
  // ConnectionError when the bind fails, RuntimeError when the runtime
  // cannot be built. Interpreter lock held.
  EnvServerObject(PyServerEnv env, const std::optional<std::string>& address, const PyServeOptions* options);
  // Fires the trigger ("drop"); a server that never served is cleaned up
  // here, a background one finishes its own shutdown on its thread.
  ~EnvServerObject();
  EnvServerObject(const EnvServerObject&) = delete;
  EnvServerObject& operator=(const EnvServerObject&) = delete;

  // "tcp://host:port" or "unix:///path", naming an interface the listener
  // is held to as it is named now.
  std::string address() const;
  nb::object env_contract() const;

  void serve();
  void start();
  bool wait(std::optional<double> timeout);
  void shutdown();

  // Fault injection for the test module (the shipped module exposes none):
  // the next start() fails as if the OS refused the thread; the lanes of a
  // server still ready fail to start when it serves, and when it closes them
  // without having served; a server still ready
  // takes `delay` longer to start serving. Inline on purpose: the test
  // module sets them on a server of the shipped module, touching only the
  // object's own fields.
  void fail_next_thread_spawn_for_testing() { fail_next_thread_spawn_.store(true); }
  void fail_lane_setup_for_testing() {
    std::lock_guard lock(state_mu_);
    if (auto* ready = std::get_if<Ready>(&state_); ready && ready->resources) ready->resources->fail_lane_setup = true;
  }
  void delay_serving_for_testing(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_mu_);
    if (auto* ready = std::get_if<Ready>(&state_); ready && ready->resources) ready->resources->serving_delay = delay;
  }

 private:
  struct Ready {
    std::unique_ptr<ServerResources> resources;
  };
  struct StartingBackground {};
  struct RunningForeground {};
  struct RunningBackground {
    BackgroundServer server;
  };
  struct Stopped {};
  using State = std::variant<Ready, StartingBackground, RunningForeground, RunningBackground, Stopped>;

  std::unique_ptr<ServerResources> take_resources(const char* method, State next);
  State exchange_state(State next);
  // The interpreter's exit cleans up a server that never served, as
  // shutdown() would. A background server's thread is listed for the exit by
  // start() (it may outlive this object), and a serve() by itself.
  ExitEnding end_at_exit();

  korvex_spaces::EnvContract contract_;
  std::optional<korvex::bound::ListenAddress> address_;
  korvex::serve::ShutdownTrigger trigger_;
  // The environments' references let go (see PyServerEnv): what the exit
  // waits for once it has stopped the server.
  std::shared_future<void> let_go_;
  std::mutex state_mu_;
  State state_;
  std::atomic<bool> fail_next_thread_spawn_{false};
  ProcessBound owner_;
  ExitWork exit_work_;
};

struct PyEnvServer : EnvServerObject {
  using EnvServerObject::EnvServerObject;
};

struct PyVectorEnvServer : EnvServerObject {
  using EnvServerObject::EnvServerObject;
};

// Registers `PyEnvServer` and `PyVectorEnvServer`.
void register_env_servers(nb::module_& m);

}  // namespace korvex_py
