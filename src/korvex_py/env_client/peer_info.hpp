// `_set_python_peer_info`: lets the Python package describe this process (the
// interpreter, the installed frameworks) in every later handshake, in place of
// what the native side detects by itself.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Registers `_set_python_peer_info`.
void register_peer_info(nb::module_& m);

}  // namespace korvex_py
