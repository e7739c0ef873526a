// The Python environment wrapper: construction from a Gymnasium object, the
// shared call machinery and the reset-options probe.
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_py/support/c_api.hpp"

#include <limits>
#include <system_error>

#include "korvex_py/env_server/env_calls.hpp"
#include "korvex_py/env_server/env_readers.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/python_gate.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace log = korvex_base::log;

namespace {

// Holds the last id handed out, so it starts at 0 and next_blocking_task_id() returns the value
// after it.
std::atomic<std::uint64_t> g_blocking_task_ids{0};
// This flag and the next are process-wide. Code that logs calls exchange(true), which returns the
// old value, so one caller sees false and logs even when several threads arrive together.
std::atomic<bool> g_reset_options_warned{false};
std::atomic<bool> g_shared_autoreset_noted{false};

}  // namespace

void PyEnvironment::stand_in_for(std::shared_ptr<korvex_base::async::IdlePoller> events) {
  stand_in_.reset();
  try {
    stand_in_.emplace(korvex_base::async::StandIn::start(std::move(events), "korvex-env-si"));
  } catch (const std::system_error&) {
    // Every call then runs on the blocking pool.
  }
}

namespace detail {

// fetch_add returns the value before the addition, hence the + 1: the first call yields 1, the
// second 2. Relaxed ordering is enough because callers need distinct numbers and no other data is
// published through the counter.
std::uint64_t next_blocking_task_id() { return g_blocking_task_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

// Tells close() which failure flag to set. The first three types are what Python raises when the
// other end of a pipe or connection has gone; matches() accepts their subclasses too.
bool workers_ended_error(nb::python_error& e) {
  return e.matches(PyExc_BrokenPipeError) || e.matches(PyExc_ConnectionResetError) || e.matches(PyExc_EOFError) ||
         e.matches(PyExc_KeyboardInterrupt);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction

namespace {

nb::object get_attr(nb::handle obj, const char* name) { return check(PyObject_GetAttrString(obj.ptr(), name)); }

// Each step has its own fallback: no spec, a spec of None (as Gymnasium leaves it on an
// environment not built through its registry), no id, or an id that is not a str all give the
// placeholder name.
std::string env_id(nb::handle env) {
  constexpr const char* kUnknown = "UnknownEnv-v1";
  if (!has_attr(env, "spec")) return kUnknown;
  nb::object spec = get_attr(env, "spec");
  if (spec.is_none() || !has_attr(spec, "id")) return kUnknown;
  nb::object id = get_attr(spec, "id");
  if (!PyUnicode_Check(id.ptr())) return kUnknown;
  return extract_str(id);
}

}  // namespace

PyEnvironment::PyEnvironment(korvex_spaces::EnvContract contract, std::shared_ptr<const PyEnvCallState> call_state,
                             std::uint64_t num_envs, bool is_vector)
    : contract_(std::move(contract)), call_state_(std::move(call_state)), num_envs_(num_envs), is_vector_(is_vector) {}

// Covers an environment dropped without a successful close(), which logs the summary itself when
// it succeeds.
PyEnvironment::~PyEnvironment() {
  if (call_state_ && call_state_->profiler) call_state_->profiler->log_summary_once();
}

// Reads all it needs from the Python object before handing it over to the shared call state, so a
// failure on the way leaves no wrapper behind. It touches Python attributes throughout and needs
// the interpreter lock.
std::unique_ptr<PyEnvironment> PyEnvironment::create(nb::object env, bool native_values,
                                                     std::shared_ptr<void> marker) {
  auto profiler = korvex_base::ProfileCollector::create("env_server");
  // Checked up front so that a missing method fails construction instead of the first call that
  // needs it.
  for (const char* method : {"reset", "step", "close"}) {
    if (!has_attr(env, method)) raise_type_error(fmt::format("env must have a '{}' method", method));
  }
  // Having the attribute counts, not its value: an object with num_envs = 1 is still treated as
  // vectorised, while one without it gets a count of 1.
  const bool has_num_envs = has_attr(env, "num_envs");
  const std::uint64_t num_envs = has_num_envs ? extract_u64(get_attr(env, "num_envs")) : 1;

  // A vectorised object serves its per-lane spaces when it has them.
  const bool is_vector =
      has_attr(env, "single_observation_space") || has_attr(env, "single_action_space") || has_num_envs;
  const char* observation_attr = "observation_space";
  const char* action_attr = "action_space";
  if (is_vector) {
    // The two spaces are chosen independently. An object with single_observation_space but no
    // single_action_space serves the former next to its plain action_space.
    if (has_attr(env, "single_observation_space")) observation_attr = "single_observation_space";
    if (has_attr(env, "single_action_space")) action_attr = "single_action_space";
  }
  nb::object observation_obj = get_attr(env, observation_attr);
  nb::object action_obj = get_attr(env, action_attr);
  korvex_spaces::SpaceSpec observation_space = parse_space(observation_obj);
  korvex_spaces::SpaceSpec action_space = parse_space(action_obj);

  korvex_spaces::EnvContract contract;
  contract.id = env_id(env);
  contract.metadata = extract_optional_meta_attr(env);
  contract.render_mode = extract_render_mode(env);
  if (is_vector) {
    const VectorEnvAutoreset autoreset = derive_vector_env_autoreset_mode(env);
    contract.autoreset_mode = autoreset.mode;
    // The metadata's entry may be another vector environment's (see the
    // reader); served, it names the mode served.
    if (autoreset.from_attribute && contract.metadata && contract.metadata->contains("autoreset_mode")) {
      (*contract.metadata)["autoreset_mode"] =
          korvex_spaces::MetaValue::text(std::string(autoreset_mode_text(autoreset.mode)));
    }
  } else {
    const SingleEnvAutoreset autoreset = derive_single_env_autoreset_mode(env);
    contract.autoreset_mode = autoreset.mode;
    if (autoreset.shared_entry_skipped) {
      // Served, the entry would contradict the mode the contract carries, and
      // the contract would depend on what else the process made.
      if (contract.metadata) contract.metadata->erase("autoreset_mode");
      if (!g_shared_autoreset_noted.exchange(true)) {
        KVX_INFO(kPyEnvironmentTarget,
                 "metadata[\"autoreset_mode\"] of a single environment is in the dict its class shares with every "
                 "instance (a Gymnasium vector environment made in this process writes its own mode there), so it is "
                 "not read: the lanes are served with DISABLED autoreset and reset by their callers. To serve another "
                 "mode, give the environment a metadata dict of its own");
      }
    }
  }
  // Copied here, because the originals are moved into the call state further down.
  contract.observation_space = observation_space;
  contract.action_space = action_space;
  // Clamped rather than cast, since a plain cast would wrap: 4294967296 would become 0, but is
  // stored as 4294967295. The call state and the wrapper keep the full 64-bit count.
  contract.num_envs = num_envs > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                           : static_cast<std::uint32_t>(num_envs);

  // Filled in while mutable, then held by the wrapper as a pointer to const. Call bodies copy the
  // pointer, which keeps the state alive for as long as a call uses it.
  auto state = std::make_shared<PyEnvCallState>();
  state->observation_space = std::move(observation_space);
  state->action_space = std::move(action_space);
  state->profiler = std::move(profiler);
  state->backend = ValueBackend{native_values};
  state->num_envs = num_envs;
  // Must stay after every read of env above, as the move empties the local handle.
  state->env = share_py_object(std::move(env), std::move(marker));
  return std::unique_ptr<PyEnvironment>(new PyEnvironment(std::move(contract), std::move(state), num_envs, is_vector));
}

log::Span PyEnvironment::operation_span(const char* name) const {
  return log::Span(log::Level::Info, kPyEnvironmentTarget, name, log::field("num_envs", num_envs_));
}

asio::awaitable<tl::expected<korvex_spaces::render::RenderResult, korvex_spaces::EnvRuntimeError>>
PyEnvironment::render(std::optional<std::size_t> lane) {
  const log::Span span = operation_span("korvex.server.render");
  // Started before the call is spawned, so the total includes any wait for a thread as well as the
  // render itself.
  korvex_base::PhaseGuard total = profiler()->start("server.render.total");
  // Captures copies and not this, so the body does not depend on the wrapper while it runs
  // elsewhere.
  auto body = [state = call_state_, mode = contract_.render_mode, lane] { return render_call(*state, mode, lane); };
  auto pending = spawn_py<RenderCallOutput>("render", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  // Reached on success alone; after a failed render the phases of the previous one remain.
  last_phases_ = call->phases;
  // The size has to be read before the frame is moved out below. A render without a frame counts
  // as 0.
  total.finish(call->frame ? call->frame->size() : 0);
  korvex_spaces::render::RenderResult out;
  out.frame = std::move(call->frame);
  co_return out;
}

// An empty may_start means the close goes ahead. Otherwise it is asked inside the body, right
// before close_call(), so a caller can still withdraw a close that is waiting to run.
asio::awaitable<tl::expected<void, korvex_spaces::EnvRuntimeError>> PyEnvironment::close(
    std::function<bool()> may_start) {
  const log::Span span = operation_span("korvex.server.close");
  korvex_base::PhaseGuard total = profiler()->start("server.close.total");
  auto body = [state = call_state_, failures = close_failures_, may_start = std::move(may_start)] {
    if (may_start && !may_start()) return false;
    try {
      close_call(*state);
    } catch (nb::python_error& e) {
      // The flag is stored before the rethrow, so it is already set when the caller receives the
      // error. The flags are shared, so they can be read apart from this call's result.
      if (failures) (detail::workers_ended_error(e) ? failures->workers_ended : failures->other).store(true);
      throw;
    } catch (...) {
      if (failures) failures->other.store(true);
      throw;
    }
    return true;
  };
  auto pending = spawn_py<bool>("close", span, std::move(body));
  auto call = co_await std::move(pending);
  if (!call) co_return tl::unexpected(std::move(call.error()));
  // Two levels of result: the outer one reports a call that failed, the inner bool is false when
  // may_start refused and the environment was left unclosed.
  if (!*call) co_return tl::unexpected(korvex_spaces::EnvRuntimeError::runtime("close abandoned before it started"));
  total.finish(0);
  profiler()->log_summary_once();
  co_return tl::expected<void, korvex_spaces::EnvRuntimeError>{};
}

// ---------------------------------------------------------------------------
// Reset options

void set_reset_options(nb::handle env, nb::dict& kwargs, const korvex_spaces::MetaMap& options) {
  // Options are passed when reset() has a parameter named "options" or takes arbitrary keywords.
  // reset(self, *, seed=None) has neither and is reset without them; reset(self, **kwargs) gets
  // them.
  bool pass = true;
  try {
    nb::object inspect = import_module("inspect");
    nb::object var_keyword = get_attr(get_attr(inspect, "Parameter"), "VAR_KEYWORD");
    nb::object reset = get_attr(env, "reset");
    nb::object signature = check(capi::call_one(get_attr(inspect, "signature").ptr(), reset.ptr()));
    nb::object parameters = get_attr(signature, "parameters");
    // Containment on the parameters mapping tests its keys, the parameter names. The result is 1,
    // 0, or -1 with a Python error set.
    const int has_options = PySequence_Contains(parameters.ptr(), nb::str("options").ptr());
    if (has_options < 0) throw nb::python_error();
    if (!has_options) {
      // Assumed false until the scan finds a catch-all keyword parameter. An error during the scan
      // ends in the handler below, which has to set it back to true.
      pass = false;
      nb::object values = call_method0(parameters, "values");
      nb::object iter = check(PyObject_GetIter(values.ptr()));
      // PyIter_Next returns null both at the end and on an error, which is why PyErr_Occurred() is
      // checked after the loop. Each item is a new reference, taken over by steal.
      while (PyObject* next = PyIter_Next(iter.ptr())) {
        nb::object parameter = nb::steal(next);
        const int is_var_keyword =
            PyObject_RichCompareBool(get_attr(parameter, "kind").ptr(), var_keyword.ptr(), Py_EQ);
        if (is_var_keyword < 0) throw nb::python_error();
        if (is_var_keyword) {
          pass = true;
          break;
        }
      }
      if (PyErr_Occurred()) throw nb::python_error();
    }
  } catch (nb::python_error&) {
    // A reset() that cannot be inspected gets the options.
    pass = true;
  }
  if (!pass) {
    // Warns once per process, not per environment; later resets drop the options silently.
    if (!g_reset_options_warned.exchange(true)) {
      KVX_WARN(kPyEnvironmentTarget,
               "reset options were requested but this environment's reset() takes no options parameter; resetting "
               "without them");
    }
    return;
  }
  // Replaces an "options" entry already in kwargs.
  kwargs["options"] = meta_map_to_pydict(options);
}

}  // namespace korvex_py
