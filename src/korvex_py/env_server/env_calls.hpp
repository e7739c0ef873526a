// The Python calls a served environment makes, shared by lanes and vector
// environments: reset() with keyword arguments, step() with one positional
// argument, and the timed render and close calls. Each runs with the
// interpreter lock held by the caller.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>

#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_py/env_server/py_environment.hpp"
#include "korvex_spaces/bytes.hpp"

namespace korvex_py {

namespace nb = nanobind;

// env.reset(**kwargs).
nb::object call_reset(nb::handle env, const nb::dict& kwargs);
// env.step(action).
nb::object call_step(nb::handle env, nb::handle action);

struct RenderCallOutput {
  std::optional<korvex_spaces::Bytes> frame;  // PNG
  korvex_proto::EndpointPhases phases;
};

// Without a `render` attribute: no frame, zero timings, nothing timed.
// Otherwise env.render() under "server.render.python_call" and its PNG under
// "server.render.encode_frame". A render mode that gives no image frame is
// refused with a ValueError naming it. With `lane` (a vector environment),
// a tuple or list of one frame per sub-environment gives that lane's frame.
RenderCallOutput render_call(const PyEnvCallState& state, const std::string& render_mode,
                             std::optional<std::size_t> lane);

// env.close() under "server.close.python_call"; its result is discarded.
void close_call(const PyEnvCallState& state);

}  // namespace korvex_py
