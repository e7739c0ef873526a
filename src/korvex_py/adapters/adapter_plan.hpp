// The Python classes `Advisory` (one non-fatal adapter note) and
// `AdapterPlan` (a resolved plan with its own frame windows, applied step by
// step from Python). Neither has a Python constructor: plans come from
// adapters_resolve, notes from a plan or the join check. Every method holds
// the interpreter lock throughout, image work included.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvex_adapters/advisory.hpp"
#include "korvex_adapters/plans.hpp"
#include "korvex_adapters/stateful/frame_buffers.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyAdvisory {
  std::string message;
  std::uint8_t severity = 0;  // 0 info, 1 caution
};

// The frame windows of one plan handle, all calls using the episode "".
// Marked poisoned when a fault escaped while they were held, so no later
// call works on windows left half-changed.
struct PlanWindows {
  std::mutex mutex;
  korvex_adapters::stateful::FrameBuffers buffers;
  bool poisoned = false;
};

struct PyAdapterPlan {
  korvex_adapters::ResolvedAdapter plan;
  std::unique_ptr<PlanWindows> windows = std::make_unique<PlanWindows>();
};

// A new `AdapterPlan` holding `plan` and empty windows.
nb::object make_adapter_plan(korvex_adapters::ResolvedAdapter plan);

// The plan of an `AdapterPlan` object, else null; a caller that keeps it
// copies it (the object's windows are never shared).
const korvex_adapters::ResolvedAdapter* as_adapter_plan(nb::handle obj);

// A list of new `Advisory` objects, in order.
nb::list advisories_to_py(const std::vector<korvex_adapters::Advisory>& notes);

// Adds `Advisory`, then `AdapterPlan`.
void register_adapter_classes(nb::module_& m);

}  // namespace korvex_py
