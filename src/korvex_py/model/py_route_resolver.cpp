/*
 * Asks a model's Python callable how one route should be served and turns the answer into a route
 * configuration. The resolver packs the whole Python round trip into one closure, which either
 * runs inline or is posted to the blocking executor, with a oneshot channel carrying the outcome
 * back to the waiting coroutine. Inside the closure the contract is converted, the callable is
 * called and the returned dict is checked entry by entry. A Python error raised on the way comes
 * back as an error value, through the shared model call wrapper.
 */
#include "korvex_py/model/py_route_resolver.hpp"
#include "korvex_py/support/c_api.hpp"

#include <memory>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "korvex_base/async/caller_runs.hpp"
#include "korvex_base/async/oneshot.hpp"
#include "korvex_py/adapters/adapter_plan.hpp"
#include "korvex_py/adapters/host_transforms.hpp"
#include "korvex_py/model/python_call.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace model = korvex_runtime::model;

namespace {

using Configured = model::Result<std::optional<model::RouteConfig>>;

// The dict's entry, or an empty handle; a None value counts as absent when
// `none_is_absent`.
nb::object dict_entry(nb::handle dict, const char* key, bool none_is_absent) {
  PyObject* item = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  if (!item || (none_is_absent && item == Py_None)) return nb::object();
  // Takes a reference of its own, so the entry stays alive even if the dict later drops it.
  return nb::borrow(item);
}

// The configure step, interpreter lock held.
std::optional<model::RouteConfig> configure(const SharedPyObject& configure_fn,
                                            const korvex_spaces::EnvContract& contract) {
  nb::object py_contract = env_contract_to_py(contract);
  nb::object result = check(stop_here_if_ended_by_exit([&] { return capi::call_one(configure_fn.get(), py_contract.ptr()); }));
  if (result.is_none()) return std::nullopt;
  if (!PyDict_Check(result.ptr())) {
    raise_type_error(fmt::format("'{}' object cannot be converted to 'dict'", py_type_name(result)));
  }

  // None is not treated as absent here: a plan of None gets past the missing check and goes on to
  // the type check.
  nb::object plan_obj = dict_entry(result, "plan", false);
  if (!plan_obj.is_valid()) raise_value_error("served route is missing 'plan'");
  const korvex_adapters::ResolvedAdapter* plan = as_adapter_plan(plan_obj);
  if (!plan) raise_type_error("served route 'plan' is not an AdapterPlan");

  nb::object customs_obj = dict_entry(result, "customs", false);
  PyCustomTransform customs = customs_obj.is_valid() ? PyCustomTransform::from_py(customs_obj) : PyCustomTransform();
  nb::object obs_enc = dict_entry(result, "obs_encodings", true);
  nb::object action_enc = dict_entry(result, "action_encodings", true);
  PyEncodings encodings = PyEncodings::from_py(obs_enc, action_enc);

  // Checked only after the callable has answered, so a route that answers None needs neither
  // space. Both must be set before they are dereferenced below.
  if (!contract.observation_space) raise_value_error("env contract missing observation_space");
  if (!contract.action_space) raise_value_error("env contract missing action_space");
  return model::RouteConfig(*plan, *contract.observation_space, *contract.action_space,
                            std::make_unique<PyCustomTransform>(std::move(customs)),
                            std::make_unique<PyEncodings>(std::move(encodings)));
}

}  // namespace

asio::awaitable<Configured> PyRouteResolver::resolve(std::string /*env_id*/, model::ContractHandle contract) {
  // The route's id never reaches Python: two routes with equal contracts see
  // equal objects.
  korvex_spaces::EnvContract copy = contract ? *contract : korvex_spaces::EnvContract{};
  // Owns its callable reference and contract copy, because it may run on another thread.
  auto configured = [fn = configure_fn_, copy = std::move(copy)]() -> Configured {
    return call_model_python<std::optional<model::RouteConfig>>([&] { return configure(fn, copy); });
  };
  if (korvex_base::async::CallerRuns::here()) co_return configured();
  auto [tx, rx] = korvex_base::async::make_oneshot<Configured>();
  asio::post(blocking_, [configured = std::move(configured), tx = std::move(tx)]() mutable {
    (void)tx.send(configured());
  });
  std::optional<Configured> outcome = co_await rx.receive();
  // Empty when the sender went away without sending, for example when the posted task was
  // destroyed before it ran.
  if (!outcome) {
    co_return tl::unexpected(korvex::error::Error::internal("configure task panicked: the configure task was dropped"));
  }
  co_return std::move(*outcome);
}

}  // namespace korvex_py
