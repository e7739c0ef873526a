// Entry of the _korvex extension: registers the module's attributes, classes
// and functions in their fixed order, and says whether the binding library
// reports leaks. Nothing else runs at import.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "korvex_base/profile.hpp"
#include "korvex_base/version.hpp"
#include "korvex_py/adapters/adapter_constants.hpp"
#include "korvex_py/adapters/adapter_functions.hpp"
#include "korvex_py/adapters/adapter_plan.hpp"
#include "korvex_py/cli/run_cli.hpp"
#include "korvex_py/env_client/env_clients.hpp"
#include "korvex_py/env_client/peer_info.hpp"
#include "korvex_py/env_server/py_env_server.hpp"
#include "korvex_py/env_server/serve_options.hpp"
#include "korvex_py/model/py_model.hpp"
#include "korvex_py/model/py_model_client.hpp"
#include "korvex_py/model/py_predict.hpp"
#include "korvex_py/sandbox/sandbox_functions.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/spaces/spec_functions.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/support/exceptions.hpp"
#include "korvex_py/support/module_names.hpp"
#include "korvex_py/viewer/viewer_classes.hpp"

namespace nb = nanobind;

// Set by the test suite, whose processes must show what the module's objects
// leak. A user's process never reports: objects held by threads a forked
// child does not have, or by a daemon thread still running as the program
// ends, are the binding library's "leaks" there, which nothing can free.
constexpr const char* kLeakWarningsVariable = "KORVEX_LEAK_WARNINGS";

NB_MODULE(_korvex, m) {
  nb::set_leak_warnings(korvex_base::env_flag(kLeakWarningsVariable));
  m.attr("__version__") = std::string(korvex_base::kPackageVersion);
  m.attr("__build__") = std::string(korvex_base::kWorkflowEdition);
  korvex_py::register_exceptions(m);
  korvex_py::register_space_classes(m);
  korvex_py::register_tensor(m);
  korvex_py::register_spec_functions(m);
  korvex_py::register_serve_options(m);
  korvex_py::register_env_servers(m);
  korvex_py::register_model_class(m);
  korvex_py::register_model_client(m);
  korvex_py::register_env_clients(m);
  korvex_py::register_viewer_classes(m);
  korvex_py::register_cli(m);
  korvex_py::register_predict_seed(m);
  korvex_py::register_peer_info(m);
  korvex_py::register_sandbox_functions(m);
  korvex_py::register_adapter_constants(m);
  korvex_py::register_adapter_classes(m);
  korvex_py::register_adapter_functions(m);
  korvex_py::shorten_class_names(m);
  korvex_py::publish_registered_names(m);
}
