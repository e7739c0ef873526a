// The module's adapter functions: resolving env tags, spaces and a model
// spec into an `AdapterPlan`, checking tags against spaces, validating and
// canonicalising one spec document, and building the describe envelope.
// Every JSON document from Python goes through one bounded reader. All run
// with the interpreter lock held and keep no state.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/document.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace nb = nanobind;

// The value, or ValueError with the error text unchanged.
template <typename T>
T or_value_error(tl::expected<T, std::string> result) {
  if (!result) raise_value_error(result.error());
  return std::move(*result);
}

// The bounded reader: the document, or ValueError with the reader's display
// text ("invalid env tags at observation.cam: ...").
korvex_adapters::spec::EnvTags de_env_tags(std::string_view json_text);
korvex_adapters::spec::ModelSpec de_model_spec(std::string_view json_text);

// Adds adapters_resolve, adapters_join_check, adapters_spec_normalize and
// describe_envelope_normalize, in that order.
void register_adapter_functions(nb::module_& m);

}  // namespace korvex_py
