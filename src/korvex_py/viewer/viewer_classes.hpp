// The Python classes of the frame viewer and the AV1 recorder: `PyViewer`
// (terminal and local web page display) and `PyVideoWriter` (MP4 recording on
// its own encoder thread).
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Registers `PyViewer`, then `PyVideoWriter`.
void register_viewer_classes(nb::module_& m);

}  // namespace korvex_py
