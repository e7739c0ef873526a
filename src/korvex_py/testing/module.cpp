// Entry of the test-only extension `_korvex_testing`. It is built from the
// same binding sources as `_korvex` (its own copy of them, like any second
// extension) and attaches to the shipped module at import: the classes it
// hands out and takes are those `_korvex` registered (nanobind's registry is
// shared by name across extensions of one build), and the exceptions it raises
// are `_korvex`'s. State it must share with the shipped module lives in the
// objects themselves (fault flags on a server), never in globals of a copy.
#include <nanobind/nanobind.h>

#include "korvex_py/support/exceptions.hpp"
#include "korvex_py/testing/adapters_testing.hpp"
#include "korvex_py/testing/server_testing.hpp"
#include "korvex_py/testing/testing.hpp"

namespace nb = nanobind;

NB_MODULE(_korvex_testing, m) {
  nb::module_ shipped = nb::module_::import_("korvex._korvex");
  korvex_py::adopt_exception_types(shipped);
  korvex_py::register_testing(m);
  korvex_py::register_env_server_testing(m);
  korvex_py::register_adapters_testing(m);
}
