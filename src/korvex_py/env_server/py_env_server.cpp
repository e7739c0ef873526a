// The environment server objects: construction, their state machine and the
// threads that run the serving body.
#include "korvex_py/env_server/py_env_server.hpp"
#include "korvex_py/support/c_api.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "korvex/address.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/profile.hpp"
#include "korvex_base/text.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/forked_child.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

constexpr const char* kServerThreadName = "korvex-env-server";
constexpr const char* kInheritedServer = "this server";
// The trigger's reason when a signal handler of the program's raised during
// serve().
constexpr const char* kHandlerRaisedReason = "signal handler raised";

[[noreturn]] void raise_connection_error(const std::string& message) { raise(PyExc_ConnectionError, message); }

// The text of a failed bind or probe (the operating system's words).
std::string failure_text(const korvex::error::Error& e) {
  return e.message().empty() ? korvex::error::to_string(e) : e.message();
}

korvex_spaces::EnvContract server_contract(const PyServerEnv& env) {
  const korvex_spaces::EnvContract& first = env.primary().contract();
  korvex_spaces::EnvContract contract;
  contract.id = first.id;
  contract.observation_space = first.observation_space;
  contract.action_space = first.action_space;
  contract.metadata = first.metadata;
  contract.render_mode = first.render_mode;
  contract.autoreset_mode = first.autoreset_mode;
  const std::size_t n = env.num_envs();
  contract.num_envs = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                    : static_cast<std::uint32_t>(n);
  return contract;
}

// Opens once a background server answers on its listener, or once its run
// has ended without it (the run failed before serving, or the thread
// failed): start() waits for it, so a client connecting as soon as start()
// returns is answered rather than left in the listener's queue.
class ServingGate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Joins the background server thread (interpreter lock released by the
// caller) and returns the message to raise, if any.
std::optional<std::string> join_background_server(BackgroundServer server) {
  if (server.ended.valid()) server.ended.wait();
  if (server.outcome->panicked) return std::string("background server thread panicked");
  if (server.outcome->error) return fmt::format("serve failed: {}", *server.outcome->error);
  return std::nullopt;
}

}  // namespace

EnvServerObject::EnvServerObject(PyServerEnv env, const std::optional<std::string>& address,
                                 const PyServeOptions* options) {
  ensure_transport_usable("a server");
  korvex_base::init_tracing("env_server");
  // The server's threads call into Python; they must learn when it exits.
  watch_interpreter_exit();
  contract_ = server_contract(env);
  let_go_ = env.let_go;

  EndpointServeOptions serve_options = serve_options_from_arg(options);
  std::shared_ptr<korvex_base::async::Runtime> runtime;
  try {
    korvex_base::async::Runtime::Options runtime_options;
    runtime_options.name = "korvex-env";
    runtime = std::make_shared<korvex_base::async::Runtime>(runtime_options);
  } catch (const std::exception& e) {
    raise_runtime_error(fmt::format("failed to create async runtime: {}", e.what()));
  }

  korvex::address::BindAddress target{korvex::address::BindAddress::Tcp{"127.0.0.1", 0}};
  if (address) {
    auto parsed = korvex::address::BindAddress::parse(*address);
    if (!parsed) raise_endpoint_error(std::move(parsed).error());
    target = std::move(*parsed);
  }

  std::optional<korvex::bound::BoundListener> listener;
  if (const auto* unix_target = std::get_if<korvex::address::BindAddress::Unix>(&target.value)) {
    const std::string& path = unix_target->path;
    // A socket file that an earlier server left behind (nothing answers on
    // it) goes; a live socket or any other file stays and fails the bind.
    if (auto stale = korvex::bound::remove_stale_socket(path); !stale) {
      raise_connection_error(fmt::format("failed to remove stale unix socket {}: {}", korvex_base::single_quoted(path),
                                         failure_text(stale.error())));
    }
    auto bound = korvex::bound::BoundListener::bind(target);
    if (!bound) {
      raise_connection_error(fmt::format("failed to bind unix socket {}: {}", korvex_base::single_quoted(path),
                                         failure_text(bound.error())));
    }
    address_ = *bound->listen_address();
    listener.emplace(std::move(*bound));
  } else {
    auto bound = korvex::bound::BoundListener::bind(target);
    if (!bound) raise_connection_error(fmt::format("failed to bind tcp listener: {}", failure_text(bound.error())));
    auto local = bound->listen_address();
    if (!local) raise_runtime_error(fmt::format("failed to read bound tcp address: {}", failure_text(local.error())));
    address_ = std::move(*local);
    listener.emplace(std::move(*bound));
  }
  state_ = Ready{std::make_unique<ServerResources>(
      ServerResources{std::move(runtime), std::move(serve_options), std::move(*listener), std::move(env)})};
  exit_work_.enlist([this] { return end_at_exit(); });
}

