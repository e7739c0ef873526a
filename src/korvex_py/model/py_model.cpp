#include "korvex_py/model/py_model.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "korvex/address.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/log.hpp"
#include "korvex_py/env_server/serve_options.hpp"
#include "korvex_py/model/model_runtime.hpp"
#include "korvex_py/model/predict_deadline.hpp"
#include "korvex_py/model/runtime_wait.hpp"
#include "korvex_py/model/py_predict.hpp"
#include "korvex_py/model/py_route_resolver.hpp"
#include "korvex_py/model/report_dict.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_runtime/driver/close_log.hpp"
#include "korvex_runtime/model/adapted_model_handler.hpp"
#include "korvex_runtime/model/local_run.hpp"
#include "korvex_runtime/model/worker.hpp"

namespace korvex_py {

namespace log = korvex_base::log;
namespace model = korvex_runtime::model;

namespace {

constexpr std::string_view kModelTarget = "_korvex::model";

SharedPyObject share_optional(nb::handle obj, const std::shared_ptr<void>& marker) {
  if (!obj.is_valid() || obj.is_none()) return nullptr;
  return share_py_object(nb::borrow(obj), marker);
}

nb::object optional_callable(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return nb::object();
  return nb::borrow(obj);
}

PyModel& model_of(PyObject* self) { return *nb::inst_ptr<PyModel>(self); }

// The collector's view of a model: its callables, and its type (a heap type).
int model_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // Called between allocation and construction too, when there is nothing
  // to visit yet.
  if (!nb::inst_ready(self)) return 0;
  PyModel& model = model_of(self);
  for (const nb::object* callable : {&model.predict_fn, &model.configure_fn, &model.on_episode_end, &model.on_close,
                                     &model.predict_chunk_fn, &model.predict_batch_fn,
                                     &model.predict_chunk_batch_fn}) {
    Py_VISIT(callable->ptr());
  }
  return 0;
}

// Breaks a cycle through the model; a handler already built keeps its own
// references and runs on unaffected.
int model_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyModel& model = model_of(self);
  for (nb::object* callable : {&model.predict_fn, &model.configure_fn, &model.on_episode_end, &model.on_close,
                               &model.predict_chunk_fn, &model.predict_batch_fn, &model.predict_chunk_batch_fn}) {
    nb::object dropped = std::move(*callable);
  }
  return 0;
}

PyType_Slot model_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(model_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(model_clear)},
    {0, nullptr},
};

// A fresh handler over the model's callables (interpreter lock held): its
// own routes, frame history and spec-less horizons, closed once by the run
// or the server that uses it. Its references to the callables hold `marker`,
// if any.
std::shared_ptr<model::AdaptedModelHandler> build_handler(const PyModel& self,
                                                          const std::shared_ptr<void>& marker = nullptr) {
  PyPredict::Callables callables;
  callables.native_chunk = self.native_chunk;
  // A predict_fn given as None is kept as it is: it fails when it is first
  // called. One cleared by the collector is gone the same way.
  callables.predict_fn = share_py_object(self.predict_fn.is_valid() ? self.predict_fn : nb::none(), marker);
  callables.predict_chunk_fn = share_optional(self.predict_chunk_fn, marker);
  callables.predict_batch_fn = share_optional(self.predict_batch_fn, marker);
  callables.predict_chunk_batch_fn = share_optional(self.predict_chunk_batch_fn, marker);
  callables.on_episode_end = share_optional(self.on_episode_end, marker);
  callables.on_close = share_optional(self.on_close, marker);
  callables.allow_fusion = self.allow_fusion;
  const auto& runtime = model_runtime();
  auto predict = std::make_shared<PyPredict>(std::move(callables));
  std::shared_ptr<model::RouteResolver> resolver;
  if (self.configure_fn.is_valid()) {
    resolver = std::make_shared<PyRouteResolver>(share_optional(self.configure_fn, marker), runtime->blocking_executor());
  }
  return std::make_shared<model::AdaptedModelHandler>(std::move(predict), std::move(resolver),
                                                      runtime->blocking_executor());
}

