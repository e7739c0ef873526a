// The report a local run of a Python model returns: the finished episodes and
// the run's telemetry series as a dict, keys in a fixed order.
#pragma once

#include <nanobind/nanobind.h>

#include "korvex_runtime/report.hpp"

namespace korvex_py {

namespace nb = nanobind;

// {"episodes": [...], "telemetry": [...]}. Every episode carries the
// run-wide averages of the first "model.predict" and "env.step" series of
// metric "rpc.total" as "predict_ms" and "step_ms" (0.0 without one).
// Needs the interpreter lock; a Python error while building passes on.
nb::dict report_to_py(const korvex_runtime::RuntimeReport& report);

}  // namespace korvex_py