std::string EnvServerObject::address() const {
  const auto reported = address_->reported();
  if (std::holds_alternative<korvex::address::BindAddress::Unix>(reported.value)) {
    return korvex::address::to_string(reported);
  }
  return "tcp://" + korvex::address::to_string(reported);
}

EnvServerObject::~EnvServerObject() {
  exit_work_.delist();
  if (owner_.inherited()) {
    // A copy from before a fork: its threads, runtime and listener are the
    // parent's. Nothing of it is touched; it is let go as it is. No lock:
    // the threads that took it stayed with the parent, and this process's
    // own threads are refused at every method.
    (void)new State(std::exchange(state_, Stopped{}));
    (void)new korvex::serve::ShutdownTrigger(trigger_);
    return;
  }
  trigger_.trigger("drop");
  State old = exchange_state(Stopped{});
  if (auto* ready = std::get_if<Ready>(&old)) {
    if (ready->resources) {
      std::unique_ptr<ServerResources> resources = std::move(ready->resources);
      // Past the interpreter's exit the environment's close is refused (no
      // call into Python then) and its error discarded like any other.
      if (capi::gil_held()) {
        ReleasedGil release;
        (void)cleanup_ready_resources(std::move(*resources));
      } else {
        (void)cleanup_ready_resources(std::move(*resources));
      }
    }
  }
  // A running server's thread finishes its own shutdown (drain, socket
  // removal, close), possibly after the interpreter's exit: ProcessThreads
  // keeps it, and the exit watch keeps it out of Python.
}

ExitEnding EnvServerObject::end_at_exit() {
  ExitEnding ending;
  if (owner_.inherited()) return ending;
  std::lock_guard lock(state_mu_);
  auto* ready = std::get_if<Ready>(&state_);
  if (!ready || !ready->resources) return ending;
  trigger_.trigger(kInterpreterExitReason);
  std::shared_ptr<ServerResources> resources = std::move(ready->resources);
  state_ = Stopped{};
  ending.wait = [resources = std::move(resources), let_go = let_go_](
                    std::chrono::steady_clock::time_point deadline) mutable {
    // On a thread of its own, so that a close running past the deadline is
    // left behind like a background server's.
    auto clean_up = [resources = std::move(resources)] { (void)cleanup_ready_resources(std::move(*resources)); };
    try {
      korvex_base::ProcessThreads::start(kServerThreadName, clean_up).wait_until(deadline);
    } catch (const std::system_error&) {
      clean_up();
    }
    // A close abandoned at its timeout still holds the environment.
    if (let_go.valid()) let_go.wait_until(deadline);
  };
  return ending;
}

EnvServerObject::State EnvServerObject::exchange_state(State next) {
  std::lock_guard lock(state_mu_);
  return std::exchange(state_, std::move(next));
}

std::unique_ptr<ServerResources> EnvServerObject::take_resources(const char* method, State next) {
  std::lock_guard lock(state_mu_);
  if (auto* ready = std::get_if<Ready>(&state_)) {
    std::unique_ptr<ServerResources> resources = std::move(ready->resources);
    state_ = std::move(next);
    return resources;
  }
  std::string message;
  if (std::holds_alternative<StartingBackground>(state_)) {
    message = fmt::format("{}() called while server is starting in the background", method);
  } else if (std::holds_alternative<RunningForeground>(state_)) {
    message = fmt::format("{}() called while server is already running", method);
  } else if (std::holds_alternative<RunningBackground>(state_)) {
    message = fmt::format("{}() called while server is already running in the background", method);
  } else {
    message = fmt::format("{}() called after the server has been stopped", method);
  }
  raise_runtime_error(message);
}