// The served model is unauthenticated (no token is ever set on this path):
// anyone who reaches a routable address can drive it. Said once the server
// listens, of the address it listens on (`bound`), never of one that failed,
// nor of one held to loopback. A model client reaches TCP alone, so no Unix
// socket is offered in its place.
void warn_if_reachable(const korvex::address::BindAddress& requested, const korvex::address::BindAddress& bound) {
  if (korvex::address::is_local_only(requested) || korvex::address::is_local_only(bound)) return;
  KVX_WARN(kModelTarget,
           "model server bound to {} takes no token: every peer that can reach this address may drive the model; "
           "bind 127.0.0.1 unless the network in front of it is trusted",
           korvex::address::shown_address(korvex::address::to_string(bound)));
}

void serve(const PyModel& self, nb::handle address_arg, const PyServeOptions* options) {
  std::string address = arg_str(address_arg, "address");
  log::SpanGuard span(log::Level::Info, kModelTarget, "korvex.model.serve",
                      log::field("address", std::string_view(address)));
  auto phase = self.profiler->start("model.serve.total");
  auto bind = korvex::address::BindAddress::parse(address);
  if (!bind) raise_endpoint_error(std::move(bind).error());
  ensure_transport_usable("a model server");
  TransportUse use;
  watch_interpreter_exit();
  // The model's calls run on a pool shared by every model of the process,
  // whose threads may have started before the program set its hooks; held
  // while it serves.
  const std::shared_ptr<void> hooks = note_thread_hooks();
  const korvex::address::BindAddress requested = *bind;

  model::ServeModelOptions serve_options(std::move(*bind));
  serve_options.serve_options(serve_options_from_arg(options));
  // The server's tasks may drop the last of the handler's references a
  // moment after the server has returned; the exit waits for that too.
  LetGoWatch callables = watch_let_go();
  auto handler = build_handler(self, callables.marker);
  callables.marker.reset();
  model::ModelWorker worker(std::move(handler), model_runtime());

  // Bound with the interpreter lock held (binding calls no Python), so that
  // the server is listed for the interpreter's exit from the moment it
  // listens: the exit stops it, and this call returns and lets go of the
  // model before the interpreter ends.
  model::Result<model::BoundModelServer> bound = [&]() -> model::Result<model::BoundModelServer> {
    try {
      return std::move(worker).bind(std::move(serve_options));
    } catch (const std::exception& e) {
      return tl::unexpected(korvex::error::Error::internal(e.what()));
    }
  }();
  if (!bound) raise_endpoint_error(std::move(bound).error());
  warn_if_reachable(requested, bound->local_addr());
  model::Result<void> result;
  {
    // A child forked while this serves has this thread's frames, and through
    // them the model, for good: it clears the model at its end.
    ClearedInForkedChildren held(nb::find(self));
    // The exit does not wait for the server's clients to leave: one may be
    // this script's own, which lets go only once the interpreter has gone.
    UntilStopped serving(
        [trigger = bound->trigger(), drain_cut = bound->drain_cut()] {
          drain_cut.cut();
          trigger.trigger(kInterpreterExitReason);
        },
        callables.let_go);
    ReleasedGil unlocked;
    try {
      result = std::move(*bound).serve();
    } catch (const std::exception& e) {
      result = tl::unexpected(korvex::error::Error::internal(e.what()));
    }
  }
  if (!result) raise_endpoint_error(std::move(result).error());
  phase.finish(0);
  self.profiler->log_summary_once();
}

