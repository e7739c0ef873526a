// What the environment servers read once from a Python environment object
// when they wrap it: its render mode, its metadata and its autoreset mode.
// The caller holds the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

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

// The autoreset mode of a vector environment: its own `autoreset_mode`
// attribute (or, for a vector wrapper with neither that attribute nor a
// metadata dict of its own, that of the environment it wraps, `unwrapped`),
// read as the metadata entry is, with errors that name the attribute; None
// counts as absent. Only without one, the metadata entry
// (derive_autoreset_mode). Gymnasium's vector environments keep their mode in
// that attribute and also write it into the metadata of the environment they
// take it from, which for most environments is the dict their class shares:
// there the vector environment made last names the mode of them all.
struct VectorEnvAutoreset {
  korvex_spaces::AutoresetMode mode = korvex_spaces::AutoresetMode::DISABLED;
  bool from_attribute = false;
};
VectorEnvAutoreset derive_vector_env_autoreset_mode(nb::handle env);

// The text Gymnasium's AutoresetMode members hold: "NextStep", "SameStep",
// "Disabled" (UNSPECIFIED reads as "Disabled").
std::string_view autoreset_mode_text(korvex_spaces::AutoresetMode mode);

// The autoreset mode of a single environment, served as one lane that the
// server's callers reset. Gymnasium's vector environments write their own
// mode into the metadata of the environment they take it from, and for most
// environments that is the dict their class shares with every instance: every
// instance, made before or after, would claim a mode it was never given (a
// vector environment's lanes restart; a single one restarts only when reset,
// unless it was built to restart itself and says so). So an entry in a
// dict the class holds (of the object or of the environment it wraps) is not
// read: DISABLED, with `shared_entry_skipped`. An entry in a metadata dict of
// the object's own is read as derive_autoreset_mode reads it.
struct SingleEnvAutoreset {
  korvex_spaces::AutoresetMode mode = korvex_spaces::AutoresetMode::DISABLED;
  bool shared_entry_skipped = false;
};
SingleEnvAutoreset derive_single_env_autoreset_mode(nb::handle env);

// env.metadata converted to a metadata map; none when missing or None.
std::optional<korvex_spaces::MetaMap> extract_optional_meta_attr(nb::handle env);

}  // namespace korvex_py
