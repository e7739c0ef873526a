// Timeout arguments, the clients' shared runtime and the signal checks of the
// blocking wait.
#include "korvex_py/env_client/blocking_call.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "korvex/process_fork.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

std::optional<Duration> optional_timeout(std::optional<double> seconds, std::string_view name) {
  if (!seconds) return std::nullopt;
  const double v = *seconds;
  if (v == 0.0) return std::nullopt;  // 0.0 and -0.0: no deadline at all
  constexpr double kLimit = 18446744073709551616.0;  // 2^64 seconds
  if (!std::isfinite(v) || v < 0.0 || v >= kLimit) {
    raise_value_error(fmt::format("{}, must be a non-negative finite float or None", name));
  }
  double whole = std::floor(v);
  auto secs = static_cast<std::uint64_t>(whole);
  double nanos = std::nearbyint((v - whole) * 1e9);
  if (nanos >= 1e9) {
    // Rounding carried into the next second; the sum cannot pass 2^64 - 1
    // seconds since v itself is below 2^64.
    return Duration(secs, Duration::kNanosPerSec);
  }
  return Duration(secs, static_cast<std::uint32_t>(nanos));
}

std::int64_t server_deadline_ms(const std::optional<Duration>& timeout) {
  if (!timeout) return 0;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t ms = timeout->as_millis();
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

std::string timeout_seconds_text(Duration timeout) { return fmt::format("{:.3f}s", timeout.as_secs_f64()); }

korvex_base::async::Runtime& shared_runtime() {
  // Leaked on purpose: the runtime outlives every client, including clients
  // collected during interpreter shutdown.
  static std::mutex build_mu;
  static korvex_base::async::Runtime* runtime = nullptr;
  static std::uint64_t built_in_generation = 0;
  std::lock_guard lock(build_mu);
  // In a forked child the parent's runtime has none of its threads: a new
  // one is built, and the old one is left alone.
  if (runtime && built_in_generation != korvex::process_fork::fork_generation()) runtime = nullptr;
  if (!runtime) {
    try {
      korvex_base::async::Runtime::Options options;
      options.name = "korvex-client";
      options.blocking_threads = 1;
      runtime = new korvex_base::async::Runtime(std::move(options));
      built_in_generation = korvex::process_fork::fork_generation();
    } catch (const std::exception& e) {
      raise_runtime_error(fmt::format("failed to build shared korvex client runtime: {}", e.what()));
    }
  }
  return *runtime;
}

CapturedPyError::CapturedPyError(CapturedPyError&& o) noexcept
    : type_(std::exchange(o.type_, nullptr)),
      value_(std::exchange(o.value_, nullptr)),
      traceback_(std::exchange(o.traceback_, nullptr)) {}

CapturedPyError& CapturedPyError::operator=(CapturedPyError&& o) noexcept {
  if (this != &o) {
    std::swap(type_, o.type_);
    std::swap(value_, o.value_);
    std::swap(traceback_, o.traceback_);
  }
  return *this;
}

CapturedPyError::~CapturedPyError() {
  if (!type_ && !value_ && !traceback_) return;
  // Dropped unraised, which happens only with the lock held.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

CapturedPyError CapturedPyError::fetch() {
  CapturedPyError e;
  PyErr_Fetch(&e.type_, &e.value_, &e.traceback_);
  return e;
}

nb::object CapturedPyError::exception() {
  if (!type_) return nb::none();
  PyErr_NormalizeException(&type_, &value_, &traceback_);
  if (!value_) return nb::none();
  if (traceback_) PyException_SetTraceback(value_, traceback_);
  return nb::borrow(value_);
}

void CapturedPyError::restore() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

void CapturedPyError::raise() {
  if (!type_) raise_runtime_error("interrupted by a signal handler");
  restore();
  throw nb::python_error();
}

namespace detail {

std::optional<CapturedPyError> check_python_signals() {
  // Handlers no longer run once the interpreter exits; the call goes on.
  const std::uint64_t generation = korvex::process_fork::fork_generation();
  auto checked = call_python<std::optional<CapturedPyError>>([&]() -> std::optional<CapturedPyError> {
    const bool raised = PyErr_CheckSignals() != 0;
    if (korvex::process_fork::fork_generation() != generation) [[unlikely]] {
      // In a child a handler forked, what it raised leaves through the gate
      // as raised (ForkedCall), and the child's error names the handler
      // where it returned.
      note_forked_in_signal_handler();
      if (raised) throw nb::python_error();
      return std::nullopt;
    }
    if (!raised) return std::nullopt;
    return CapturedPyError::fetch();
  });
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(const std::optional<Duration>& timeout) {
  if (!timeout) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // Compare whole seconds first so the nanosecond conversion cannot overflow.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (timeout->secs() >= kMaxSecs) return std::nullopt;
  const auto span = std::chrono::nanoseconds(static_cast<std::int64_t>(timeout->as_nanos()));
  if (span >= room) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

namespace {
// The context this thread's previous call ran on, kept for its next call,
// and the process generation it was made in.
thread_local std::unique_ptr<asio::io_context> t_spare_context;
thread_local std::uint64_t t_spare_generation = 0;
}  // namespace

std::unique_ptr<asio::io_context> take_call_context() {
  // One inherited across a fork shares its parent's descriptors; never reused.
  if (t_spare_context && t_spare_generation != korvex::process_fork::fork_generation()) {
    (void)t_spare_context.release();
  }
  if (t_spare_context) {
    t_spare_context->restart();
    return std::move(t_spare_context);
  }
  return std::make_unique<asio::io_context>(1);
}

void return_call_context(std::unique_ptr<asio::io_context> io) {
  t_spare_context = std::move(io);
  t_spare_generation = korvex::process_fork::fork_generation();
}

void keep_unfinished_context(std::unique_ptr<asio::io_context> io) {
  // Leaked on purpose: a handler still registered somewhere may complete
  // into it later, and must find it alive.
  (void)io.release();
}

std::string failure_text(const std::exception_ptr& failure) {
  return failure ? korvex_base::exception_text(failure) : std::string("operation ended without a result");
}

}  // namespace detail

}  // namespace korvex_py
