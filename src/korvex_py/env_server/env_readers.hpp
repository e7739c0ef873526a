// What the environment servers read once from a Python environment object
// when they wrap it: its render mode, its metadata and the autoreset mode
// named in that metadata. The caller holds the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/meta.hpp"

namespace korvex_py {

namespace nb = nanobind;

// env.render_mode, a str; the empty text when it is missing or None.
std::string extract_render_mode(nb::handle env);

// env.metadata["autoreset_mode"] (an AutoresetMode member or its text):
// NEXT_STEP or DISABLED; DISABLED when there is no such entry. None, a value
// that is not text, "SameStep" and unknown texts raise ValueError.
korvex_spaces::AutoresetMode derive_autoreset_mode(nb::handle env);

// env.metadata converted to a metadata map; none when missing or None.
std::optional<korvex_spaces::MetaMap> extract_optional_meta_attr(nb::handle env);

}  // namespace korvex_py