// Raises the interrupt that ended a local run (interpreter lock held). The
// run's result, and with it a failure of the model's close, is dropped: the
// close's exception is logged and becomes the interrupt's context, as if the
// interrupt had come while it was being handled, so its traceback shows.
// What came as the run ended (`later`: a signal handler's raise, or the
// program's asynchronous exception, taken at the give-back) is raised last,
// with the interrupt as its context, as Python chains an exception raised
// while another is handled: neither is dropped. The log names the
// callable's own exit (`exit_reason`) where that, not a signal, ended the run.
[[noreturn]] void raise_interrupt(CapturedPyError& interrupt, std::optional<ModelCallFailure>& close_failure,
                                  std::optional<CapturedPyError> later = std::nullopt,
                                  std::string_view exit_reason = {}) {
  if (close_failure) {
    korvex_runtime::driver::warn_model_close_failed(
        korvex::error::to_string(korvex::error::Error::internal(close_failure->text)),
        exit_reason.empty() ? model::kCancelReason : exit_reason);
    nb::object raised = interrupt.exception();
    nb::object closing = close_failure->error.exception();
    if (!raised.is_none() && !closing.is_none() && !raised.is(closing)) {
      // What the interrupt already had behind it (the exception the policy
      // was handling when Ctrl-C came) stays behind the close's error.
      nb::object own = nb::steal(PyException_GetContext(raised.ptr()));
      // As Python does for an exception raised in an except block: a chain
      // that leads back to the interrupt is cut there, so no cycle forms.
      nb::object link = closing;
      bool own_in_chain = own.is(closing);
      bool at_end = false;
      for (int depth = 0; depth < 32; ++depth) {
        PyObject* context = PyException_GetContext(link.ptr());
        if (!context) {
          at_end = true;
          break;
        }
        nb::object next = nb::steal(context);
        if (next.is(raised)) {
          PyException_SetContext(link.ptr(), nullptr);
          at_end = true;
          break;
        }
        if (next.is(own)) own_in_chain = true;
        link = std::move(next);
      }
      // Nor may the interrupt's own chain lead back into the close's.
      nb::object older = own;
      for (int depth = 0; depth < 32 && !own_in_chain && older.is_valid(); ++depth) {
        if (older.is(closing) || older.is(link)) own_in_chain = true;
        older = nb::steal(PyException_GetContext(older.ptr()));
      }
      if (own.is_valid() && !own_in_chain && at_end) {
        PyException_SetContext(link.ptr(), own.release().ptr());
      }
      PyException_SetContext(raised.ptr(), closing.release().ptr());
    }
  }
  if (later) {
    nb::object last = later->exception();
    nb::object first = interrupt.exception();
    if (last.is_valid() && first.is_valid() && !last.is_none() && !first.is_none() && !last.is(first)) {
      // Where `later` already has a context of its own, the interrupt goes
      // at its chain's end, unless the chain already leads to it.
      nb::object link = last;
      bool leads_there = false;
      for (int depth = 0; depth < 32; ++depth) {
        nb::object next = nb::steal(PyException_GetContext(link.ptr()));
        if (!next.is_valid() || next.is_none()) break;
        if (next.is(first)) {
          leads_there = true;
          break;
        }
        link = std::move(next);
      }
      bool cycle = false;
      nb::object older = first;
      for (int depth = 0; depth < 32 && older.is_valid() && !older.is_none(); ++depth) {
        if (older.is(last) || older.is(link)) cycle = true;
        older = nb::steal(PyException_GetContext(older.ptr()));
      }
      if (!leads_there && !cycle) PyException_SetContext(link.ptr(), first.release().ptr());
    }
    later->raise();
  }
  interrupt.raise();
}

// Runs one cancellable local run to its end; raises on failure or when a
// signal handler raised while it ran.
nb::dict run_local_here(const PyModel& self, model::RunLocalOptions options) {
  ensure_transport_usable("a local model run");
  TransportUse use;
  watch_interpreter_exit();
  const std::shared_ptr<void> hooks = note_thread_hooks();
  auto phase = self.profiler->start("model.run_local.total");
  auto handler = build_handler(self);
  const auto& runtime = model_runtime();
  model::ModelWorker worker(std::move(handler), runtime);
  korvex_base::async::CancellationToken cancel;
  if (self.predict_timeout_for_testing) options.timeouts.predict = *self.predict_timeout_for_testing;
  PredictDeadline deadline(options.timeouts.predict,
                          std::exchange(self.interrupt_after_deadline_install_for_testing, false));

  using RunResult = model::Result<korvex_runtime::RuntimeReport>;
  PolledRun<RunResult> outcome;
  {
    ReleasedGil unlocked;
    // Past the close timeout every wait of a cancelled run has given up; the
    // rest is margin for a loaded machine.
    const auto after_interrupt = options.timeouts.close.to_chrono() + std::chrono::seconds(10);
    outcome = run_here_polling_signals<RunResult>(
        std::move(worker).run_local_cancellable_async(std::move(options), cancel), cancel,
        runtime->blocking_executor(), after_interrupt, &deadline);
  }
  // The signal goes back to the program now; a Ctrl-C that came as the run
  // ended is raised like one during it, after the run's own interrupt.
  std::optional<CapturedPyError> late_interrupt = deadline.finish();
  if (auto* interrupted = std::get_if<PolledRun<RunResult>::Interrupted>(&outcome.outcome)) {
    raise_interrupt(interrupted->error, outcome.close_failure, std::move(late_interrupt), interrupted->exit_reason);
  }
  if (late_interrupt) raise_interrupt(*late_interrupt, outcome.close_failure);
  if (auto* failed = std::get_if<PolledRun<RunResult>::Failed>(&outcome.outcome)) {
    raise_runtime_error(detail::failure_text(failed->failure));
  }
  auto& result = std::get<PolledRun<RunResult>::Completed>(outcome.outcome).result;
  if (!result) {
    PyErrorSpec raised = to_py_err(std::move(result).error());
    // A run ended by the policy's own exception names it as the cause, so
    // the policy's traceback shows. So does one whose error does not quote
    // it: a call that ran past its limit loses the race with the runtime's
    // own predict timer, whose TimeoutError then stands for the run, and
    // what the call ended with (korvex's TimeoutError raised inside the
    // policy, or whatever the policy or the program raised after it) shows
    // where the policy was; nor may any other error of a run that a call's
    // failure stopped drop it. (As the cause: a context would be written
    // over where the caller runs the run while it handles an exception.)
    auto& failure = outcome.model_failure;
    if (failure) raised.raise(failure->error.exception());
    raised.raise();
  }
  phase.finish(0);
  self.profiler->log_summary_once();
  return report_to_py(*result);
}

