// Readers of the render mode, metadata and autoreset mode of Python
// environment objects.
#include "korvex_py/env_server/env_readers.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

// The attribute when present and not None (a new reference), else null.
nb::object optional_attr(nb::handle obj, const char* name) {
  if (!has_attr(obj, name)) return {};
  nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  if (!value.is_valid()) throw nb::python_error();
  if (value.is_none()) return {};
  return value;
}

std::string py_repr(nb::handle obj) {
  nb::object repr = check(PyObject_Repr(obj.ptr()));
  return extract_str(repr);
}

}  // namespace

std::string extract_render_mode(nb::handle env) {
  nb::object mode = optional_attr(env, "render_mode");
  if (!mode.is_valid()) return {};
  return extract_str(mode);
}

namespace {

// The mode an AutoresetMode member or its text names; `where` says where it
// was read, for the errors.
korvex_spaces::AutoresetMode mode_named(nb::handle item, std::string_view where) {
  using korvex_spaces::AutoresetMode;
  // An enum member names its mode by its value; a plain text is the name.
  nb::object named = has_attr(item, "value") ? nb::steal(PyObject_GetAttrString(item.ptr(), "value")) : nb::borrow(item);
  if (!named.is_valid()) throw nb::python_error();
  if (!PyUnicode_Check(named.ptr())) {
    raise_value_error(fmt::format(
        "{} must be a gymnasium AutoresetMode enum or one of \"NextStep\"/\"SameStep\"/\"Disabled\", got {}", where,
        py_repr(item)));
  }
  const std::string text = extract_str(named);
  if (text == "NextStep") return AutoresetMode::NEXT_STEP;
  if (text == "Disabled") return AutoresetMode::DISABLED;
  if (text == "SameStep") {
    raise_value_error(
        "SAME_STEP autoreset mode is not yet supported by the korvex runtime; construct the environment with "
        "NEXT_STEP or DISABLED autoreset");
  }
  raise_value_error(fmt::format(
      "unrecognized {} {}; expected a gymnasium AutoresetMode enum or one of \"NextStep\"/\"SameStep\"/\"Disabled\"",
      where, korvex_base::quoted(text)));
}

constexpr std::string_view kMetadataEntry = "metadata[\"autoreset_mode\"]";

}  // namespace

korvex_spaces::AutoresetMode derive_autoreset_mode(nb::handle env) {
  using korvex_spaces::AutoresetMode;
  nb::object metadata = optional_attr(env, "metadata");
  if (!metadata.is_valid()) return AutoresetMode::DISABLED;
  PyObject* raw = PyObject_GetItem(metadata.ptr(), nb::str("autoreset_mode").ptr());
  if (!raw) {
    // No entry, or metadata that cannot be indexed: nothing was asked for.
    PyErr_Clear();
    return AutoresetMode::DISABLED;
  }
  nb::object item = nb::steal(raw);
  if (item.is_none()) {
    raise_value_error(
        "metadata[\"autoreset_mode\"] is present but None; set it to a gymnasium AutoresetMode enum or one of "
        "\"NextStep\"/\"SameStep\"/\"Disabled\", or omit the key entirely to default to DISABLED");
  }
  return mode_named(item, kMetadataEntry);
}

VectorEnvAutoreset derive_vector_env_autoreset_mode(nb::handle env) {
  nb::object own = optional_attr(env, "autoreset_mode");
  // A Gymnasium vector wrapper restarts its lanes as the environment it
  // wraps does, and has neither the attribute nor metadata of its own.
  if (!own.is_valid() && has_attr(env, "unwrapped")) {
    nb::object unwrapped = check(PyObject_GetAttrString(env.ptr(), "unwrapped"));
    if (!unwrapped.is(env) && optional_attr(env, "metadata").is(optional_attr(unwrapped, "metadata"))) {
      own = optional_attr(unwrapped, "autoreset_mode");
    }
  }
  if (own.is_valid()) return {mode_named(own, "env.autoreset_mode"), true};
  return {derive_autoreset_mode(env), false};
}

std::string_view autoreset_mode_text(korvex_spaces::AutoresetMode mode) {
  using korvex_spaces::AutoresetMode;
  switch (mode) {
    case AutoresetMode::NEXT_STEP: return "NextStep";
    case AutoresetMode::SAME_STEP: return "SameStep";
    case AutoresetMode::DISABLED:
    case AutoresetMode::UNSPECIFIED: break;
  }
  return "Disabled";
}

namespace {

bool has_item(nb::handle mapping, const char* key) {
  PyObject* raw = PyObject_GetItem(mapping.ptr(), nb::str(key).ptr());
  if (!raw) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(raw);
  return true;
}

// Whether `metadata` is the object that the class of `obj` holds for all its
// instances (a wrapper's class holds a property there, never the dict).
bool held_by_class_of(nb::handle obj, nb::handle metadata) {
  PyObject* held = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "metadata");
  if (!held) {
    PyErr_Clear();
    return false;
  }
  const bool same = held == metadata.ptr();
  Py_DECREF(held);
  return same;
}

}  // namespace

SingleEnvAutoreset derive_single_env_autoreset_mode(nb::handle env) {
  nb::object metadata = optional_attr(env, "metadata");
  if (metadata.is_valid() && has_item(metadata, "autoreset_mode")) {
    bool shared = held_by_class_of(env, metadata);
    if (!shared && has_attr(env, "unwrapped")) {
      nb::object unwrapped = check(PyObject_GetAttrString(env.ptr(), "unwrapped"));
      shared = held_by_class_of(unwrapped, metadata);
    }
    if (shared) return {korvex_spaces::AutoresetMode::DISABLED, true};
  }
  return {derive_autoreset_mode(env), false};
}

std::optional<korvex_spaces::MetaMap> extract_optional_meta_attr(nb::handle env) {
  nb::object metadata = optional_attr(env, "metadata");
  if (!metadata.is_valid()) return std::nullopt;
  return py_any_to_meta_map(metadata);
}

}  // namespace korvex_py
