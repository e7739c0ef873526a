// The reset, step, render and close calls into a Python environment.
#include "korvex_py/env_server/env_calls.hpp"

#include "korvex_base/duration.hpp"
#include "korvex_py/env_server/render_output.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

using korvex_base::Duration;

namespace {

nb::object method(nb::handle env, const char* name) { return checked_call(PyObject_GetAttrString(env.ptr(), name)); }

}  // namespace

nb::object call_reset(nb::handle env, const nb::dict& kwargs) {
  nb::object reset = method(env, "reset");
  nb::object no_args = checked_call(PyTuple_New(0));
  return checked_call(PyObject_Call(reset.ptr(), no_args.ptr(), kwargs.ptr()));
}

nb::object call_step(nb::handle env, nb::handle action) {
  nb::object step = method(env, "step");
  return checked_call(PyObject_CallOneArg(step.ptr(), action.ptr()));
}

RenderCallOutput render_call(const PyEnvCallState& state) {
  nb::handle env(state.env.get());
  if (!has_attr(env, "render")) return {std::nullopt, korvex_proto::EndpointPhases::from_durations({}, {}, {})};
  korvex_base::PhaseGuard python_call = state.profiler->start("server.render.python_call");
  nb::object frame = checked_call(PyObject_CallNoArgs(method(env, "render").ptr()));
  const auto user = python_call.finish(0);
  korvex_base::PhaseGuard encode = state.profiler->start("server.render.encode_frame");
  std::optional<korvex_spaces::Bytes> png = encode_render_png(frame);
  const auto encoded = encode.finish(png ? png->size() : 0);
  return {std::move(png), korvex_proto::EndpointPhases::from_durations(Duration(), Duration::from_chrono(user),
                                                                       Duration::from_chrono(encoded))};
}

void close_call(const PyEnvCallState& state) {
  korvex_base::PhaseGuard python_call = state.profiler->start("server.close.python_call");
  nb::object ignored = checked_call(PyObject_CallNoArgs(method(nb::handle(state.env.get()), "close").ptr()));
  python_call.finish(0);
}

}  // namespace korvex_py
