// The ServeOptions class.
#include "korvex_py/env_server/serve_options.hpp"

#include <nanobind/stl/optional.h>

#include <cmath>

#include <fmt/format.h>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// Validates timeouts given in seconds, stores them as durations in the serving record, and exposes
// that record to Python as a class with read-only properties. The constructor runs each timeout
// through the same check, and the properties convert the stored durations back to seconds. An
// unset timeout stays None throughout; the defaults are applied later by the server that uses the
// record.
std::optional<korvex_base::Duration> optional_duration(std::string_view name, std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  const double v = *seconds;
  // NaN has to be tested first: every ordered comparison with it is false, so it would slip
  // through both range checks below.
  if (std::isnan(v)) raise_value_error(fmt::format("{} must be a finite number of seconds, got NaN", name));
  // Negative infinity also ends here and is reported as not positive, while positive infinity is
  // reported as too large.
  if (v <= 0.0) raise_value_error(fmt::format("{} must be positive", name));
  // 2^64 seconds is the first value a duration cannot hold.
  if (std::isinf(v) || v >= 18446744073709551616.0)
    raise_value_error(fmt::format("{} is too large for a duration", name));
  // By now the value is above 0 and below 2^64, the range the conversion relies on.
  return korvex_base::Duration::from_secs_f64(v);
}

// Returns by value, so the server's record does not depend on the lifetime of the Python object.
EndpointServeOptions serve_options_from_arg(const PyServeOptions* options) {
  return options ? *options : EndpointServeOptions{};
}

namespace {

// The reverse of optional_duration for the getters. A value finer than a nanosecond reads back
// rounded.
std::optional<double> as_seconds(const std::optional<korvex_base::Duration>& d) {
  if (!d) return std::nullopt;
  return d->as_secs_f64();
}

}  // namespace

void register_serve_options(nb::module_& m) {
  nb::class_<PyServeOptions> cls(
      m, "ServeOptions",
      "Serving limits for `PyEnvServer`, `PyVectorEnvServer` and `PyModel.serve` (their\n"
      "`options` argument). Immutable; every argument is keyword-only.\n\n"
      "allow_remote_shutdown: honour a client's Shutdown call (an environment server also\n"
      "honours it when KORVEX_ALLOW_REMOTE_SHUTDOWN allows it).\n"
      "idle_timeout_seconds: stop the server after this long with nothing to do; None:\n"
      "never.\n"
      "drain_timeout_seconds: how long a stopping server lets its sessions finish; None:\n"
      "5 s for an environment server, no limit for a model server.\n"
      "close_timeout_seconds: how long the environment's close (a model's `on_close`) may\n"
      "take once the server stopped; None: 5 s for an environment server, no limit for a\n"
      "model server.\n\n"
      "Raises ValueError for a timeout that is not a positive, finite number of seconds.");
  cls.def(
      "__init__",
      [](PyServeOptions* self, bool allow_remote_shutdown, std::optional<double> idle_timeout_seconds,
         std::optional<double> drain_timeout_seconds, std::optional<double> close_timeout_seconds) {
        // Filled and checked before self is touched. The first bad timeout raises in the order
        // idle, drain, close, with the argument's name in the message.
        EndpointServeOptions options;
        options.idle_timeout = optional_duration("idle_timeout_seconds", idle_timeout_seconds);
        options.drain_timeout = optional_duration("drain_timeout_seconds", drain_timeout_seconds);
        options.close_timeout = optional_duration("close_timeout_seconds", close_timeout_seconds);
        options.allow_remote_shutdown = allow_remote_shutdown;
        // nanobind passes self as raw storage, so the record is constructed in place rather than
        // assigned.
        new (self) PyServeOptions(std::move(options));
      },
      nb::kw_only(), nb::arg("allow_remote_shutdown") = false, nb::arg("idle_timeout_seconds").none() = nb::none(),
      nb::arg("drain_timeout_seconds").none() = nb::none(), nb::arg("close_timeout_seconds").none() = nb::none(),
      nb::sig("def __init__(self, *, allow_remote_shutdown=False, idle_timeout_seconds=None, "
              "drain_timeout_seconds=None, close_timeout_seconds=None)"));
  cls.def_prop_ro(
      "allow_remote_shutdown", [](const PyServeOptions& self) { return self.allow_remote_shutdown; },
      "Whether a client's Shutdown call is honoured.");
  cls.def_prop_ro(
      "idle_timeout_seconds", [](const PyServeOptions& self) { return as_seconds(self.idle_timeout); },
      "The idle timeout in seconds, or None.");
  // None means the caller set no limit, not that none applies: run_server then drains for 5
  // seconds.
  cls.def_prop_ro(
      "drain_timeout_seconds", [](const PyServeOptions& self) { return as_seconds(self.drain_timeout); },
      "The drain timeout in seconds, or None.");
  cls.def_prop_ro(
      "close_timeout_seconds", [](const PyServeOptions& self) { return as_seconds(self.close_timeout); },
      "The close timeout in seconds, or None.");
}

}  // namespace korvex_py
