#include "korvex_py/model/py_model_client.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "korvex/address.hpp"
#include "korvex_base/exception_text.hpp"
#include "korvex_base/profile.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/error_mapping.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

using korvex::model::RemoteModel;
using korvex_base::Duration;
using korvex_spaces::SpaceValue;

constexpr ValueBackend kNative{true};

template <typename T>
using EndpointResult = tl::expected<T, korvex::error::Error>;

nb::object attribute(nb::handle obj, const char* name) { return check(PyObject_GetAttrString(obj.ptr(), name)); }

korvex_spaces::SpaceSpec contract_space(nb::handle contract, const char* name) {
  auto spec = extract_space_spec(attribute(contract, name));
  if (!spec) raise_type_error(fmt::format("env contract {} is not a Korvex space spec", name));
  return std::move(*spec);
}

// The contract from the object's attributes, read in a fixed order; any
// object with them will do (the module's EnvContract has them).
korvex_spaces::EnvContract contract_from_attributes(nb::handle obj) {
  korvex_spaces::EnvContract contract;
  contract.id = extract_str(attribute(obj, "id"));
  contract.num_envs = extract_u32(attribute(obj, "num_envs"));
  nb::object render_mode = attribute(obj, "render_mode");
  if (!render_mode.is_none()) contract.render_mode = extract_str(render_mode);
  contract.observation_space = contract_space(obj, "observation_space");
  contract.action_space = contract_space(obj, "action_space");
  nb::object metadata = attribute(obj, "metadata");
  contract.metadata = metadata.is_none() ? korvex_spaces::MetaMap{} : py_any_to_meta_map(metadata);
  return contract;
}

std::optional<double> opt_seconds(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64(obj, name);
}

// The address as the clients show it ("tcp://host:port"), or as given when
// it is not one; quoted where it holds what would not show.
std::string address_shown(const std::string& address) {
  auto parsed = korvex::address::ConnectAddress::parse(address);
  return korvex::address::shown_address(parsed ? korvex::address::to_string(*parsed) : address);
}

[[noreturn]] void raise_timed_out(const char* what, Duration timeout) {
  raise(PyExc_TimeoutError, fmt::format("remote model {} timed out after {}", what, timeout_seconds_text(timeout)));
}

// What a blocking call ended with, raised as Python sees it; the result of
// a completed one.
template <typename T>
T unwrap(RpcOutcome<EndpointResult<T>> outcome, const char* what, const std::optional<Duration>& timeout) {
  using O = RpcOutcome<EndpointResult<T>>;
  if (auto* done = std::get_if<typename O::Completed>(&outcome.outcome)) {
    if (!done->result) raise_endpoint_error(std::move(done->result).error());
    if constexpr (!std::is_void_v<T>) return std::move(*done->result);
    else return;
  }
  if (std::holds_alternative<typename O::TimedOut>(outcome.outcome)) raise_timed_out(what, *timeout);
  if (auto* interrupted = std::get_if<typename O::Interrupted>(&outcome.outcome)) interrupted->error.raise();
  raise_runtime_error(detail::failure_text(std::get<typename O::Failed>(outcome.outcome).failure));
}

// Runs one operation of the remote model after any earlier one has finished
// with it; the interpreter lock is released while it waits. The calling
// thread drives the operation itself (it polls the Join stream for its own
// answer); an operation past its deadline is cancelled and driven to its
// end. Raises on failure and on expiry.
template <typename T, typename Op>
T run_remote(PyModelClient& self, Op op) {
  self.owner.ensure_owned("this client");
  if (!self.remote) raise(PyExc_ConnectionError, "not connected");
  auto task = [](std::shared_ptr<RemoteModel> remote, std::shared_ptr<korvex_base::async::AsyncMutex> busy,
                 Op op) -> asio::awaitable<EndpointResult<T>> {
    auto guard = co_await busy->lock();
    co_return co_await op(*remote);
  };
  auto outcome = [&] {
    ReleasedGil unlocked;
    return run_rpc<EndpointResult<T>>([&] { return task(self.remote, self.busy, std::move(op)); },
                                      self.request_timeout, {}, /*check_signals=*/false);
  }();
  return unwrap<T>(std::move(outcome), "request", self.request_timeout);
}

