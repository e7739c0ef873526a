// Conversion entry points of the test module; each runs exactly the
// conversion a server or client would run.
#include "korvex_py/testing/testing.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "korvex_py/env_client/env_client_object.hpp"
#include "korvex_py/env_client/render_frame.hpp"
#include "korvex_py/model/py_model.hpp"
#include "korvex_py/model/report_dict.hpp"
#include "korvex_py/spaces/batch_codec.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

using korvex_spaces::SpaceValue;

namespace {

// A handler a program installs at C level, behind Python's back, as a native
// library set up on first use would; it counts what reaches it.
std::atomic<long> g_counted_signals{0};
// Runs in signal context, where locking, allocating or touching Python is not allowed, so it does
// a single atomic increment. Its address also serves as the mark by which the query hooks below
// recognise this handler.
void count_signal(int) { g_counted_signals.fetch_add(1, std::memory_order_relaxed); }

// A native thread of the program that sends the process a signal at a fixed
// period, as a library's timer does, without the interpreter lock.
struct SignalSender {
  // Loop condition of the thread: set before the thread starts and cleared by the stop hook before
  // it joins.
  std::atomic<bool> running{false};
  // Counts only the kill calls that succeeded. It is zeroed at each start and keeps its value
  // after a stop.
  std::atomic<long> sent{0};
  // Being joinable is what marks a sender as present. A std::thread destroyed while joinable
  // terminates the process, so a started sender has to be stopped before the module's statics go
  // away.
  std::thread thread;
};
SignalSender g_sender;

// `neutral` takes precedence: when it is set, `native` has no effect on the result.
nb::object value_back(const SpaceValue& value, const korvex_spaces::SpaceSpec& spec, bool native, bool neutral) {
  if (neutral) return space_value_to_py_neutral(value, spec);
  return space_value_to_py_with_backend(value, spec, ValueBackend{native});
}

}  // namespace

