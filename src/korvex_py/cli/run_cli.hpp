// `run_cli`: the `korvex` command line run inside the module, writing
// through the interpreter's own sys.stdout and sys.stderr and returning the
// exit status.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

void register_cli(nb::module_& m);

}  // namespace korvex_py