void construct(PyModelClient* self, nb::handle address_arg, nb::handle contract_arg, nb::handle horizon_arg,
               nb::handle connect_timeout_arg, nb::handle request_timeout_arg) {
  korvex_base::init_tracing("model_client");
  std::string address = arg_str(address_arg, "address");
  korvex_spaces::EnvContract contract = contract_from_attributes(contract_arg);
  const std::uint32_t horizon = arg_u32(horizon_arg, "execution_horizon");
  const auto connect_timeout =
      optional_timeout(opt_seconds(connect_timeout_arg, "connect_timeout_seconds"), "connect_timeout_seconds");
  const auto request_timeout =
      optional_timeout(opt_seconds(request_timeout_arg, "request_timeout_seconds"), "request_timeout_seconds");
  ensure_transport_usable("a client");
  watch_interpreter_exit();
  auto use = std::make_shared<TransportUse>();
  // With a connect timeout the model may still be starting (serve() binds
  // on its own thread) or restarting: a refused attempt, or one whose model
  // went away during the handshake, is tried again after a short pause, and
  // a peer that took the connection waited for, until that
  // timeout, which then reports the last failure as its cause. Without one
  // a refusal fails at once.
  korvex::ConnectAttempts attempts;
  auto connected = [&] {
    ReleasedGil unlocked;
    // `attempts` outlives the operation: an abandoned one is driven to its
    // end before run_rpc returns.
    return run_rpc<EndpointResult<RemoteModel>>(
        [&] {
          return connect_timeout ? RemoteModel::connect_patiently(address, contract, attempts)
                                 : RemoteModel::connect(address, contract);
        },
        connect_timeout, {}, /*check_signals=*/false);
  }();
  if (std::holds_alternative<RpcOutcome<EndpointResult<RemoteModel>>::TimedOut>(connected.outcome)) {
    raise_connect_timed_out(
        fmt::format("remote model connect timed out after {}", timeout_seconds_text(*connect_timeout)), attempts,
        fmt::format("no model endpoint answered at {}", address_shown(address)));
  }
  auto remote = std::make_shared<RemoteModel>(unwrap<RemoteModel>(std::move(connected), "connect", connect_timeout));
  remote->set_execution_horizon(horizon);
  new (self) PyModelClient();
  self->env_id = remote->env_id();
  self->address = remote->client().address();
  self->remote = std::move(remote);
  self->use = std::move(use);
  self->busy = std::make_shared<korvex_base::async::AsyncMutex>();
  self->observation_space = std::move(*contract.observation_space);
  self->action_space = std::move(*contract.action_space);
  self->request_timeout = request_timeout;
}

nb::object predict(PyModelClient& self, nb::handle observation) {
  auto borrow = self.borrow.exclusive();
  SpaceValue value = py_any_to_space_value_with_backend(observation, self.observation_space, kNative);
  SpaceValue action = run_remote<SpaceValue>(self, [value = std::move(value)](RemoteModel& remote) mutable {
    return remote.predict(std::move(value));
  });
  return space_value_to_py_with_backend(action, self.action_space, kNative);
}

void reset(PyModelClient& self, nb::handle seed_arg) {
  std::optional<std::int64_t> seed;
  if (!seed_arg.is_none()) seed = arg_i64(seed_arg, "seed");
  auto borrow = self.borrow.exclusive();
  // A closed client has no episode to begin: starting one cannot fail, so
  // there is nothing to report either.
  self.owner.ensure_owned("this client");
  if (!self.remote) return;
  (void)run_remote<void>(self, [seed](RemoteModel& remote) -> asio::awaitable<EndpointResult<void>> {
    remote.reset(seed);
    co_return EndpointResult<void>{};
  });
}

