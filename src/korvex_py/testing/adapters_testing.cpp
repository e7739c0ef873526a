#include "korvex_py/testing/adapters_testing.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/stateful/frame_history.hpp"
#include "korvex_adapters/stateful/obs_map.hpp"
#include "korvex_py/adapters/adapter_functions.hpp"
#include "korvex_py/adapters/adapter_plan.hpp"
#include "korvex_py/adapters/adapter_values.hpp"
#include "korvex_py/adapters/host_transforms.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace ka = korvex_adapters;
namespace apply = korvex_adapters::apply;

namespace {

const ka::ResolvedAdapter& plan_of(nb::handle plan) {
  const ka::ResolvedAdapter* p = as_adapter_plan(plan);
  if (p == nullptr) raise_not_instance(plan, "AdapterPlan");
  return *p;
}

// Runs `body` on a new native thread with the interpreter lock released, as
// the model engine's threads run the apply step.
template <typename T, typename Body>
T on_native_thread(Body&& body) {
  std::optional<T> out;
  {
    nb::gil_scoped_release release;
    std::thread worker([&] { out.emplace(body()); });
    worker.join();
  }
  return std::move(*out);
}

// The model engine's path: the observation converted as a served
// environment converts it, made into the observation map, assembled with a
// fresh plan and fresh windows.
nb::object engine_assemble(nb::handle env_tags_json, nb::handle observation_space, nb::handle action_space,
                           nb::handle model_spec_json, nb::handle observation) {
  ka::spec::EnvTags tags = de_env_tags(extract_str(env_tags_json));
  ka::spec::ModelSpec model = de_model_spec(extract_str(model_spec_json));
  korvex_spaces::SpaceSpec obs_spec = parse_space(observation_space);
  korvex_spaces::SpaceSpec act_spec = parse_space(action_space);
  auto plan = or_value_error(ka::resolver::resolve(tags, ka::SpaceView::from(obs_spec),
                                                   ka::SpaceView::from(act_spec), model, true));
  korvex_spaces::SpaceValue value = py_any_to_space_value_with_backend(observation, obs_spec, ValueBackend{false});
  const auto referenced = plan.referenced_obs_keys();
  const std::set<std::string, std::less<>> keys(referenced.begin(), referenced.end());
  auto payload = on_native_thread<tl::expected<apply::Value, std::string>>([&]() -> tl::expected<apply::Value, std::string> {
    auto obs = ka::stateful::space_value_to_obs_map(value, obs_spec, keys);
    if (!obs) return tl::unexpected(obs.error());
    ka::stateful::FrameBuffers buffers;
    return ka::stateful::assemble_obs(plan, *obs, "", buffers, apply::SkipCustoms(), apply::NoEncodings());
  });
  return encode_value(or_value_error(std::move(payload)));
}

// assemble_obs with the host's callables, run on a native thread.
nb::object host_assemble(nb::handle plan_obj, nb::handle raw_obs, nb::handle customs, nb::handle obs_encodings) {
  const ka::ResolvedAdapter& plan = plan_of(plan_obj);
  apply::ObsMap obs = decode_referenced_obs(raw_obs, plan.referenced_obs_keys());
  const PyCustomTransform custom = customs.is_none() ? PyCustomTransform() : PyCustomTransform::from_py(customs);
  const PyEncodings encodings = PyEncodings::from_py(obs_encodings, nb::none());
  auto payload = on_native_thread<tl::expected<apply::Value, std::string>>([&] {
    ka::stateful::FrameBuffers buffers;
    return ka::stateful::assemble_obs(plan, obs, "", buffers, custom, encodings);
  });
  return encode_value(or_value_error(std::move(payload)));
}

// One repack of `value` through the action side, run on a native thread:
// the new value, or the error text as a ValueError.
nb::object host_repack_action(nb::handle action_encodings, nb::handle value) {
  apply::Value v = decode_value(value);
  const PyEncodings encodings = PyEncodings::from_py(nb::none(), action_encodings);
  auto error = on_native_thread<std::optional<std::string>>([&] { return encodings.repack_action(v); });
  if (error) raise_value_error(*error);
  return encode_value(v);
}

// With the interpreter lock held here, a native thread asks the host
// transforms that have nothing to call: without callables the encodings and
// an unregistered custom input answer without taking the lock. Returns the
// custom input's error text, or None when the thread did not finish in time
// (it waited for the lock).
nb::object host_calls_without_python(nb::handle raw_obs) {
  apply::Value payload = decode_value(raw_obs);
  const PyEncodings encodings;
  const PyCustomTransform custom;
  auto done = std::async(std::launch::async, [&]() -> std::string {
    if (auto e = encodings.repack_obs(payload)) return *e;
    if (auto e = encodings.repack_action(payload)) return *e;
    auto filled = custom.apply("a[2]", "pkg:fn", apply::ObsMap{});
    return filled ? std::string("filled") : filled.error();
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the waiting thread in, so it can end before the future is dropped.
    nb::gil_scoped_release release;
    done.wait();
    return nb::none();
  }
  std::string text = done.get();
  return nb::str(text.data(), text.size());
}

// Leaves the plan's windows as a fault escaping a call would leave them.
void poison_plan_windows(nb::handle plan_obj) {
  PyAdapterPlan* plan = nullptr;
  if (!nb::try_cast<PyAdapterPlan*>(plan_obj, plan) || plan == nullptr) raise_not_instance(plan_obj, "AdapterPlan");
  std::lock_guard<std::mutex> lock(plan->windows->mutex);
  plan->windows->poisoned = true;
}

}  // namespace

void register_adapters_testing(nb::module_& t) {
  auto any = [](const char* name) { return nb::arg(name).none(); };
  t.def("adapters_poison_plan_windows", &poison_plan_windows, any("plan"));
  t.def("adapters_value_roundtrip", [](nb::handle obj) { return encode_value(decode_value(obj)); }, any("obj"));
  t.def("adapters_engine_assemble", &engine_assemble, any("env_tags_json"), any("observation_space"),
        any("action_space"), any("model_spec_json"), any("observation"));
  t.def("adapters_host_assemble", &host_assemble, any("plan"), any("raw_obs"), any("customs") = nb::none(),
        any("obs_encodings") = nb::none());
  t.def("adapters_host_repack_action", &host_repack_action, any("action_encodings"), any("value"));
  t.def("adapters_host_calls_without_python", &host_calls_without_python, any("raw_obs"));
}

}  // namespace korvex_py
