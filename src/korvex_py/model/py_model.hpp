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

#include "korvex_base/profile.hpp"
#include "korvex_py/env_server/py_environment.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PyModel {
  // Never changed after construction, so several threads may serve or run
  // the same object at once; absent callables are null.
  SharedPyObject predict_fn;
  SharedPyObject configure_fn;
  SharedPyObject on_episode_end;
  SharedPyObject on_close;
  SharedPyObject predict_chunk_fn;
  SharedPyObject predict_batch_fn;
  SharedPyObject predict_chunk_batch_fn;
  bool allow_fusion = true;
  std::optional<std::uint32_t> native_chunk;
  std::shared_ptr<korvex_base::ProfileCollector> profiler;
};

// Registers `PyModel`.
void register_model_class(nb::module_& m);

}  // namespace korvex_py
