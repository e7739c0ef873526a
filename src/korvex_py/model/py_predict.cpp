/*
 * Runs a policy's Python callables for the model runtime, turning C++ values into Python arguments
 * and the answers back into C++ values. One family of calls takes inputs through the adapter value
 * codec (encode_value, decode_value); the spec-less family decodes an observation into lanes first
 * and then converts by the spaces of its contract. Conversion and call share one callback given to
 * call_predict_python, so an exception from either leaves by the same path and comes back as a
 * Result. The chunked spec-less path falls back to the plain one when chunking does not apply. An
 * optional callable that is absent yields an error, an empty optional or plain success, depending
 * on the method.
 */
#include "korvex_py/model/py_predict.hpp"
#include "korvex_py/support/c_api.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "korvex_py/adapters/adapter_values.hpp"
#include "korvex_py/model/python_call.hpp"
#include "korvex_py/spaces/batch_codec.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_runtime/model/records.hpp"

namespace korvex_py {

namespace model = korvex_runtime::model;
using korvex_spaces::SpaceSpec;
using korvex_spaces::SpaceValue;

namespace {

constexpr ValueBackend kNative{true};

// Calls with positional arguments only. Borrowing and then releasing each argument makes a new
// reference for the tuple to own, so the caller's handles stay valid and are still the caller's to
// drop. A null result from the call is turned into a C++ exception by check, which is why this
// belongs inside the callbacks below.
nb::object call(const SharedPyObject& fn, std::initializer_list<nb::handle> args) {
  nb::object tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (nb::handle a : args) capi::tuple_fill(tuple.ptr(), i++, nb::borrow(a).release().ptr());
  return check(stop_here_if_ended_by_exit([&] { return PyObject_Call(fn.get(), tuple.ptr(), nullptr); }));
}

// The lanes of a spec-less observation; none when it carries no observation.
model::Result<std::vector<SpaceValue>> observation_lanes(const model::ModelObservation& observation) {
  if (!observation.observation) return std::vector<SpaceValue>{};
  auto lanes = observation.decoded_lanes();
  if (!lanes) return tl::unexpected(korvex::error::Error::internal(korvex::error::to_string(lanes.error())));
  return lanes;
}

// The pointer leads into the observation's contract and is good only while that observation lives;
// null means that the contract or its space is absent.
const SpaceSpec* observation_space(const model::ModelObservation& observation) {
  if (!observation.contract || !observation.contract->observation_space) return nullptr;
  return &*observation.contract->observation_space;
}

const SpaceSpec* action_space(const model::ModelObservation& observation) {
  if (!observation.contract || !observation.contract->action_space) return nullptr;
  return &*observation.contract->action_space;
}

[[noreturn]] void missing_observation_space() {
  raise_runtime_error("model worker requires observation space metadata");
}
[[noreturn]] void missing_action_space() { raise_runtime_error("model worker requires action space metadata"); }

// Used where a call has a single context to fill. With no episode recorded, the result makes
// episode_context_dict write None as the seed.
std::optional<model::EpisodeInfo> first_episode(const model::ModelObservation& observation) {
  if (observation.context.episodes.empty()) return std::nullopt;
  return observation.context.episodes.front();
}

// Lists of encoded inputs and of contexts, the callable called with them
// (the horizon between them for chunks), and every item of the answer
// decoded in order. The count is the engine's to check.
model::Result<std::vector<model::Value>> call_batched(const SharedPyObject& fn, std::vector<model::Value> inputs,
                                                      std::optional<std::uint32_t> horizon,
                                                      const std::vector<model::EpisodeInfo>& episodes) {
  return call_predict_python<std::vector<model::Value>>([&] {
    nb::list py_inputs;
    for (const auto& input : inputs) py_inputs.append(encode_value(input));
    nb::list contexts;
    for (const auto& episode : episodes) contexts.append(episode_context_dict(episode));
    // The test is for a horizon being present, not for its value, so a horizon of 0 would still be
    // passed as the middle argument.
    nb::object result = horizon ? call(fn, {py_inputs, nb::int_(*horizon), contexts}) : call(fn, {py_inputs, contexts});
    std::vector<model::Value> out;
    for_each_item(result, [&](nb::handle item) { out.push_back(decode_value(item)); });
    return out;
  });
}

}  // namespace

nb::dict episode_context_dict(const std::optional<model::EpisodeInfo>& episode) {
  nb::dict context;
  context["episode_id"] = episode ? nb::str(episode->episode_id.data(), episode->episode_id.size()) : nb::str("");
  // Presence of the seed decides, so a seed of 0 reaches the policy as 0 and not as None.
  context["episode_seed"] = episode && episode->seed ? nb::object(nb::int_(*episode->seed)) : nb::none();
  return context;
}

// Counts the frames of a chunk answer before it is decoded. An array of shape (16, 7) gives 16, a
// dict holding that array also gives 16, and a plain list of five actions gives 5. An empty dict,
// or a scalar that is no container, gives nothing, and the caller picks a default.
std::optional<std::size_t> leading_axis_len(nb::handle value) {
  // Errors on the shape path are not the caller's problem: the value is
  // then counted by its kind.
  if (PyObject* shape = PyObject_GetAttrString(value.ptr(), "shape")) {
    nb::object owned = nb::steal(shape);
    if (PyObject* first = PySequence_GetItem(shape, 0)) {
      nb::object item = nb::steal(first);
      const std::size_t n = PyLong_AsSize_t(first);
      // The all-ones value is also what a failed conversion returns, so only a pending error tells
      // the two apart.
      if (!(n == static_cast<std::size_t>(-1) && PyErr_Occurred())) return n;
    }
  }
  // Reached with an error pending when the shape is missing, is empty as for a zero-dimensional
  // array, or does not start with an integer. It must be cleared before more Python API calls are
  // made.
  PyErr_Clear();
  if (PyDict_Check(value.ptr())) {
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    if (!PyDict_Next(value.ptr(), &pos, &key, &item)) return std::nullopt;
    // Only the first entry is measured, so it speaks for the whole dict; nested dicts are followed
    // down the same way.
    return leading_axis_len(item);
  }
  if (PyList_Check(value.ptr())) return static_cast<std::size_t>(capi::list_size(value.ptr()));
  if (PyTuple_Check(value.ptr())) return static_cast<std::size_t>(capi::tuple_size(value.ptr()));
  return std::nullopt;
}

PyPredict::Result<PyPredict::Value> PyPredict::predict(Value input, std::optional<EpisodeInfo> episode) {
  return call_predict_python<Value>([&] {
    nb::object arg = encode_value(input);
    return decode_value(call(c_.predict_fn, {arg, episode_context_dict(episode)}));
  });
}

std::optional<PyPredict::Result<PyPredict::Value>> PyPredict::predict_chunk(Value input, std::uint32_t horizon,
                                                                             std::optional<EpisodeInfo> episode) {
  // An empty optional says that there is no chunk callable, which the caller can tell apart from a
  // chunk call that ran and failed.
  if (!c_.predict_chunk_fn) return std::nullopt;
  return call_predict_python<Value>([&] {
    nb::object arg = encode_value(input);
    return decode_value(call(c_.predict_chunk_fn, {arg, nb::int_(horizon), episode_context_dict(episode)}));
  });
}

PyPredict::Result<std::vector<PyPredict::Value>> PyPredict::predict_batch(std::vector<Value> inputs,
                                                                          std::vector<EpisodeInfo> episodes) {
  if (!c_.predict_batch_fn) return tl::unexpected(korvex::error::Error::internal("predict_batch not implemented"));
  return call_batched(c_.predict_batch_fn, std::move(inputs), std::nullopt, episodes);
}

PyPredict::Result<std::vector<PyPredict::Value>> PyPredict::predict_chunk_batch(std::vector<Value> inputs,
                                                                                std::uint32_t horizon,
                                                                                std::vector<EpisodeInfo> episodes) {
  if (!c_.predict_chunk_batch_fn) {
    return tl::unexpected(korvex::error::Error::internal("predict_chunk_batch not implemented"));
  }
  return call_batched(c_.predict_chunk_batch_fn, std::move(inputs), horizon, episodes);
}

PyPredict::Result<std::vector<SpaceValue>> PyPredict::predict_spec_less(const model::ModelObservation& observation) {
  auto lanes = observation_lanes(observation);
  if (!lanes) return tl::unexpected(std::move(lanes.error()));
  return call_predict_python<std::vector<SpaceValue>>([&] {
    const SpaceSpec* obs_space = observation_space(observation);
    nb::object py_obs = nb::none();
    // The observation space is needed only when there are lanes to convert; an observation without
    // any is passed to the policy as None.
    if (!lanes->empty() && !obs_space) missing_observation_space();
    if (lanes->size() == 1) {
      py_obs = space_value_to_py_with_backend(lanes->front(), *obs_space, kNative);
    } else if (lanes->size() > 1) {
      py_obs = batched_space_values_to_py(*lanes, *obs_space, batched_leaf_neutral);
    }
    // One dict covers the whole call, so it names an episode only when there is exactly one lane.
    // With two or more lanes the seed is None even if episodes are recorded.
    nb::dict context = episode_context_dict(lanes->size() == 1 ? first_episode(observation) : std::nullopt);
    nb::object result = call(c_.predict_fn, {py_obs, context});

    const SpaceSpec* act_space = action_space(observation);
    if (!act_space) missing_action_space();
    std::vector<SpaceValue> actions;
    if (lanes->size() == 1) {
      // A single lane went in without a batch axis, so its answer is read as one bare action, not
      // as a batch of one.
      actions.push_back(py_any_to_space_value_with_backend(result, *act_space, kNative));
    } else {
      actions = py_any_to_batched_space_values_with_backend(result, *act_space, lanes->size(), kNative);
    }
    return actions;
  });
}

// Expects at least one observation, since the spaces are taken from the first.
PyPredict::Result<std::vector<SpaceValue>> PyPredict::predict_spec_less_batch(
    const std::vector<const model::ModelObservation*>& observations) {
  if (!c_.predict_batch_fn) return tl::unexpected(korvex::error::Error::internal("predict_batch not implemented"));
  std::vector<std::vector<SpaceValue>> lanes;
  lanes.reserve(observations.size());
  // All observations are decoded before Python is entered, so one that fails to decode fails the
  // whole batch without the policy being called.
  for (const auto* observation : observations) {
    auto own = observation_lanes(*observation);
    if (!own) return tl::unexpected(std::move(own.error()));
    lanes.push_back(std::move(*own));
  }
  return call_predict_python<std::vector<SpaceValue>>([&] {
    // The routes share one contract.
    const SpaceSpec* obs_space = observation_space(*observations.front());
    const SpaceSpec* act_space = action_space(*observations.front());
    nb::list inputs;
    nb::list contexts;
    // Lanes are flattened observation by observation. Two observations with 2 and 1 lanes give
    // three inputs, in the order (0,0), (0,1), (1,0), and the actions return as one flat list in
    // the order the policy gave them.
    for (std::size_t m = 0; m < observations.size(); ++m) {
      const auto& episodes = observations[m]->context.episodes;
      for (std::size_t j = 0; j < lanes[m].size(); ++j) {
        if (!obs_space) missing_observation_space();
        inputs.append(space_value_to_py_with_backend(lanes[m][j], *obs_space, kNative));
        // A lane beyond the recorded episodes still gets a context, which keeps both lists the
        // same length and index-aligned.
        contexts.append(episode_context_dict(j < episodes.size() ? std::optional(episodes[j]) : std::nullopt));
      }
    }
    nb::object result = call(c_.predict_batch_fn, {inputs, contexts});
    if (!act_space) missing_action_space();
    std::vector<SpaceValue> actions;
    for_each_item(result, [&](nb::handle item) {
      actions.push_back(py_any_to_space_value_with_backend(item, *act_space, kNative));
    });
    return actions;
  });
}

PyPredict::Result<model::PredictFrames> PyPredict::predict_spec_less_chunked(
    const model::ModelObservation& observation, std::uint32_t horizon) {
  const std::uint32_t h = horizon == 0 ? 1 : horizon;
  // Chunking needs a horizon above 1, a chunk callable and exactly one lane. Otherwise the plain
  // predict answers with one action per lane and no replay frames; a horizon of 0 counts as 1.
  if (h == 1 || !c_.predict_chunk_fn || observation.lanes != 1) {
    auto actions = predict_spec_less(observation);
    if (!actions) return tl::unexpected(std::move(actions.error()));
    return model::PredictFrames{std::move(*actions), {}};
  }
  auto lanes = observation_lanes(observation);
  if (!lanes) return tl::unexpected(std::move(lanes.error()));
  return call_predict_python<model::PredictFrames>([&] {
    const SpaceSpec* obs_space = observation_space(observation);
    const SpaceSpec* act_space = action_space(observation);
    if (!obs_space) missing_observation_space();
    if (!act_space) missing_action_space();
    // The lane count may say one while the observation itself is absent, which decodes to no
    // lanes; this keeps front() below from reading an empty vector.
    if (lanes->empty()) raise_runtime_error("spec-less chunked predict received no observation lane");

    nb::object py_obs = space_value_to_py_with_backend(lanes->front(), *obs_space, kNative);
    nb::object result = call(c_.predict_chunk_fn, {py_obs, nb::int_(h), episode_context_dict(first_episode(observation))});
    // The batch decoder needs the frame count up front. An answer whose length cannot be read is
    // taken to hold h frames.
    const std::size_t n = leading_axis_len(result).value_or(h);
    std::vector<SpaceValue> actions = py_any_to_batched_space_values_with_backend(result, *act_space, n, kNative);
    // Compares the full returned length, before any cut to the horizon. With native_chunk 16 and a
    // horizon of 8, returning 16 frames passes and returning 8 raises.
    if (c_.native_chunk && n != *c_.native_chunk) {
      raise_value_error(fmt::format(
          "model declares native_chunk={} but its chunk corner returned {} frames at execution_horizon={}: return "
          "the WHOLE native chunk and let the runtime execute its prefix (do not slice to the horizon), or drop "
          "the declaration",
          *c_.native_chunk, n, h));
    }
    // Must come before actions[0] is moved from below.
    if (actions.empty()) raise_value_error("predict_chunk returned an empty chunk; return at least one action");

    model::PredictFrames frames;
    // Frames past the horizon are dropped, and a shorter chunk is kept whole. With 16 frames and h
    // = 8, frame 0 becomes the current action and frames 1 to 7 the replay; with 5 frames, the
    // replay has 4.
    const std::size_t kept = std::min<std::size_t>(actions.size(), h);
    frames.actions.push_back(std::move(actions[0]));
    for (std::size_t i = 1; i < kept; ++i) frames.replay.push_back({std::move(actions[i])});
    return frames;
  });
}

std::shared_ptr<void> PyPredict::hold_for_calls() {
  return hold_python_for_calls();
}

PyPredict::Result<void> PyPredict::on_episode_end(const std::string& episode_id) {
  // A policy without this callable has nothing to be told, so the notice counts as delivered.
  if (!c_.on_episode_end) return {};
  return call_model_python<void, ModelCall::notice>(
      [&] { (void)call(c_.on_episode_end, {nb::str(episode_id.data(), episode_id.size())}); });
}

PyPredict::Result<void> PyPredict::on_close() {
  if (!c_.on_close) return {};
  return call_model_python<void, ModelCall::close>([&] { (void)call(c_.on_close, {}); });
}

std::optional<korvex::error::Error> PyPredict::stopped() const {
  const CallerRun* run = CallerRun::here();
  // Both having no run here and having a run that was not stopped leave the text null, and neither
  // is reported as an error.
  const std::string* text = run ? run->stopped() : nullptr;
  if (!text) return std::nullopt;
  return korvex::error::Error::internal(*text);
}

void register_predict_seed(nb::module_& m) {
  m.def(
      "predict_seed",
      [](nb::handle episode_seed, nb::handle predict_index) {
        const std::int64_t seed = arg_i64(episode_seed, "episode_seed");
        const std::uint64_t index = arg_u64(predict_index, "predict_index");
        // The cast keeps the seed's bits, so negative seeds are accepted: -1 is hashed as eight
        // 0xff bytes.
        return nb::int_(model::predict_seed(static_cast<std::uint64_t>(seed), index));
      },
      nb::arg("episode_seed").none(), nb::arg("predict_index").none(),
      nb::sig("def predict_seed(episode_seed, predict_index)"),
      "The per-predict sampling seed for an episode's `predict_index`-th re-plan.\n\n"
      "For a policy that samples: call it with the context's \"episode_seed\" and its own\n"
      "count of predicts in the episode to seed a generator, and a seeded episode samples\n"
      "the same in every run. Returns an int below 2**32: the low 32 bits of FNV-1a 64\n"
      "over the episode seed's 8 little-endian bytes, the byte 0xfe and the index's 8\n"
      "little-endian bytes.");
}

}  // namespace korvex_py