nb::object EnvServerObject::env_contract() const { return env_contract_to_py(contract_); }

void EnvServerObject::serve() {
  owner_.ensure_owned(kInheritedServer);
  std::unique_ptr<ServerResources> resources = take_resources("serve", RunningForeground{});
  // The lanes made with the server may have started before the program set
  // its hooks: they serve under those set now, as threads started now would,
  // held until serving has ended.
  const std::shared_ptr<void> hooks = note_thread_hooks();
  const std::string address = this->address();
  korvex::serve::ShutdownTrigger trigger = trigger_;
  // Serving runs on a thread of its own while this one runs the program's
  // signal handlers, as wait() does: one that raises stops the server as
  // Ctrl-C does and is what serve() raises once serving has ended. Where no
  // thread can be had, this one serves, and the handlers wait until it is
  // done.
  auto handoff = std::make_shared<std::unique_ptr<ServerResources>>(std::move(resources));
  auto outcome = std::make_shared<RunOutcome>();
  auto serve_here = [handoff, outcome, address, trigger] {
    std::unique_ptr<ServerResources> owned = std::move(*handoff);
    std::shared_ptr<korvex_base::async::Runtime> runtime = owned->runtime;
    *outcome = run_server(std::move(*owned), address, trigger, true);
    owned.reset();
    release_runtime(std::move(runtime), std::move(outcome->close_pending));
  };
  std::optional<CapturedPyError> raised;
  {
    // The lane threads let go of their environments a moment after serving
    // has returned; the exit waits for that too.
    UntilStopped serving([trigger] { trigger.trigger(kInterpreterExitReason); }, let_go_);
    ReleasedGil release;
    std::optional<korvex_base::ProcessThreads::Ended> ended;
    try {
      if (fail_next_thread_spawn_.exchange(false))
        throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
      ended = korvex_base::ProcessThreads::start(kServerThreadName, [serve_here, outcome]() {
        try {
          serve_here();
        } catch (...) {
          outcome->error = "server thread panicked";
        }
      });
    } catch (const std::system_error&) {
      ended.reset();
    }
    if (!ended) {
      serve_here();
    } else {
      // A handler that forks and raises in the child leaves through this
      // check into the child's own frames (the gate's rule for a child),
      // never waiting for the serving thread, which the child does not have.
      while (ended->wait_for(detail::kSignalCheckPeriod) != std::future_status::ready) {
        raised = detail::check_python_signals();
        if (raised) {
          KVX_INFO(kEnvServerTarget, "shutdown requested by a signal handler that raised",
                   korvex_base::log::field("pid", static_cast<std::int64_t>(::getpid())));
          trigger.trigger(kHandlerRaisedReason);
          break;
        }
      }
      ended->wait();
    }
  }
  exchange_state(Stopped{});
  if (raised) raised->raise();
  if (outcome->error) raise_runtime_error(*outcome->error);
}

