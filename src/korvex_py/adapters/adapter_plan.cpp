/*
 * Binds a resolved adapter to Python as AdapterPlan, along with the Advisory notes it carries. The
 * reading methods turn parts of the plan into text, lists and tuples; the transform methods decode
 * Python values, run the adapter library and turn returned errors into ValueError. transform_obs,
 * transform_history and reset_history share the plan's frame windows and reach them through
 * with_windows, which locks them and refuses them after a fault. Calls for an episode must come in
 * step order, with reset_history at its boundary, since the windows carry over from one call to
 * the next.
 */
#include "korvex_py/adapters/adapter_plan.hpp"

#include <nanobind/stl/string.h>

#include <utility>
#include <variant>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/stateful/frame_history.hpp"
#include "korvex_base/text.hpp"
#include "korvex_py/adapters/adapter_values.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/support/exceptions.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace ka = korvex_adapters;
namespace apply = korvex_adapters::apply;

namespace {

// Every call on one handle works on this one episode of its windows.
const std::string kEpisode;

// Zero is the info tier and any other value reads as caution, so a tier added later would show as
// the stronger of the two.
std::string_view severity_name(std::uint8_t severity) { return severity == 0 ? "info" : "caution"; }

// Runs `body` on the windows under their mutex. A fault escaping `body`
// leaves them poisoned: later calls refuse instead of using windows in an
// unknown state.
template <typename Body>
auto with_windows(PlanWindows& windows, Body&& body) -> decltype(body(windows.buffers)) {
  // The mutex does not nest: a body that called with_windows on the same windows would block
  // itself, so bodies must work just on the buffers they are given.
  std::lock_guard<std::mutex> lock(windows.mutex);
  // Read under the lock, which also guards the flag. reset_history comes through here as well, so
  // clearing the windows does not lift the poisoning.
  if (windows.poisoned) raise_internal_fault("frame windows lock poisoned by an earlier fault");
  try {
    // An error returned as a value is a normal result and leaves the windows usable; just a thrown
    // exception reaches the handler below.
    return body(windows.buffers);
  } catch (...) {
    windows.poisoned = true;
    throw;
  }
}

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

std::string plan_describe(const PyAdapterPlan& self) { return self.plan.describe(); }

nb::list plan_advisories(const PyAdapterPlan& self) { return advisories_to_py(self.plan.advisories()); }

template <typename Texts>
nb::list str_list(const Texts& texts) {
  nb::list out;
  for (const std::string& text : texts) out.append(py_str(text));
  return out;
}

nb::list plan_referenced_obs_keys(const PyAdapterPlan& self) { return str_list(self.plan.referenced_obs_keys()); }

nb::list plan_custom_inputs(const PyAdapterPlan& self) {
  nb::list out;
  for (const ka::ObsPlan& plan : self.plan.obs_plans()) {
    // Each plan is a variant over several kinds; get_if gives null for those that are not custom,
    // and they are passed over, so the output keeps plan order.
    const auto* custom = std::get_if<ka::CustomPlan>(&plan);
    if (custom == nullptr) continue;
    out.append(nb::make_tuple(path_segments_to_py(custom->path), py_str(custom->transform)));
  }
  return out;
}

nb::list plan_state_layouts(const PyAdapterPlan& self) {
  nb::list out;
  for (const ka::StateLayout& layout : self.plan.state_layouts()) {
    nb::list widths;
    for (std::uint32_t w : layout.part_widths) widths.append(w);
    // Part widths 7 and 1 in a leaf padded to 10 come out as (segments, [7, 1], 10), so the parts
    // need not add up to the width.
    out.append(nb::make_tuple(path_segments_to_py(layout.path), widths, layout.width));
  }
  return out;
}

nb::list plan_history_keys(const PyAdapterPlan& self) { return str_list(self.plan.history_keys()); }

nb::list plan_history_windows(const PyAdapterPlan& self) {
  nb::list out;
  // A window of span 4 with 1000-byte frames gives (key, 4, 1000), which means 4000 bytes for one
  // live episode.
  for (const ka::HistoryWindow& w : self.plan.history_windows())
    out.append(nb::make_tuple(py_str(w.key), w.span, w.frame_bytes));
  return out;
}

nb::object plan_transform_obs(PyAdapterPlan& self, nb::handle raw_obs) {
  // Decoded before the windows are touched, so a bad observation changes nothing.
  apply::ObsMap obs = decode_referenced_obs(raw_obs, self.plan.referenced_obs_keys());
  // The windows are touched only inside the lambda, while raising and encoding happen after the
  // mutex is released. A returned error must stay a value until then: raised inside the lambda, it
  // would count as a fault and poison the windows. SkipCustoms leaves custom inputs out of the
  // payload, for the caller to fill.
  auto payload = with_windows(*self.windows, [&](ka::stateful::FrameBuffers& buffers) {
    return ka::stateful::assemble_obs(self.plan, obs, kEpisode, buffers, apply::SkipCustoms(),
                                      apply::NoEncodings());
  });
  if (!payload) raise_value_error(payload.error());
  return encode_value(*payload);
}

// Decodes the same keys as transform_obs and takes the same lock, but the library call is checked
// just for success or an error, so no payload has to be encoded.
void plan_transform_history(PyAdapterPlan& self, nb::handle raw_obs) {
  apply::ObsMap obs = decode_referenced_obs(raw_obs, self.plan.referenced_obs_keys());
  auto done = with_windows(*self.windows, [&](ka::stateful::FrameBuffers& buffers) {
    return ka::stateful::observe_obs(self.plan, kEpisode, buffers, obs);
  });
  if (!done) raise_value_error(done.error());
}

void plan_reset_history(PyAdapterPlan& self) {
  with_windows(*self.windows, [](ka::stateful::FrameBuffers& buffers) { buffers.clear(); });
}

// Takes no lock, as the frame windows play no part in an action. The action is decoded first, so a
// value that cannot be decoded raises before the plan is applied.
nb::object plan_transform_action(const PyAdapterPlan& self, nb::handle raw_action) {
  apply::Value action = decode_value(raw_action);
  auto tensor = self.plan.transform_action(action);
  if (!tensor) raise_value_error(tensor.error());
  return wrap_tensor(std::move(*tensor));
}

}  // namespace