// The hooks take plain handles and check the type themselves where they need a bound class, since
// inst_ptr would reinterpret a wrong object without complaint. Failures are raised as Python
// errors, so these checks must run while the interpreter lock is held.
void register_testing(nb::module_& t) {
  t.def("meta_value_roundtrip", [](nb::handle obj) { return meta_value_to_py(py_any_to_meta_value(obj)); });
  t.def("meta_map_roundtrip", [](nb::handle obj) { return meta_map_to_pydict(py_any_to_meta_map(obj)); });
  t.def(
      "value_roundtrip",
      [](nb::handle obj, nb::handle space, bool native_values, bool neutral, bool checked) {
        auto spec = parse_space(space);
        ValueBackend backend{native_values};
        // Both ways use the same spec and backend, so a test can compare them on one input and see
        // what the checks alone change.
        SpaceValue value = checked ? py_any_to_space_value_with_backend(obj, spec, backend)
                                   : py_any_to_space_value_unchecked(obj, spec, backend);
        return value_back(value, spec, native_values, neutral);
      },
      nb::arg("obj"), nb::arg("space"), nb::arg("native_values") = false, nb::arg("neutral") = false,
      nb::arg("checked") = true);
  t.def(
      "value_back_twice",
      [](nb::handle obj, nb::handle space) {
        auto spec = parse_space(space);
        SpaceValue value = py_any_to_space_value_with_backend(obj, spec, ValueBackend{true});
        // Both results come from the one decoded value, so a test can see whether the first
        // conversion affects the second and whether the two share memory.
        return nb::make_tuple(value_back(value, spec, true, false), value_back(value, spec, true, false));
      },
      nb::arg("obj"), nb::arg("space"));
  t.def(
      "batched_split",
      [](nb::handle obj, nb::handle space, std::size_t n, bool native_values) {
        auto spec = parse_space(space);
        auto lanes = py_any_to_batched_space_values_with_backend(obj, spec, n, ValueBackend{native_values});
        nb::list out;
        // The lanes come out in neutral form whatever `native_values` is; that flag steers only
        // how the batch is decoded.
        for (const auto& lane : lanes) out.append(space_value_to_py_neutral(lane, spec));
        return out;
      },
      nb::arg("obj"), nb::arg("space"), nb::arg("n"), nb::arg("native_values") = false);
  t.def(
      "batched_roundtrip",
      [](nb::handle obj, nb::handle space, std::size_t n, bool native_values, bool neutral) {
        auto spec = parse_space(space);
        auto lanes = py_any_to_batched_space_values_with_backend(obj, spec, n, ValueBackend{native_values});
        // With `neutral` set, `native_values` has already played its part in the decoding above
        // and does not affect the way back.
        if (neutral) return batched_space_values_to_py(lanes, spec, batched_leaf_neutral);
        return batched_space_values_to_py_with_backend(lanes, spec, ValueBackend{native_values});
      },
      nb::arg("obj"), nb::arg("space"), nb::arg("n"), nb::arg("native_values") = false, nb::arg("neutral") = false);
  t.def(
      "space_value_size",
      [](nb::handle obj, nb::handle space) {
        auto spec = parse_space(space);
        return korvex_spaces::space_value_size(py_any_to_space_value_with_backend(obj, spec, ValueBackend{true}));
      },
      nb::arg("obj"), nb::arg("space"));
  t.def(
      "tensor_view",
      [](nb::handle tensor, nb::handle shape, nb::handle strides, std::uint64_t byte_offset) {
        const korvex_spaces::Tensor* base = as_tensor(tensor);
        if (!base) raise_not_instance(tensor, "Tensor");
        // Only the storage and dtype come from the base tensor; shape, strides and offset are the
        // caller's. The result is therefore a view of the same memory, and a layout that
        // from_storage refuses becomes a ValueError.
        auto view = korvex_spaces::Tensor::from_storage(base->storage(), base->dtype(), extract_i64_vec(shape),
                                                        extract_i64_vec(strides), byte_offset);
        if (!view) raise_value_error(korvex_spaces::to_string(view.error()));
        return wrap_tensor(std::move(*view));
      },
      nb::arg("tensor"), nb::arg("shape"), nb::arg("strides"), nb::arg("byte_offset") = 0);
  t.def(
      "stack_unstacked",
      [](nb::handle tensor, nb::handle space) {
        const korvex_spaces::Tensor* base = as_tensor(tensor);
        if (!base) raise_not_instance(tensor, "Tensor");
        auto spec = parse_space(space);
        auto pieces = base->unstack();
        if (!pieces) raise_value_error(korvex_spaces::to_string(pieces.error()));
        std::vector<SpaceValue> lanes;
        // Each piece is moved into its own lane, which leaves `pieces` spent. The lanes are then
        // batched again, so the hook shows how stacking treats tensors that were cut from one
        // tensor.
        for (auto& piece : *pieces) lanes.push_back(SpaceValue::tensor(std::move(piece)));
        return batched_space_values_to_py(lanes, spec, batched_leaf_neutral);
      },
      nb::arg("tensor"), nb::arg("space"));
  t.def("shares_storage", [](nb::handle a, nb::handle b) {
    const korvex_spaces::Tensor* x = as_tensor(a);
    const korvex_spaces::Tensor* y = as_tensor(b);
    // Both pointers are checked before either is used, and the error names the argument that
    // failed, the first one if both are wrong.
    if (!x) raise_not_instance(a, "Tensor");
    if (!y) raise_not_instance(b, "Tensor");
    return x->storage().shares_buffer_with(y->storage());
  });
  t.def("decode_png_frame", [](nb::bytes data) {
    // The span borrows the bytes object's buffer without copying; `data` keeps it alive for the
    // length of the call.
    return decode_render_frame(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
  });
  // A local run's report dict from its parts: episodes as (seed, trial, index,
  // steps, reward, duration_ms, env_index, terminated, truncated, success),
  // telemetry as (op, component, metric, unit code, count, avg, p50, p95, p99).
  using EpisodeRow = std::tuple<std::optional<std::int64_t>, std::optional<std::uint64_t>, std::int64_t,
                                std::int64_t, double, std::uint64_t, std::int32_t, bool, bool, std::optional<bool>>;
  using StatRow = std::tuple<std::string, std::string, std::string, std::uint8_t, std::uint64_t, double, double,
                             double, double>;
  t.def("model_report_dict", [](const std::vector<EpisodeRow>& episodes, const std::vector<StatRow>& telemetry) {
    korvex_runtime::RuntimeReport report;
    for (const auto& [seed, trial, index, steps, reward, duration_ms, env_index, terminated, truncated, success] :
         episodes) {
      // Fields are filled by position, so the row type, this binding and the report's struct must
      // keep one order. Neighbours of the same type, such as index and steps, could be swapped
      // without a compile error.
      report.episodes.push_back({seed, trial, index, steps, reward, duration_ms, env_index, terminated, truncated,
                                 success});
    }
    for (const auto& [op, component, metric, unit, count, avg, p50, p95, p99] : telemetry) {
      // Checked before the cast, because static_cast would turn any number into a Unit. The code
      // is unsigned, so the upper bound is enough: 2 passes and 3 raises a ValueError.
      if (unit > 2) raise_value_error("unit code must be 0, 1 or 2");
      report.telemetry.push_back({op, component, metric, static_cast<korvex_runtime::telemetry::Unit>(unit), count,
                                  avg, p50, p95, p99});
    }
    return report_to_py(report);
  });
  t.def("env_client_pending_replies", [](nb::handle client) -> std::size_t {
    // The two client classes are unrelated to nanobind's type check here, so each is tested by
    // itself and then handled through the common base pointer.
    const EnvClientObject* object = nullptr;
    if (nb::isinstance<PyEnvClient>(client)) {
      object = nb::inst_ptr<PyEnvClient>(client);
    } else if (nb::isinstance<PyVectorEnvClient>(client)) {
      object = nb::inst_ptr<PyVectorEnvClient>(client);
    } else {
      raise_not_instance(client, "PyEnvClient");
    }
    // The member is a callable that may be empty, so it is tested before the call and an unset one
    // becomes a RuntimeError. It receives the client object as its argument.
    if (!object->pending_replies) raise_runtime_error("client is not connected");
    return object->pending_replies(*object);
  });
  // A local run's predict time limit is 300 s; a test shortens it for one model.
  t.def(
      "set_local_predict_timeout",
      [](nb::handle model, double seconds) {
        if (!nb::isinstance<PyModel>(model)) raise_not_instance(model, "PyModel");
        nb::inst_ptr<PyModel>(model)->predict_timeout_for_testing = korvex_base::Duration::from_secs_f64(seconds);
      },
      nb::arg("model"), nb::arg("seconds"));
  // Shares `obj` with a native thread of the module, watched for the exit as
  // a server's environment is, and drops it there after `seconds`, touching
  // no Python before then: a lane thread that ends a moment after its server.
  t.def(
      "let_go_later",
      [](nb::object obj, double seconds) {
        // The exit watch is set up before the object is shared, so it is in place by the time
        // another thread holds a reference.
        watch_interpreter_exit();
        LetGoWatch watch = watch_let_go();
        SharedPyObject shared = share_py_object(std::move(obj), std::move(watch.marker));
        // The reference is moved into the thread, so this call keeps none and returns at once. The
        // lambda is mutable because reset() changes its captured copy. The thread is detached, so
        // nobody waits for it.
        std::thread([shared = std::move(shared), seconds]() mutable {
          std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          shared.reset();
        }).detach();
      },
      nb::arg("obj"), nb::arg("seconds"));
  t.def("install_counting_signal_handler", [](int number) {
    // Zeroed flags select the plain one-argument handler form and leave out SA_RESTART, so a
    // blocking system call that this signal interrupts may return EINTR.
    struct sigaction action {};
    action.sa_handler = &count_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(number, &action, nullptr) != 0) raise_runtime_error("sigaction failed");
  });
  t.def("counting_signal_handler_installed", [](int number) {
    struct sigaction action {};
    // A null new action makes sigaction a pure query, so the installed handler is left as it is.
    if (sigaction(number, nullptr, &action) != 0) raise_runtime_error("sigaction failed");
    // The flag is tested first because sa_handler and sa_sigaction may share storage; with
    // SA_SIGINFO set, sa_handler is not the member to read.
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &count_signal;
  });
  // The total covers every signal number the handler was installed for and is not reset, so a test
  // should compare readings taken before and after.
  t.def("counted_signals", [] { return g_counted_signals.load(std::memory_order_relaxed); });
  t.def(
      "start_native_signal_sender",
      [](int number, double period_seconds) {
        // Assigning to a std::thread that is still joinable would terminate the process, so a
        // second start is refused until the stop hook has joined the first.
        if (g_sender.thread.joinable()) raise_runtime_error("a sender is running");
        // Both fields are set before the thread exists. If `running` were set afterwards, the loop
        // could read false and end without sending anything.
        g_sender.running.store(true);
        g_sender.sent.store(0);
        const auto period = std::chrono::duration<double>(period_seconds);
        g_sender.thread = std::thread([number, period] {
          while (g_sender.running.load(std::memory_order_relaxed)) {
            // The signal goes to the process as a whole, so the kernel may deliver it on any
            // thread that does not block it. A refused number makes kill fail and is not counted,
            // but the loop goes on.
            if (kill(getpid(), number) == 0) g_sender.sent.fetch_add(1, std::memory_order_relaxed);
            // The flag is read again only after this sleep, so stopping can take up to about one
            // period: with 0.5, up to half a second.
            std::this_thread::sleep_for(period);
          }
        });
      },
      nb::arg("number"), nb::arg("period_seconds"));
  // Stops the sender; how many signals it sent.
  t.def("stop_native_signal_sender", [] {
    g_sender.running.store(false);
    if (g_sender.thread.joinable()) {
      // The lock is let go for the join, so other Python threads keep running while the sender
      // sleeps out its period.
      nb::gil_scoped_release unlocked;
      g_sender.thread.join();
    }
    // Read after the join, so the count is final. With no sender running this returns the last
    // run's count, or 0 if none was ever started.
    return g_sender.sent.load();
  });
  // A policy in native code: waits `seconds` with the interpreter lock let
  // go and returns 0 without running any Python code.
  t.def("native_waiting_policy", [](double seconds) {
    // `seconds` is captured by value because the returned function outlives this call. It accepts
    // two arguments and looks at neither.
    return nb::cpp_function([seconds](nb::handle, nb::handle) {
      {
        // The inner block ends before the return, so the lock is held again when the result is
        // converted to a Python int.
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }
      return 0;
    });
  });
  t.def("interrupt_after_deadline_install", [](nb::handle model) {
    if (!nb::isinstance<PyModel>(model)) raise_not_instance(model, "PyModel");
    // This only sets a flag on the model; the call itself interrupts nothing.
    nb::inst_ptr<PyModel>(model)->interrupt_after_deadline_install_for_testing = true;
  });
  // What a native library does behind Python's signal module: "ignore" or
  // "default" set with sigaction, which Python's table does not see.
  auto native_disposition = [](const std::string& how) {
    // Built without being installed, so the two hooks below can share it and choose when to apply
    // it. An unknown `how` raises a Python error, so the caller must hold the interpreter lock.
    struct sigaction action {};
    if (how == "ignore") {
      action.sa_handler = SIG_IGN;
    } else if (how == "default") {
      action.sa_handler = SIG_DFL;
    } else {
      raise_value_error("how is \"ignore\" or \"default\"");
    }
    sigemptyset(&action.sa_mask);
    return action;
  };
  t.def("set_native_signal_disposition", [native_disposition](int number, const std::string& how) {
    const struct sigaction action = native_disposition(how);
    if (sigaction(number, &action, nullptr) != 0) raise_runtime_error("sigaction failed");
  });
  // The same from a native thread of its own after `seconds`, as a library's
  // thread does it: without the interpreter lock.
  t.def("set_native_signal_disposition_later", [native_disposition](int number, const std::string& how,
                                                                    double seconds) {
    // Built on the calling thread, where a bad `how` can still be raised to the caller. The native
    // thread gets a finished copy and has no need of Python.
    const struct sigaction action = native_disposition(how);
    std::thread([number, action, seconds] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      // The result is ignored: the hook has long returned and there is no caller left to raise to.
      // A test can check the outcome with native_signal_disposition.
      sigaction(number, &action, nullptr);
    }).detach();
  });
  // The process's action for the signal: "default", "ignore", "counting"
  // (install_counting_signal_handler's) or "other" (Python's, say).
  t.def("native_signal_disposition", [](int number) -> std::string {
    struct sigaction action {};
    if (sigaction(number, nullptr, &action) != 0) raise_runtime_error("sigaction failed");
    // Must come before the comparisons below, since sa_handler is meaningful only without this
    // flag.
    if (action.sa_flags & SA_SIGINFO) return "other";
    if (action.sa_handler == SIG_DFL) return "default";
    if (action.sa_handler == SIG_IGN) return "ignore";
    return action.sa_handler == &count_signal ? "counting" : "other";
  });
  t.def(
      "raise_endpoint_error",
      [](const std::string& kind, const std::string& text, const std::string& code, std::uint64_t secs,
         std::uint32_t nanos) {
        using korvex::error::Error;
        // Each raise leaves the function by an exception, so a line below is reached only if no
        // earlier kind matched.
        if (kind == "address") raise_endpoint_error(Error::address(text));
        if (kind == "connection") raise_endpoint_error(Error::connection(text));
        // The one kind that ignores `text`: it is built from the two numbers, so secs 1 and nanos
        // 500000000 give a timeout of 1.5 s.
        if (kind == "timeout") raise_endpoint_error(Error::timeout(korvex_base::Duration(secs, nanos)));
        if (kind == "model") raise_endpoint_error(Error::model({text, true}));
        if (kind == "server") raise_endpoint_error(Error::server(text));
        if (kind == "internal") raise_endpoint_error(Error::internal(text));
        // Any other `kind` ends up here, where only `code` decides: it is compared with the
        // display name of each error code from 0 up to Closed. This relies on the codes being
        // contiguous with Closed as the last; one added after it would not be found.
        for (int i = 0; i <= static_cast<int>(korvex::error::ErrorCode::Closed); ++i) {
          auto c = static_cast<korvex::error::ErrorCode>(i);
          if (korvex::error::display_name(c) == code)
            raise_endpoint_error(Error::environment({c, text, true}));
        }
        raise_value_error("unknown endpoint error kind or code");
      },
      nb::arg("kind"), nb::arg("text") = "", nb::arg("code") = "", nb::arg("secs") = 0, nb::arg("nanos") = 0);
  t.def(
      "make_env_contract",
      [](const std::string& id, nb::handle observation_space, nb::handle action_space, nb::handle metadata,
         const std::string& render_mode, std::uint32_t num_envs) {
        korvex_spaces::EnvContract c;
        c.id = id;
        // None leaves the field as the contract's default, so a test can build a contract that
        // lacks a space or metadata. The same holds for the next two.
        if (!observation_space.is_none()) c.observation_space = parse_space(observation_space);
        if (!action_space.is_none()) c.action_space = parse_space(action_space);
        if (!metadata.is_none()) c.metadata = py_any_to_meta_map(metadata);
        c.render_mode = render_mode;
        c.num_envs = num_envs;
        return env_contract_to_py(std::move(c));
      },
      nb::arg("id"), nb::arg("observation_space") = nb::none(), nb::arg("action_space") = nb::none(),
      nb::arg("metadata") = nb::none(), nb::arg("render_mode") = "", nb::arg("num_envs") = 1);
}

}  // namespace korvex_py