void EnvServerObject::start() {
  owner_.ensure_owned(kInheritedServer);
  std::unique_ptr<ServerResources> resources = take_resources("start", StartingBackground{});
  // Held by the server's thread until serving has ended.
  std::shared_ptr<void> hooks = note_thread_hooks();
  // The thread takes the resources out of this slot when it runs; if it
  // never does, they are still here to be cleaned up.
  auto handoff = std::make_shared<std::unique_ptr<ServerResources>>(std::move(resources));
  auto outcome = std::make_shared<BackgroundOutcome>();
  auto gate = std::make_shared<ServingGate>();
  BackgroundServer server;
  server.outcome = outcome;
  // The thread is listed for the interpreter's exit for as long as it holds
  // what it was given, whether or not this object is still there: the exit
  // stops it and waits for it to end, and then for the environments to be
  // let go: the lane threads, and a close abandoned at its timeout, drop
  // theirs after this thread has ended. Listed and given its handle with the
  // interpreter lock held, so the exit (which holds it too) sees both or
  // neither.
  auto exit_listing = std::make_shared<ExitWork>();
  auto ended_slot = std::make_shared<korvex_base::ProcessThreads::Ended>();
  exit_listing->enlist([trigger = trigger_, ended_slot, let_go = let_go_] {
    trigger.trigger(kInterpreterExitReason);
    ExitEnding ending;
    if (ended_slot->valid()) {
      ending.wait = [ended = *ended_slot, let_go](std::chrono::steady_clock::time_point deadline) {
        ended.wait_until(deadline);
        if (let_go.valid()) let_go.wait_until(deadline);
      };
    }
    return ending;
  });
  try {
    if (fail_next_thread_spawn_.exchange(false))
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    server.ended = korvex_base::ProcessThreads::start(kServerThreadName, [handoff, outcome, gate, address = address(),
                                                                         trigger = trigger_, exit_listing, hooks = std::move(hooks)]() mutable {
      // However the run ends, start() stops waiting once it has.
      struct OpenAtEnd {
        ServingGate& gate;
        ~OpenAtEnd() { gate.open(); }
      } open_at_end{*gate};
      try {
        std::unique_ptr<ServerResources> owned = std::move(*handoff);
        std::shared_ptr<korvex_base::async::Runtime> runtime = owned->runtime;
        RunOutcome result =
            run_server(std::move(*owned), address, std::move(trigger), false, [g = gate.get()] { g->open(); });
        gate->open();
        owned.reset();
        release_runtime(std::move(runtime), std::move(result.close_pending));
        outcome->error = std::move(result.error);
      } catch (...) {
        outcome->panicked = true;
      }
      hooks.reset();
      outcome->finished.store(true, std::memory_order_release);
    });
    *ended_slot = server.ended;
    exit_listing.reset();
  } catch (const std::system_error& e) {
    // Nothing will ever run the server: it is stopped, and what it holds is
    // released as for a server that never served.
    exchange_state(Stopped{});
    trigger_.trigger("drop");
    if (*handoff) {
      ReleasedGil release;
      (void)cleanup_ready_resources(std::move(**handoff));
      handoff->reset();
    }
    raise_runtime_error(fmt::format("failed to spawn server thread: {}", e.what()));
  }

  {
    // Not with the interpreter lock: the other Python threads run on, and a
    // shutdown() from one of them stops the run, which opens the gate too.
    ReleasedGil release;
    gate->wait();
  }

  std::optional<std::string> failure;
  {
    std::unique_lock lock(state_mu_);
    State old = std::exchange(state_, Stopped{});
    if (std::holds_alternative<StartingBackground>(old)) {
      state_ = RunningBackground{std::move(server)};
      return;
    }
    if (!std::holds_alternative<Stopped>(old)) {
      // Another state took over meanwhile: the thread is let go and
      // finishes its own shutdown.
      state_ = std::move(old);
      return;
    }
  }
  // Shut down (or dropped) while starting: this call waits for the thread.
  {
    ReleasedGil release;
    failure = join_background_server(std::move(server));
  }
  if (failure) raise_runtime_error(*failure);
}

bool EnvServerObject::wait(std::optional<double> timeout) {
  owner_.ensure_owned(kInheritedServer);
  std::optional<std::chrono::nanoseconds> limit;
  if (timeout) {
    const double t = *timeout;
    if (!std::isfinite(t) || t < 0.0 || t >= 18446744073709551616.0)
      raise_value_error("timeout must be a non-negative finite float or None");
    limit = korvex_base::Duration::from_secs_f64(t).to_chrono();
  }
  enum class Verdict { Stopped, TimedOut, NotStarted, Foreground, Joined, Interrupted };
  Verdict verdict = Verdict::TimedOut;
  std::optional<std::string> failure;
  std::optional<CapturedPyError> interrupted;
  {
    UntilStopped waiting([trigger = trigger_] { trigger.trigger(kInterpreterExitReason); });
    ReleasedGil release;
    const auto started = std::chrono::steady_clock::now();
    // Python's signal handlers run here as in the clients' calls, so Ctrl-C
    // ends the wait (the server goes on serving).
    auto next_signal_check = started;
    for (;;) {
      if (std::chrono::steady_clock::now() >= next_signal_check) {
        interrupted = detail::check_python_signals();
        if (interrupted) {
          verdict = Verdict::Interrupted;
          break;
        }
        next_signal_check = std::chrono::steady_clock::now() + detail::kSignalCheckPeriod;
      }
      std::optional<BackgroundServer> finished;
      {
        std::lock_guard lock(state_mu_);
        if (std::holds_alternative<Ready>(state_)) {
          verdict = Verdict::NotStarted;
          break;
        }
        if (std::holds_alternative<RunningForeground>(state_)) {
          verdict = Verdict::Foreground;
          break;
        }
        if (std::holds_alternative<Stopped>(state_)) {
          verdict = Verdict::Stopped;
          break;
        }
        if (auto* running = std::get_if<RunningBackground>(&state_)) {
          if (running->server.outcome->finished.load(std::memory_order_acquire)) {
            finished.emplace(std::move(running->server));
            state_ = Stopped{};
          }
        }
      }
      if (finished) {
        failure = join_background_server(std::move(*finished));
        verdict = Verdict::Joined;
        break;
      }
      auto pause = std::chrono::nanoseconds(std::chrono::milliseconds(10));
      if (limit) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= *limit) {
          verdict = Verdict::TimedOut;
          break;
        }
        pause = std::min(pause, *limit - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
      }
      std::this_thread::sleep_for(pause);
    }
  }
  switch (verdict) {
    case Verdict::NotStarted: raise_runtime_error("wait() called before start()");
    case Verdict::Foreground: raise_runtime_error("wait() called while serve() is already running in the foreground");
    case Verdict::TimedOut: return false;
    case Verdict::Interrupted: interrupted->raise();
    case Verdict::Stopped: return true;
    case Verdict::Joined:
      if (failure) raise_runtime_error(*failure);
      return true;
  }
  return true;
}