nb::dict run_local_blocking(const PyModel& self, model::RunLocalOptions options) {
  return run_leaving_forked_children([&] { return run_local_here(self, std::move(options)); });
}

korvex::address::ConnectAddress parse_env_address(const std::string& text) {
  auto parsed = korvex::address::ConnectAddress::parse(text);
  if (!parsed) raise_endpoint_error(std::move(parsed).error());
  return std::move(*parsed);
}

nb::dict run_local(const PyModel& self, nb::handle env_address_arg, nb::handle horizon_arg) {
  std::string env_address = arg_str(env_address_arg, "env_address");
  const std::uint32_t horizon = arg_u32(horizon_arg, "execution_horizon");
  log::SpanGuard span(log::Level::Info, kModelTarget, "korvex.model.run_local",
                      log::field("env_address", std::string_view(env_address)));
  model::RunLocalOptions options(parse_env_address(env_address));
  options.execution_horizon(horizon);
  return run_local_blocking(self, std::move(options));
}

nb::dict run_local_for_episodes(const PyModel& self, nb::handle env_address_arg, nb::handle max_episodes_arg,
                                nb::handle horizon_arg, nb::handle seeds_arg, nb::handle max_steps_arg,
                                nb::handle max_seconds_arg, nb::handle close_env_arg, nb::handle trial_base_arg) {
  std::string env_address = arg_str(env_address_arg, "env_address");
  const std::uint64_t max_episodes = arg_u64(max_episodes_arg, "max_episodes");
  const std::uint32_t horizon = arg_u32(horizon_arg, "execution_horizon");
  std::vector<std::int64_t> seeds = seeds_arg.is_none() ? std::vector<std::int64_t>{} : arg_i64_vec(seeds_arg, "seeds");
  std::optional<std::int64_t> max_steps;
  if (!max_steps_arg.is_none()) max_steps = arg_i64(max_steps_arg, "max_episode_steps");
  std::optional<double> max_seconds;
  if (!max_seconds_arg.is_none()) max_seconds = arg_f64(max_seconds_arg, "max_episode_seconds");
  const bool close_env = with_param_note("close_env", [&] { return extract_bool(close_env_arg); });
  std::optional<std::uint64_t> trial_base;
  if (!trial_base_arg.is_none()) trial_base = arg_u64(trial_base_arg, "trial_index_base");

  log::SpanGuard span(log::Level::Info, kModelTarget, "korvex.model.run_local_for_episodes",
                      log::field("env_address", std::string_view(env_address)),
                      log::field("max_episodes", max_episodes));
  model::RunLocalOptions options(parse_env_address(env_address));
  options.execution_horizon(horizon);
  options.max_episodes = max_episodes;
  options.episode_seeds(std::move(seeds));
  options.max_episode_steps = max_steps;
  options.max_episode_seconds = max_seconds;
  options.trial_index_base = trial_base;
  options.close_env = close_env;
  return run_local_blocking(self, std::move(options));
}

}  // namespace