void close(PyModelClient& self) {
  auto borrow = self.borrow.exclusive();
  // Closed already: the route is released and the stream gone.
  self.owner.ensure_owned("this client");
  if (!self.remote) return;
  run_remote<void>(self, [](RemoteModel& remote) { return remote.close(); });
  // The route is released; the stream goes too, so the server sees this
  // client leave (its idle watchdog counts from here).
  std::shared_ptr<RemoteModel> remote = std::move(self.remote);
  ReleasedGil unlocked;
  remote.reset();
  wait_for_released_calls();
  self.use.reset();
}

}  // namespace

void register_model_client(nb::module_& m) {
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  nb::class_<PyModelClient> cls(
      m, "PyModelClient",
      "Client handle to a model (policy) server: the model-side mirror of\n"
      "`PyEnvClient`. Bound to one env contract (one route) for its lifetime; make one\n"
      "per environment whose actions it asks for.\n\n"
      "address: the endpoint of a `PyModel.serve`, over TCP only (\"tcp://host:port\" or\n"
      "\"host:port\"). env_contract: an `EnvContract` (or any object with its attributes)\n"
      "of one lane. execution_horizon: the horizon announced for the route.\n"
      "connect_timeout_seconds, request_timeout_seconds: bounds of the connect and of\n"
      "each later call; None or 0: none, and then a call waits as long as the model takes\n"
      "(Ctrl-C does not end it). With a connect timeout a model still starting is waited\n"
      "for (a refused connection is tried again); without one a refusal fails at once.\n\n"
      "Raises ConnectionError when the model cannot be reached, TimeoutError past a bound.");
  cls.def("__init__", &construct, nb::arg("address").none(), nb::arg("env_contract").none(),
          nb::arg("execution_horizon").none() = 1, nb::kw_only(), none("connect_timeout_seconds"),
          none("request_timeout_seconds"),
          nb::sig("def __init__(self, address, env_contract, execution_horizon=1, *, connect_timeout_seconds=None, "
                  "request_timeout_seconds=None)"));
  cls.def("predict", &predict, nb::arg("observation").none(), nb::sig("def predict(self, observation)"),
          "The model's action for one observation of the contract's observation space.\n\n"
          "Call `reset()` first to begin an episode. The action comes back as `Tensor`s (ints,\n"
          "str, dicts and tuples for such spaces). Raises RuntimeError before `reset()` or\n"
          "when the model fails, TimeoutError past the request timeout.");
  cls.def("reset", &reset, none("seed"), nb::sig("def reset(self, seed=None)"),
          "Begin a new episode (next predict marks a reset boundary).\n\n"
          "`seed` is the explicit reset seed, if any: it rides on every predict of\n"
          "the episode as the served model's context key \"episode_seed\".");
  cls.def("close", &close, nb::sig("def close(self)"),
          "Report the pending episode ends and release the route on the server; `predict`\n"
          "raises ConnectionError afterwards.");
  cls.def(
      "env_id",
      [](PyModelClient& self) {
        auto borrow = self.borrow.shared();
        return self.env_id;
      },
      nb::sig("def env_id(self)"),
      "The env (adapter) routing key this client uses with the model \u2014 a UUIDv7\nminted at connect.");
  cls.def(
      "address",
      [](PyModelClient& self) {
        auto borrow = self.borrow.shared();
        return self.address;
      },
      nb::sig("def address(self)"),
      "The model endpoint's address, as \"tcp://host:port\".");
  cls.def(
      "observation_space",
      [](PyModelClient& self) {
        auto borrow = self.borrow.shared();
        return make_space(self.observation_space);
      },
      nb::sig("def observation_space(self)"),
      "A new Gymnasium space equal to the contract's observation space.");
  cls.def(
      "action_space",
      [](PyModelClient& self) {
        auto borrow = self.borrow.shared();
        return make_space(self.action_space);
      },
      nb::sig("def action_space(self)"),
      "A new Gymnasium space equal to the contract's action space.");
}

}  // namespace korvex_py