void EnvServerObject::shutdown() {
  owner_.ensure_owned(kInheritedServer);
  trigger_.trigger("local shutdown");
  State old = exchange_state(Stopped{});
  std::optional<std::string> failure;
  if (auto* ready = std::get_if<Ready>(&old)) {
    if (!ready->resources) return;
    std::unique_ptr<ServerResources> resources = std::move(ready->resources);
    {
      ReleasedGil release;
      failure = cleanup_ready_resources(std::move(*resources));
      resources.reset();
    }
  } else if (auto* running = std::get_if<RunningBackground>(&old)) {
    ReleasedGil release;
    failure = join_background_server(std::move(running->server));
  }
  if (failure) raise_runtime_error(*failure);
}

// ---------------------------------------------------------------------------
// Python classes

namespace {

std::vector<nb::object> lane_objects(nb::handle env) {
  std::vector<nb::object> out;
  if (PyList_Check(env.ptr())) {
    const Py_ssize_t n = capi::list_size(env.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(capi::list_item(env.ptr(), i)));
  } else {
    out.push_back(nb::borrow(env));
  }
  return out;
}

// A child a signal handler forks while serve() or wait() waits leaves the
// call with what the handler raised, into the program's frames.
constexpr ForkedChildPlace kServePlace{nullptr, "a server's serve()", "serving", "serve()"};
constexpr ForkedChildPlace kWaitPlace{nullptr, "a server's wait()", "the wait", "the wait"};

template <typename Server>
void bind_server_members(nb::class_<Server>& cls) {
  cls.def(
      "address", [](const Server& self) { return self.address(); }, nb::sig("def address(self)"),
      "Get the server address.\n\n"
      "\"tcp://{ip}:{port}\" with the port actually bound, or \"unix://{path}\"; known from\n"
      "construction on, and what a client connects to.");
  cls.def_prop_ro(
      "env_contract", [](const Server& self) { return self.env_contract(); },
      "Get the environment contract served by this endpoint (an `EnvContract`).");
  cls.def_prop_ro("spec", [](const Server& self) { return self.env_contract(); }, "Alias for env_contract.");
  cls.def(
      "serve", [](Server& self) { leaving_forked_children(kServePlace, [&] { self.serve(); }); },
      nb::sig("def serve(self)"),
      "Start serving (blocking).\n"
      "Releases the GIL while running so other Python threads can execute.\n\n"
      "Ctrl-C or SIGTERM stops the server; `serve` returns once the sessions have\n"
      "drained and the environments are closed (bounds in `ServeOptions`). The\n"
      "program's signal handlers run while it serves; one that raises stops the server\n"
      "as Ctrl-C does, and `serve` raises that exception once the server has stopped.\n"
      "Raises RuntimeError when the server was started or stopped before, or serving failed.");
  cls.def(
      "start", [](Server& self) { self.start(); }, nb::sig("def start(self)"),
      "Start serving on a background thread.\n\n"
      "Returns once the server answers clients (or has stopped without serving);\n"
      "`wait()` waits for the server to stop, `shutdown()` stops it.\n"
      "Raises RuntimeError when the server was started or stopped before.");
  cls.def(
      "wait",
      [](Server& self, std::optional<double> timeout) {
        return leaving_forked_children(kWaitPlace, [&] { return self.wait(timeout); });
      },
      nb::arg("timeout").none() = nb::none(), nb::sig("def wait(self, timeout=None)"),
      "Wait for a background server to stop.\n\n"
      "Returns True once it has stopped, False when `timeout` seconds (None: no limit)\n"
      "passed first. Ctrl-C raises KeyboardInterrupt and leaves the server serving.\n"
      "Raises RuntimeError before `start()`, while `serve()` runs, or when serving failed.");
  cls.def(
      "shutdown", [](Server& self) { self.shutdown(); }, nb::sig("def shutdown(self)"),
      "Shutdown the server.\n\n"
      "Stops serving, lets the sessions drain, removes a Unix socket file and closes the\n"
      "environments, waiting for a background server's thread; a server that never\n"
      "served just closes its environments. Raises RuntimeError when serving failed.");
}

}  // namespace