void register_model_class(nb::module_& m) {
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  auto any = [](const char* name) { return nb::arg(name).none(); };
  nb::class_<PyModel> cls(
      m, "PyModel",
      "A model (policy) given as Python callables: run in this process against an\n"
      "environment endpoint (`run_local`, `run_local_for_episodes`) or served over gRPC\n"
      "(`serve`).\n\n"
      "predict_fn(obs, context) -> action: obs is one lane's observation (`Tensor`s;\n"
      "ints, str, dicts and tuples for such spaces), or every lane of a vector\n"
      "environment's step stacked, which takes one action per lane back. context is a\n"
      "dict {\"episode_id\": str, \"episode_seed\": int or None} of that lane (\"\" and None\n"
      "for stacked lanes).\n"
      "predict_batch_fn(obs_list, contexts) -> actions: the lanes waiting at the same\n"
      "moment in one call: a list of one-lane observations and a list of their contexts;\n"
      "returns one action per observation, in order. Which lanes share a call depends\n"
      "on timing. A served model serves each client as a route of its own and never\n"
      "puts two clients' observations in one call.\n"
      "predict_chunk_fn(obs, horizon, context) -> actions, and its batched form\n"
      "predict_chunk_batch_fn(obs_list, horizon, contexts) -> one chunk per lane: at\n"
      "least one action each, of which up to `horizon` are executed before the next\n"
      "predict; used on routes whose execution horizon is 2 or more, which needs a\n"
      "configure_fn (without one every predict yields one action).\n"
      "configure_fn(contract) -> None or dict: called once per route with its\n"
      "`EnvContract`; a dict with \"plan\" (an `AdapterPlan`) puts that adapter between\n"
      "the environment and the model, None leaves the route as it is.\n"
      "on_episode_end(episode_id): an episode has ended. on_close(): the run or server\n"
      "is done with the model.\n"
      "allow_fusion: let waiting lanes share one batched call (default True).\n"
      "native_chunk: the chunk length the chunk functions always return (checked).\n\n"
      "A local run calls them on the thread that called it; a served model on korvex's\n"
      "threads.",
      nb::type_slots(model_slots));
  cls.def(
      "__init__",
      [](PyModel* self, nb::handle predict_fn, nb::handle configure_fn, nb::handle on_episode_end,
         nb::handle on_close, nb::handle predict_chunk_fn, nb::handle predict_batch_fn,
         nb::handle predict_chunk_batch_fn, nb::handle allow_fusion, nb::handle native_chunk) {
        const bool fusion = with_param_note("allow_fusion", [&] { return extract_bool(allow_fusion); });
        std::optional<std::uint32_t> chunk;
        if (!native_chunk.is_none()) chunk = arg_u32(native_chunk, "native_chunk");
        korvex_base::init_tracing("model_worker");
        // A None predict_fn is kept as it is: it fails when it is first called.
        new (self) PyModel{nb::borrow(predict_fn),
                           optional_callable(configure_fn),
                           optional_callable(on_episode_end),
                           optional_callable(on_close),
                           optional_callable(predict_chunk_fn),
                           optional_callable(predict_batch_fn),
                           optional_callable(predict_chunk_batch_fn),
                           fusion,
                           chunk,
                           korvex_base::ProfileCollector::create("model_worker"),
                           std::nullopt};
      },
      any("predict_fn"), none("configure_fn"), none("on_episode_end"), none("on_close"), none("predict_chunk_fn"),
      none("predict_batch_fn"), none("predict_chunk_batch_fn"), nb::arg("allow_fusion").none() = true,
      none("native_chunk"),
      nb::sig("def __init__(self, predict_fn, configure_fn=None, on_episode_end=None, on_close=None, "
              "predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, allow_fusion=True, "
              "native_chunk=None)"));
  cls.def("serve", &serve, any("address"), nb::arg("options").none() = nb::none(),
          nb::sig("def serve(self, address, options=None)"),
          "Serve the model over gRPC at `address` until the server shuts down (blocking).\n\n"
          "address: \"tcp://host:port\" or \"host:port\"; \":port\" or a bare port (\"7001\"),\n"
          "both on 127.0.0.1; or \"unix://\" and a socket path, which `PyModelClient` cannot\n"
          "reach. Port 0 takes a free port, but `serve` reports no address: give it a port\n"
          "chosen beforehand, and its clients the same. options: a `ServeOptions`.\n"
          "Returns None once the server stops: its idle timeout, an allowed remote\n"
          "Shutdown, or a failure (raised as RuntimeError); Ctrl-C does not stop it (its\n"
          "KeyboardInterrupt comes once serve returns), and SIGTERM ends the process\n"
          "without on_close. To stop on either, serve on a daemon thread and wait for it\n"
          "on the main thread: at the interpreter's exit korvex stops the server and\n"
          "on_close runs. Any caller that reaches the address may drive the model. Raises\n"
          "ValueError for an invalid address.");
  cls.def("run_local", &run_local, any("env_address"), nb::arg("execution_horizon").none() = 1,
          nb::sig("def run_local(self, env_address, execution_horizon=1)"),
          "Run the model against the environment endpoint at `env_address` in this\n"
          "process, episode after episode, until the run fails or is interrupted.\n\n"
          "Ctrl-C cancels the run, calls on_close and raises KeyboardInterrupt. Should the\n"
          "run end by itself it returns the report of `run_local_for_episodes`.\n"
          "execution_horizon and errors as there.");
  cls.def("run_local_for_episodes", &run_local_for_episodes, any("env_address"), any("max_episodes"),
          nb::arg("execution_horizon").none() = 1, none("seeds"), none("max_episode_steps"),
          none("max_episode_seconds"), nb::arg("close_env").none() = false, none("trial_index_base"),
          nb::sig("def run_local_for_episodes(self, env_address, max_episodes, execution_horizon=1, seeds=None, "
                  "max_episode_steps=None, max_episode_seconds=None, close_env=False, trial_index_base=None)"),
          "Run `max_episodes` episodes of the model against the environment endpoint at\n"
          "`env_address`, in this process, and return their report.\n\n"
          "env_address: \"unix:///path\", \"tcp://host:port\" or \"host:port\".\n"
          "execution_horizon: actions executed per predict (see `predict_chunk_fn`).\n"
          "seeds: one reset seed per episode, in order (needs an environment with\n"
          "autoreset disabled, as `PyEnvServer`'s lanes are). max_episode_steps,\n"
          "max_episode_seconds: truncate longer episodes. close_env: end with a Close\n"
          "request to the endpoint, as `PyEnvClient.close()` sends. trial_index_base: the\n"
          "first trial index handed to resets (0 when None).\n\n"
          "Returns {\"episodes\": [...], \"telemetry\": [...]}. Each episode is a dict with\n"
          "\"index\", \"env_index\" (its lane), \"seed\" and \"trial\" (None when it had none),\n"
          "\"steps\", \"reward\" (the return), \"terminated\", \"truncated\", \"success\" (from\n"
          "the final info; None when it gives none), \"duration_s\", and the run's average\n"
          "\"predict_ms\" and \"step_ms\". Each telemetry entry has \"op\", \"component\",\n"
          "\"metric\", \"unit\", \"count\", \"avg\", \"p50\", \"p95\" and \"p99\".\n\n"
          "Raises ValueError for an invalid address, ConnectionError when the endpoint\n"
          "cannot be reached, TimeoutError past a deadline (a policy call's 300 s, with what\n"
          "the call ended with as its __cause__), and RuntimeError when a callable raises\n"
          "(its text names the exception, which is its __cause__) or the run fails\n"
          "otherwise. These come out as themselves instead, once on_close has run: what is\n"
          "not an Exception (KeyboardInterrupt on Ctrl-C, SystemExit), what a signal handler\n"
          "of the program raises for its signal, and the program's own asynchronous\n"
          "exception (an instance without arguments of a class that is not built in,\n"
          "raised at one of the interpreter's checks), which a bare instance of such a class\n"
          "raised by C code at a call cannot be told from.");
}

namespace detail {

void log_run_left_running(std::chrono::steady_clock::duration waited) {
  KVX_WARN(kModelTarget, "the interrupted local run has not ended {} after the interrupt; it finishes in the background",
           korvex_base::Duration::from_chrono(waited));
}

}  // namespace detail

}  // namespace korvex_py
