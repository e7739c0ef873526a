// The Python class `PyModel`: a policy handed over as Python callables, served
// as the model service (`serve`) or run in this process against an
// environment endpoint (`run_local`, `run_local_for_episodes`). It holds no
// network state: every call builds its own model handler over the callables
// and blocks on the shared model runtime with the interpreter lock released.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "korvex_base/duration.hpp"
#include "korvex_base/profile.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyModel {
  // Owned references, visited by the garbage collector: a policy that keeps
  // the model built over its own bound methods forms a cycle that only the
  // collector can break. Only the interpreter-lock holder reads them, and
  // each handler takes references of its own, so clearing them (when the
  // collector breaks a cycle) never reaches a run under way. Absent
  // callables are null.
  nb::object predict_fn;
  nb::object configure_fn;
  nb::object on_episode_end;
  nb::object on_close;
  nb::object predict_chunk_fn;
  nb::object predict_batch_fn;
  nb::object predict_chunk_batch_fn;
  bool allow_fusion = true;
  std::optional<std::uint32_t> native_chunk;
  std::shared_ptr<korvex_base::ProfileCollector> profiler;
  // The local runs' predict time limit, when a test shortens it.
  std::optional<korvex_base::Duration> predict_timeout_for_testing;
  // The next local run sends its thread SIGINT right after borrowing the
  // deadline's signal, when a test asks for it.
  // Mutable: a run takes it from a model it otherwise only reads.
  mutable bool interrupt_after_deadline_install_for_testing = false;
};

// Registers `PyModel`.
void register_model_class(nb::module_& m);

}  // namespace korvex_py