void register_env_servers(nb::module_& m) {
  const auto kServerInitSignature = nb::sig("def __init__(self, env, address=None, *, options=None, native_values=False)");
  nb::class_<PyEnvServer> lanes(
      m, "PyEnvServer",
      "Python wrapper for the Korvex EnvService server: serves Gymnasium environments\n"
      "over gRPC, one lane per environment.\n\n"
      "env: one environment, or a list of environments with equal spaces (one lane each,\n"
      "on a thread of its own). The lanes are served with autoreset disabled unless an\n"
      "environment's own metadata names another \"autoreset_mode\".\n"
      "address: \"tcp://host:port\" or \"host:port\"; \":port\" or a bare port (\"7001\"),\n"
      "both on 127.0.0.1; or \"unix://\" and a socket path. Port 0, or None (127.0.0.1),\n"
      "takes a free port: `address()` reports the address bound, port included.\n"
      "options: a `ServeOptions`, or None for the defaults.\n"
      "native_values: hand the environments `Tensor`s and lists instead of NumPy arrays.\n\n"
      "The address is bound here; then `serve()` blocks, or `start()` serves in the\n"
      "background until `shutdown()`. The server closes the environments when it stops.\n"
      "Raises ValueError for an invalid address, ConnectionError when it cannot be bound.");
  lanes.def(
      "__init__",
      [](PyEnvServer* self, nb::object env, std::optional<std::string> address, const PyServeOptions* options,
         bool native_values) {
        PyServerEnv served = build_lane_server_env(lane_objects(env), native_values);
        new (self) PyEnvServer(std::move(served), address, options);
      },
      nb::arg("env"), nb::arg("address").none() = nb::none(), nb::kw_only(),
      nb::arg("options").none() = nb::none(), nb::arg("native_values") = false, kServerInitSignature);
  bind_server_members(lanes);

  nb::class_<PyVectorEnvServer> vector(
      m, "PyVectorEnvServer",
      "Serves one Gymnasium vector environment (`SyncVectorEnv`, `AsyncVectorEnv`) over\n"
      "gRPC: each call resets or steps all its lanes at once, with the autoreset mode\n"
      "the vector environment names.\n\n"
      "Arguments, address and life cycle as for `PyEnvServer`, with `env` the vector\n"
      "environment.");
  vector.def(
      "__init__",
      [](PyVectorEnvServer* self, nb::object env, std::optional<std::string> address, const PyServeOptions* options,
         bool native_values) {
        PyServerEnv served = build_vector_server_env(std::move(env), native_values);
        new (self) PyVectorEnvServer(std::move(served), address, options);
      },
      nb::arg("env"), nb::arg("address").none() = nb::none(), nb::kw_only(),
      nb::arg("options").none() = nb::none(), nb::arg("native_values") = false, kServerInitSignature);
  bind_server_members(vector);
}


}  // namespace korvex_py
