// The reset, step, render and close calls into a Python environment.
#include "korvex_py/env_server/env_calls.hpp"
#include "korvex_py/support/c_api.hpp"

#include <fmt/format.h>

#include "korvex_base/duration.hpp"
#include "korvex_py/env_server/render_output.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_base::Duration;

namespace {

nb::object method(nb::handle env, const char* name) { return check(PyObject_GetAttrString(env.ptr(), name)); }

// A vector environment that renders each sub-environment (Gymnasium's give a
// tuple of frames) is asked for one lane's frame; one frame for all lanes
// stays as it is.
nb::object lane_frame(nb::object frames, std::size_t lane, std::uint64_t num_envs) {
  if (!PyTuple_Check(frames.ptr()) && !PyList_Check(frames.ptr())) return frames;
  const auto count = static_cast<std::size_t>(PySequence_Size(frames.ptr()));
  if (count != num_envs) {
    raise_value_error(fmt::format("render() returned {} frames for {} sub-environments", count, num_envs));
  }
  if (lane >= count) raise_value_error(fmt::format("env_index {} out of range for {} sub-environments", lane, count));
  return check(PySequence_GetItem(frames.ptr(), static_cast<Py_ssize_t>(lane)));
}

}  // namespace

nb::object call_reset(nb::handle env, const nb::dict& kwargs) {
  nb::object reset = method(env, "reset");
  nb::object no_args = check(PyTuple_New(0));
  return check(stop_here_if_ended_by_exit([&] { return PyObject_Call(reset.ptr(), no_args.ptr(), kwargs.ptr()); }));
}

nb::object call_step(nb::handle env, nb::handle action) {
  // The name is interned once; calling through it skips the bound method.
  static PyObject* const name = PyUnicode_InternFromString("step");
  if (!name) throw_pending();
  return check(stop_here_if_ended_by_exit([&] { return capi::call_method_one(env.ptr(), name, action.ptr()); }));
}

RenderCallOutput render_call(const PyEnvCallState& state, const std::string& render_mode,
                             std::optional<std::size_t> lane) {
  nb::handle env(state.env.get());
  if (!has_attr(env, "render")) return {std::nullopt, korvex_proto::EndpointPhases::from_durations({}, {}, {})};
  // Modes whose render() gives text or a history of frames are refused
  // before the environment is asked for anything.
  if (!render_mode_serves_frames(render_mode)) raise_value_error(unsupported_render_mode_text(render_mode));
  korvex_base::PhaseGuard python_call = state.profiler->start("server.render.python_call");
  nb::object render = method(env, "render");
  nb::object frame = check(stop_here_if_ended_by_exit([&] { return PyObject_CallNoArgs(render.ptr()); }));
  const auto user = python_call.finish(0);
  if (PyUnicode_Check(frame.ptr()) || PyBytes_Check(frame.ptr())) raise_value_error(text_render_text(render_mode));
  korvex_base::PhaseGuard encode = state.profiler->start("server.render.encode_frame");
  if (lane) frame = lane_frame(frame, *lane, state.num_envs);
  std::optional<korvex_spaces::Bytes> png = encode_render_png(frame);
  const auto encoded = encode.finish(png ? png->size() : 0);
  return {std::move(png), korvex_proto::EndpointPhases::from_durations(Duration(), Duration::from_chrono(user),
                                                                       Duration::from_chrono(encoded))};
}

void close_call(const PyEnvCallState& state) {
  korvex_base::PhaseGuard python_call = state.profiler->start("server.close.python_call");
  nb::object close = method(nb::handle(state.env.get()), "close");
  nb::object ignored = check(stop_here_if_ended_by_exit([&] { return PyObject_CallNoArgs(close.ptr()); }));
  python_call.finish(0);
}

}  // namespace korvex_py
