// The Python class `ServeOptions`: the serving limits a Python caller may set
// on an endpoint (remote shutdown, idle, drain and close timeouts). Immutable;
// servers copy its record when they are constructed.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>

#include "korvex/serve_options.hpp"
#include "korvex_base/duration.hpp"

namespace korvex_py {

namespace nb = nanobind;

using EndpointServeOptions = korvex::serve_options::ServeOptions;

// The Python class wraps the endpoint record itself.
using PyServeOptions = EndpointServeOptions;

// A timeout argument in seconds: None gives none; 0 or less raises
// ValueError "{name} must be positive"; NaN, infinite and too large values
// (2^64 seconds or more) are refused with ValueError as well. Rounded to the
// nearest nanosecond.
std::optional<korvex_base::Duration> optional_duration(std::string_view name, std::optional<double> seconds);

// The record an `options` argument carries: the default for None, a copy for
// a ServeOptions object.
EndpointServeOptions serve_options_from_arg(const PyServeOptions* options);

// Registers `ServeOptions`.
void register_serve_options(nb::module_& m);

}  // namespace korvex_py
