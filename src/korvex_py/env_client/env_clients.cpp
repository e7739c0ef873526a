// The Python classes PyEnvClient and PyVectorEnvClient: a served environment
// used from Python, one call at a time per object, values in the module's
// native form (Tensor leaves), with "episode_ids" and "completed_episodes"
// added to the infos and rendered frames decoded.
#include "korvex_py/env_client/env_clients.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "korvex_py/env_client/client_core.hpp"
#include "korvex_py/env_client/env_client_object.hpp"
#include "korvex_py/env_client/render_frame.hpp"
#include "korvex_py/spaces/batch_codec.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/spaces/spaces.hpp"
#include "korvex_py/spaces/tensor.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/value_size.hpp"

namespace korvex_py {

using korvex_spaces::SpaceValue;

namespace {

// Turns Python arguments into one ClientCore call and the reply back into Python values, for a
// single and a vector class that share one registration path. A step or reset takes the exclusive
// borrow, reads its plain arguments, opens a span, resolves the timeout, converts the action or
// options, sends the request and only then builds Python results. The borrow sits in a local, so
// an exception gives it back too. define_client_class binds the parts that differ per class, and
// define_common adds the rest. Each object gets its core in `__init__`, and the methods rely on it
// being set.
constexpr ValueBackend kNative{true};

}  // namespace

// Defined here because the header only forward-declares ClientCore, and deleting through the
// unique_ptr needs the complete type. Both tests allow for a null core, which a
// default-constructed object has.
EnvClientObject::~EnvClientObject() {
  // A copy from before a fork: the connection and its runtime are the
  // parent's, and nothing of them is touched here.
  if (core && core->inherited()) {
    (void)core.release();
    // release() has left the unique_ptr null, so the member destructor that runs after this body
    // deletes nothing. The inherited core is deliberately leaked in this process.
    return;
  }
  // Collected without close(): report the phases, then drop the connection
  // (nothing is sent).
  if (core) core->profiler()->log_summary_once();
}

// Static, so that its address fits the plain function pointer in the object, which the constructor
// fills in. The core must be set when it is called.
std::size_t EnvClientObject::pending_replies_of(const EnvClientObject& self) { return self.core->pending_replies(); }

namespace {

// None stays distinct from a number: timeout_seconds=None goes on as nullopt and leaves the choice
// to resolve_timeout, while 0 goes on as 0.0, which the method docs give the meaning of no
// deadline.
std::optional<double> opt_seconds(nb::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64(obj, name);
}

// None goes on as nullopt and not as an empty map, so reset_rpc receives "no options" as its own
// case.
std::optional<korvex_spaces::MetaMap> decode_options(nb::handle options) {
  if (options.is_none()) return std::nullopt;
  return py_any_to_meta_map(options);
}

// None becomes an empty vector, the same as an empty list, so from here on a reset cannot tell the
// two apart.
std::vector<std::int64_t> read_seeds(nb::handle seeds) {
  if (seeds.is_none()) return {};
  return arg_i64_vec(seeds, "seeds");
}

// Only the type and range of an unsigned 32-bit value matter here. The index is not compared with
// the number of lanes before it goes into the render request.
std::uint32_t read_env_index(nb::handle env_index) { return arg_u32(env_index, "env_index"); }

// Absent infos give a new empty dict and not None, because the callers go on to add their own keys
// to it.
nb::dict info_to_pydict(const std::optional<korvex_spaces::MetaMap>& infos) {
  return infos ? meta_map_to_pydict(*infos) : nb::dict();
}

// A key the endpoint already sent wins: if its infos hold "episode_ids", the client's list is
// dropped and the endpoint's value stays.
void set_if_absent(nb::dict& info, const char* key, nb::handle value) {
  nb::str k(key);
  // The result has three states: 1 present, 0 absent, -1 with a Python error pending. The negative
  // case has to be raised before the value is used as a truth value, or -1 would pass for
  // "present".
  int present = PyDict_Contains(info.ptr(), k.ptr());
  if (present < 0) throw nb::python_error();
  if (!present && PyDict_SetItem(info.ptr(), k.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The length is passed along with the pointer, so an id is not cut at an embedded zero byte. No
// ids give an empty list.
nb::list id_list(const std::vector<std::string>& ids) {
  nb::list out;
  for (const auto& id : ids) out.append(nb::str(id.data(), id.size()));
  return out;
}

// Counts top-level entries, not bytes. The profiler figures below add it to value sizes, so each
// info key weighs one unit whatever its value holds.
std::uint64_t info_entries(const std::optional<korvex_spaces::MetaMap>& infos) { return infos ? infos->size() : 0; }

// std::vector<bool> packs its flags and has no array of bytes to point at, so they are spread to
// one byte each first. {true, false, true} becomes the bytes 1, 0, 1 with shape (3,).
nb::object vector_bool_to_py(const std::vector<bool>& flags) {
  std::vector<std::uint8_t> bytes(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) bytes[i] = flags[i] ? 1 : 0;
  const std::int64_t shape[1] = {static_cast<std::int64_t>(flags.size())};
  return make_tensor(bytes, shape, "bool");
}

// The doubles are viewed as raw bytes in place, in the machine's own byte order. Three rewards
// give a 24-byte span with shape (3,). The span points into `rewards`, so the vector has to stay
// alive and unchanged until make_tensor returns.
nb::object rewards_to_py(const std::vector<double>& rewards) {
  const std::int64_t shape[1] = {static_cast<std::int64_t>(rewards.size())};
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rewards.data()),
                                      rewards.size() * sizeof(double));
  return make_tensor(bytes, shape, "float64");
}

// Takes no borrow itself, so the caller must already hold the exclusive one. Both arguments are
// read before the span opens, so a bad one raises without a render span or a request.
nb::object render_to_py(ClientCore& core, nb::handle env_index, nb::handle timeout_seconds) {
  std::uint32_t index = read_env_index(env_index);
  auto timeout_arg = opt_seconds(timeout_seconds, "timeout_seconds");
  auto span = core.span("render");
  auto timeout = core.resolve_timeout(timeout_arg);
  auto frame = core.render_message(index, timeout);
  if (!frame) return nb::none();
  return decode_render_frame(*frame);
}

// ---- PyEnvClient

nb::tuple single_step(PyEnvClient& self, nb::handle actions, nb::handle timeout_seconds) {
  // Declared first and therefore destroyed last: the object stays borrowed until the phases and
  // the span have ended. A second thread that calls step during the wait finds the flag at -1 and
  // gets a RuntimeError at once.
  auto borrow = self.borrow.exclusive();
  auto timeout_arg = opt_seconds(timeout_seconds, "timeout_seconds");
  ClientCore& core = *self.core;
  auto span = core.span("step");
  auto total = core.profiler()->start("client.step.total");
  auto timeout = core.resolve_timeout(timeout_arg);

  // Converted before the rpc phase starts, so the conversion counts towards the total but not the
  // rpc time, and an action that does not convert raises before any step is sent.
  SpaceValue action = py_any_to_space_value_with_backend(actions, core.action_space(), kNative);
  const bool measure = core.profiler()->enabled();
  // Has to be measured here, since the action is moved into the batch below. The size is worked
  // out only while the profiler is enabled.
  const std::uint64_t action_bytes = measure ? korvex_spaces::space_value_size(action) : 0;
  auto rpc = core.profiler()->start("client.step.rpc");
  // The core steps a batch of lanes, so a single environment is a batch of one. push_back moves
  // the action in, where an initializer list would copy it.
  std::vector<SpaceValue> batch;
  batch.push_back(std::move(action));
  auto result = core.step_rpc(std::move(batch), timeout);

  // Points into `result`, which must stay unmoved until the observation has been converted. Each
  // field of the reply may be empty: the observation then becomes None, the reward 0.0 and the
  // flags False, without reading a front() that does not exist.
  const SpaceValue* obs = result.observations.empty() ? nullptr : &result.observations.front();
  const double reward = result.rewards.empty() ? 0.0 : result.rewards.front();
  const bool terminated = !result.terminated.empty() && result.terminated.front();
  const bool truncated = !result.truncated.empty() && result.truncated.front();
  std::uint64_t bytes = 0;
  // An action of 4 bytes, an observation of 16 and 3 info keys are reported as 23.
  if (measure) bytes = action_bytes + (obs ? korvex_spaces::space_value_size(*obs) : 0) + info_entries(result.infos);
  // Ends before the reply is turned into Python objects. The total phase ends after that with the
  // same figure, so the gap between the two covers the conversions on either side of the request.
  rpc.finish(bytes);

  nb::object observation = obs ? space_value_to_py_with_backend(*obs, core.observation_space(), kNative) : nb::none();
  nb::dict info = info_to_pydict(result.infos);
  set_if_absent(info, "episode_ids", id_list(result.episode_ids));
  // The key is missing while the episode runs on. A step that is both terminated and truncated
  // still ended one episode, so the value is 1 and not 2.
  if (terminated || truncated) set_if_absent(info, "completed_episodes", nb::int_(1));
  total.finish(bytes);
  return nb::make_tuple(observation, nb::float_(reward), nb::bool_(terminated), nb::bool_(truncated), info);
}

nb::tuple single_reset(PyEnvClient& self, nb::handle seeds, nb::handle options, nb::handle timeout_seconds) {
  // Held across the whole reset, as in single_step, so a step from another thread cannot slip in
  // between the request and its reply.
  auto borrow = self.borrow.exclusive();
  auto seed_list = read_seeds(seeds);
  auto timeout_arg = opt_seconds(timeout_seconds, "timeout_seconds");
  ClientCore& core = *self.core;
  auto span = core.span("reset");
  auto total = core.profiler()->start("client.reset.total");
  auto timeout = core.resolve_timeout(timeout_arg);
  auto opts = decode_options(options);
  // Counted now because `opts` is moved into the request below, after which its size says nothing
  // reliable.
  const std::uint64_t option_entries = opts ? opts->size() : 0;

  auto rpc = core.profiler()->start("client.reset.rpc");
  auto result = core.reset_rpc(std::move(seed_list), std::move(opts), timeout);
  const SpaceValue* obs = result.observations.empty() ? nullptr : &result.observations.front();
  const bool measure = core.profiler()->enabled();
  // Groups as (measure && obs) ? size : 0, so a missing observation is never dereferenced.
  const std::uint64_t obs_bytes = measure && obs ? korvex_spaces::space_value_size(*obs) : 0;
  rpc.finish(obs_bytes + info_entries(result.infos));

  nb::object observation = obs ? space_value_to_py_with_backend(*obs, core.observation_space(), kNative) : nb::none();
  nb::dict info = info_to_pydict(result.infos);
  set_if_absent(info, "episode_ids", id_list(result.episode_ids));
  // The total also counts the options sent. With a 16-byte observation, 2 options and 3 info keys,
  // the rpc phase reports 19 and the total 21.
  total.finish(obs_bytes + option_entries + info_entries(result.infos));
  return nb::make_tuple(observation, info);
}

// ---- PyVectorEnvClient

nb::tuple vector_step(PyVectorEnvClient& self, nb::handle actions, nb::handle timeout_seconds) {
  // Same order as single_step, but no profiler phases are started here; the span alone marks the
  // call at this level.
  auto borrow = self.borrow.exclusive();
  auto timeout_arg = opt_seconds(timeout_seconds, "timeout_seconds");
  ClientCore& core = *self.core;
  auto span = core.span("step");
  auto timeout = core.resolve_timeout(timeout_arg);

  // The lane count comes from the core and not from the length of the input, so the converter
  // knows how many actions to expect. The values come back separately, ready for step_rpc, which
  // takes a vector with one entry per lane.
  auto lanes = py_any_to_batched_space_values_with_backend(actions, core.action_space(),
                                                           static_cast<std::size_t>(core.num_envs()), kNative);
  auto result = core.step_rpc(std::move(lanes), timeout);

  nb::object observations = batched_space_values_to_py(result.observations, core.observation_space(),
                                                         batched_leaf_neutral);
  nb::object rewards = rewards_to_py(result.rewards);
  nb::object terminated = vector_bool_to_py(result.terminated);
  nb::object truncated = vector_bool_to_py(result.truncated);
  nb::dict info = info_to_pydict(result.infos);
  set_if_absent(info, "episode_ids", id_list(result.episode_ids));
  // Set on every step, so it is 0 when no episode ended, whereas the single client leaves the key
  // out. If two lanes finish in one step the value is 2.
  set_if_absent(info, "completed_episodes", nb::int_(result.completed_episodes.size()));
  return nb::make_tuple(observations, rewards, terminated, truncated, info);
}

nb::tuple vector_reset(PyVectorEnvClient& self, nb::handle seeds, nb::handle options, nb::handle timeout_seconds) {
  auto borrow = self.borrow.exclusive();
  // The number of seeds is not compared with the number of lanes here; the list goes to the
  // endpoint as given.
  auto seed_list = read_seeds(seeds);
  auto timeout_arg = opt_seconds(timeout_seconds, "timeout_seconds");
  ClientCore& core = *self.core;
  auto span = core.span("reset");
  auto timeout = core.resolve_timeout(timeout_arg);
  auto opts = decode_options(options);

  auto result = core.reset_rpc(std::move(seed_list), std::move(opts), timeout);
  nb::object observations = batched_space_values_to_py(result.observations, core.observation_space(),
                                                         batched_leaf_neutral);
  nb::dict info = info_to_pydict(result.infos);
  // A reset adds only the ids. "completed_episodes" belongs to step, though one sent by the
  // endpoint still passes through in the infos.
  set_if_absent(info, "episode_ids", id_list(result.episode_ids));
  return nb::make_tuple(observations, info);
}

// ---- registration

// The constructor, step and reset of one class; the rest is shared.
template <typename Client, typename Step, typename Reset>
nb::class_<Client> define_client_class(nb::module_& m, const char* name, const char* doc, const char* role, Step step,
                                       const char* step_doc, Reset reset, const char* reset_doc) {
  // `opt` makes None both the default and an accepted value, while `any` accepts None but still
  // requires the argument. Either way the method's own argument reader gets to judge the value.
  auto opt = [](const char* arg) { return nb::arg(arg).none() = nb::none(); };
  auto any = [](const char* arg) { return nb::arg(arg).none(); };
  nb::class_<Client> cls(m, name, doc);
  // The text in nb::sig replaces the signature nanobind would generate and does not shape how
  // arguments are parsed. The nb::arg list does that, so a change to one has to be repeated in the
  // other.
  cls.def(
         "__init__",
         [role](Client* self, nb::handle address, nb::handle connect_timeout, nb::handle request_timeout) {
           // Every argument is read before connecting, so a wrong type raises without touching the
           // endpoint.
           std::string text = arg_str(address, "address");
           auto connect_seconds = opt_seconds(connect_timeout, "connect_timeout_seconds");
           auto request_seconds = opt_seconds(request_timeout, "request_timeout_seconds");
           // `role` is captured as a bare pointer and used at each construction, long after
           // registration, so it has to be a string literal or something else that lives as long
           // as the module.
           auto core = ClientCore::connect(role, text, connect_seconds, request_seconds);
           // nanobind passes raw storage to `__init__`, so the object is built in place. This
           // comes after connect(), which may throw: a failed connection then leaves no half-built
           // Client behind.
           new (self) Client();
           self->core = std::move(core);
           self->pending_replies = &EnvClientObject::pending_replies_of;
         },
         any("address"), nb::kw_only(), opt("connect_timeout_seconds"), opt("request_timeout_seconds"),
         nb::sig("def __init__(self, address, *, connect_timeout_seconds=None, request_timeout_seconds=None)"))
      .def("step", step, any("actions"), nb::kw_only(), opt("timeout_seconds"),
           nb::sig("def step(self, actions, *, timeout_seconds=None)"), step_doc)
      .def("reset", reset, opt("seeds"), opt("options"), nb::kw_only(), opt("timeout_seconds"),
           nb::sig("def reset(self, seeds=None, options=None, *, timeout_seconds=None)"), reset_doc);
  // Returned so that the caller can go on adding methods, as the vector class does with num_envs.
  return cls;
}

// The lambdas take Client& and not the common base, which is not registered with nanobind here.
// Methods that talk to the endpoint borrow exclusively, and those that answer from what the core
// holds borrow shared.
template <typename Client>
void define_common(nb::class_<Client>& cls) {
  auto opt = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  cls.def(
         "render",
         [](Client& self, nb::handle env_index, nb::handle timeout_seconds) {
           auto borrow = self.borrow.exclusive();
           return render_to_py(*self.core, env_index, timeout_seconds);
         },
         nb::arg("env_index") = 0, nb::kw_only(), opt("timeout_seconds"),
         nb::sig("def render(self, env_index=0, *, timeout_seconds=None)"),
         "The frame lane `env_index` renders now: a uint8 `Tensor` of shape (H, W),\n"
         "(H, W, 3) or (H, W, 4), or None when the environment renders no frame.\n\n"
         "On a server of lanes only that lane's environment renders; a served vector\n"
         "environment runs its own render(), which for Gymnasium's renders every\n"
         "sub-environment (a SyncVectorEnv one after another), and the one frame comes back.")
      .def(
          "close",
          [](Client& self) {
            // The core is not reset here, so the readers below, such as address(), still have an
            // object to ask after a close.
            auto borrow = self.borrow.exclusive();
            auto span = self.core->span("close");
            self.core->close_rpc();
          },
          nb::sig("def close(self)"),
          "End this client's session; the server goes on serving and takes the next client.\n\n"
          "Afterwards the calls to the endpoint, and a second `close()`, raise ConnectionError.")
      .def(
          "shutdown",
          [](Client& self, nb::handle reason) {
            auto borrow = self.borrow.exclusive();
            // The default reason applies only when the argument is left out; an explicit None
            // arrives here as None.
            std::string text = arg_str(reason, "reason");
            auto span = self.core->span("shutdown");
            return self.core->shutdown_rpc(std::move(text));
          },
          nb::arg("reason").none() = "owner shutdown", nb::sig("def shutdown(self, reason=\"owner shutdown\")"),
          "Ask the endpoint to shut down; returns whether it accepted (only a server whose\n"
          "`ServeOptions` allow remote shutdown does).")
      .def(
          "handshake",
          [](Client& self) {
            // Shared readers may overlap: two bring the flag to 2, and a step is refused until it
            // is back at 0. In turn, while a step waits with the flag at -1, this raises instead
            // of blocking.
            auto borrow = self.borrow.shared();
            auto span = self.core->span("handshake");
            return env_contract_to_py(self.core->contract());
          },
          nb::sig("def handshake(self)"),
          "The `EnvContract` the endpoint sent when this client connected (no request is sent).")
      .def(
          "address",
          [](Client& self) {
            auto borrow = self.borrow.shared();
            return self.core->address();
          },
          nb::sig("def address(self)"),
          "The address this client connected to.")
      .def(
          "env_id",
          [](Client& self) {
            auto borrow = self.borrow.shared();
            return self.core->env_id();
          },
          nb::sig("def env_id(self)"),
          "This connection's id (a UUIDv7 minted at connect) \u2014 a stable correlation\n"
          "identity, distinct from the human env name on the contract.")
      .def(
          "observation_space",
          [](Client& self) {
            auto borrow = self.borrow.shared();
            return make_space(self.core->observation_space());
          },
          nb::sig("def observation_space(self)"),
          "A new Gymnasium space equal to the endpoint's observation space (one lane's).")
      .def(
          "action_space",
          [](Client& self) {
            auto borrow = self.borrow.shared();
            return make_space(self.core->action_space());
          },
          nb::sig("def action_space(self)"),
          "A new Gymnasium space equal to the endpoint's action space (one lane's).");
}

}  // namespace

// The role string and the step and reset functions are what set the two classes apart. Each class
// is completed by define_common, which deduces its type from the object define_client_class
// returned.
void register_env_clients(nb::module_& m) {
  auto single = define_client_class<PyEnvClient>(
      m, "PyEnvClient",
      "PyEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n"
      "A client of an environment endpoint that serves one environment.\n\n"
      "address: \"unix:///path\", \"tcp://host:port\" or \"host:port\".\n"
      "connect_timeout_seconds: bound of the connect and handshake; None or 0: none. With\n"
      "one, an endpoint still starting is waited for: a refused connection is tried again\n"
      "until then, and TimeoutError's __cause__ is the last failure. Without one, a\n"
      "refusal raises ConnectionError at once.\n"
      "request_timeout_seconds: default deadline of every later call; None or 0: none.\n\n"
      "Calls wait without holding the GIL; Ctrl-C raises KeyboardInterrupt within about\n"
      "100 ms and leaves the client usable. Observations come back as `Tensor`s (ints,\n"
      "str, dicts and tuples for such spaces). Raises ConnectionError when the endpoint\n"
      "cannot be reached, TimeoutError past a deadline.",
      "env_client", &single_step,
      "Step the environment with one action; returns (observation, reward, terminated,\n"
      "truncated, info).\n\n"
      "info gets \"episode_ids\" (a list of one id) and, when the episode ended,\n"
      "\"completed_episodes\": 1. timeout_seconds replaces the request timeout (0: none).",
      &single_reset,
      "Reset the environment; returns (observation, info).\n\n"
      "seeds: None or a list of ints, passed to the endpoint's reset; options: None or a\n"
      "dict, sent as the reset options. info gets \"episode_ids\". timeout_seconds as for\n"
      "`step`.");
  define_common(single);

  auto vector = define_client_class<PyVectorEnvClient>(
      m, "PyVectorEnvClient",
      "PyVectorEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None)\n--\n\n"
      "A client of an environment endpoint that serves two or more lanes (a list of\n"
      "environments or a vector environment); every call covers all lanes at once.\n\n"
      "Arguments, blocking and errors as for `PyEnvClient`.",
      "vector_env_client", &vector_step,
      "Step every lane with one action each; returns (observations, rewards, terminated,\n"
      "truncated, info).\n\n"
      "actions: one batch with an action per lane (a stacked array, a list with one entry\n"
      "per lane, or a dict of such batches). Observations come stacked over the lanes;\n"
      "rewards a float64 `Tensor` and the flags bool `Tensor`s of shape (num_envs,).\n"
      "info (one dict for all lanes) gets \"episode_ids\" and \"completed_episodes\" (the\n"
      "number of episodes this step ended). timeout_seconds replaces the request timeout\n"
      "(0: none).",
      &vector_reset,
      "Reset every lane; returns (observations, info), the observations stacked.\n\n"
      "seeds: None or a list of ints for the lanes in order, passed to the endpoint's reset;\n"
      "options: None or a dict, sent as the reset options. info gets \"episode_ids\".\n"
      "timeout_seconds as for `step`.");
  // Only the vector class has this. It answers from the core without a request, with the same
  // count vector_step uses to split its actions.
  vector.def(
      "num_envs",
      [](PyVectorEnvClient& self) {
        auto borrow = self.borrow.shared();
        return self.core->num_envs();
      },
      nb::sig("def num_envs(self)"),
      "The number of lanes the endpoint serves.");
  define_common(vector);
}

}  // namespace korvex_py