// The plan moves into the wrapper, and rv_policy::move then moves the wrapper into an object that
// Python owns, so no reference to the temporary is left behind.
nb::object make_adapter_plan(ka::ResolvedAdapter plan) {
  return nb::cast(PyAdapterPlan{std::move(plan)}, nb::rv_policy::move);
}

// Null means the object is not an AdapterPlan. The pointer looks into the Python object and does
// not keep it alive, so the caller must hold a reference to obj while using it.
const ka::ResolvedAdapter* as_adapter_plan(nb::handle obj) {
  PyAdapterPlan* self = nullptr;
  if (!nb::try_cast<PyAdapterPlan*>(obj, self) || self == nullptr) return nullptr;
  return &self->plan;
}

nb::list advisories_to_py(const std::vector<ka::Advisory>& notes) {
  nb::list out;
  for (const ka::Advisory& note : notes) {
    // Copies the message and narrows the severity to one byte, the form severity_name reads, so
    // the Python notes do not depend on the vector they came from.
    out.append(nb::cast(PyAdvisory{note.message, static_cast<std::uint8_t>(note.severity)}, nb::rv_policy::move));
  }
  return out;
}

// Must run before the first plan or advisory is handed to Python, since nanobind cannot cast a
// class it has not been told of. Neither class gets an init, so Python code can receive instances
// but not construct them.
void register_adapter_classes(nb::module_& m) {
  nb::class_<PyAdvisory>(
      m, "Advisory",
      "One non-fatal adapter advisory: a message plus a severity tier.\n\n"
      "Tiers: \"info\" for benign hints (an authoring nudge, an explicitly requested\n"
      "lossy step); \"caution\" when the adapter substituted or fabricated\n"
      "model-visible data (a role-rebound camera, a zero-filled frame) -- the tier an\n"
      "evaluation harness may want to fail on.")
      .def_prop_ro(
          "severity", [](const PyAdvisory& a) { return std::string(severity_name(a.severity)); },
          "The tier: \"info\" (a benign hint) or \"caution\" (model-visible data was\n"
          "substituted or fabricated).")
      .def_prop_ro(
          "message", [](const PyAdvisory& a) { return a.message; }, "The human-readable note.")
      .def("__str__", [](const PyAdvisory& a) { return a.message; })
      .def("__repr__", [](const PyAdvisory& a) {
        return "Advisory(severity=" + korvex_base::quoted(severity_name(a.severity)) +
               ", message=" + korvex_base::quoted(a.message) + ")";
      });

  nb::class_<PyAdapterPlan>(
      m, "AdapterPlan",
      "The conversions between one environment's values and one model's.\n\n"
      "Made by `adapters_resolve(env_tags_json, observation_space, action_space,\n"
      "model_spec_json)`, which says what its two JSON documents hold; it has no\n"
      "constructor. A `PyModel`'s configure_fn puts it on a route by returning\n"
      "{\"plan\": plan}: korvex then hands the policy the model's input in place of each\n"
      "observation and turns each action it returns into the environment's. The methods\n"
      "below read the plan, or apply it by hand.")
      .def("describe", &plan_describe, nb::sig("def describe(self)"),
           "Human-readable summary of the resolved transformations.")
      .def("advisories", &plan_advisories, nb::sig("def advisories(self)"),
           "Per-env data-loss / fabrication notes (zero-filled camera, aspect crop):\n"
           "the resolver's notes, then the per-plan notes; empty when nothing is\n"
           "noteworthy. Each carries its tier.")
      .def("referenced_obs_keys", &plan_referenced_obs_keys, nb::sig("def referenced_obs_keys(self)"),
           "The top-level observation keys this adapter reads.\n\n"
           "Sorted, each once; \"<obs>\" stands for a source at the observation root.\n"
           "Encode only these keys before `transform_obs`: a key the plan never reads\n"
           "is never looked at.")
      .def("custom_inputs", &plan_custom_inputs, nb::sig("def custom_inputs(self)"),
           "One (segments, transform) pair per custom-input hole, in plan order.\n\n"
           "segments: the placement path as str (map key) and int (tuple index) steps,\n"
           "empty for the root; transform: the input's entrypoint name.")
      .def("state_layouts", &plan_state_layouts, nb::sig("def state_layouts(self)"),
           "One (segments, part_widths, width) triple per state input, in plan order.\n\n"
           "part_widths: the width each declared part contributes, in order (a part's\n"
           "offset is the sum of the widths before it); width: the assembled leaf's\n"
           "width, its pad_to when it pads. States of unknown widths are left out.")
      .def("transform_obs", &plan_transform_obs, nb::arg("raw_obs"), nb::sig("def transform_obs(self, raw_obs)"),
           "Apply the observation plans to a canonical value-tree observation map.\n\n"
           "Custom inputs are left out; the caller fills them from the raw observation.")
      .def("history_keys", &plan_history_keys, nb::sig("def history_keys(self)"),
           "Canonical placement strings of the inputs that hold a frame window.\n\n"
           "Empty: a step that predicts nothing has no state to advance.")
      .def("history_windows", &plan_history_windows, nb::sig("def history_windows(self)"),
           "One (key, span, frame_bytes) triple per frame window held per live episode.\n\n"
           "frame_bytes is 0 when the camera resolution was not derivable; budget\n"
           "num_envs x sum(span x frame_bytes) before a route runs.")
      .def("transform_history", &plan_transform_history, nb::arg("raw_obs"),
           nb::sig("def transform_history(self, raw_obs)"),
           "Advance the frame windows from a raw observation, assembling nothing.\n\n"
           "For a step that replays a queued action: the frame still happened.")
      .def("reset_history", &plan_reset_history, nb::sig("def reset_history(self)"),
           "Drop the in-process frame windows at an episode boundary.")
      .def("transform_action", &plan_transform_action, nb::arg("raw_action"),
           nb::sig("def transform_action(self, raw_action)"),
           "Apply the action plan to a canonical value-tree model action.");
}

}  // namespace korvex_py
