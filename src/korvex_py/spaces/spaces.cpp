// The `SpaceSpec`, `EnvContract` and `Space` classes. None has a Python
// constructor; every accessor that returns a spec or a contract returns a new
// object holding a copy.
#include "korvex_py/spaces/spaces.hpp"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <random>
#include <utility>

#include "korvex_base/text.hpp"
#include "korvex_py/spaces/dtypes.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/spaces/metadata.hpp"
#include "korvex_py/spaces/spec_details.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_spaces/conform.hpp"
#include "korvex_spaces/display.hpp"

namespace korvex_py {

using korvex_spaces::EnvContract;
using korvex_spaces::SpaceSpec;

// Looks at the object itself, then one level down at its `spec` attribute, which is how a PySpace
// is accepted. A PyEnvContract gives nothing, because its `spec` is another contract. The result
// is a copy, so it does not depend on the Python object staying alive. inst_ready guards against
// an instance whose C++ value was never constructed, which must not be read.
std::optional<SpaceSpec> extract_space_spec(nb::handle obj) {
  if (nb::isinstance<PySpaceSpec>(obj) && nb::inst_ready(obj)) return nb::inst_ptr<PySpaceSpec>(obj)->spec;
  PyObject* attr = PyObject_GetAttrString(obj.ptr(), "spec");
  if (!attr) {
    // A failed attribute read only means that this is not one of our objects, so the error is
    // cleared and must not stay pending when the caller goes on to try something else.
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object held = nb::steal(attr);
  if (nb::isinstance<PySpaceSpec>(held) && nb::inst_ready(held)) return nb::inst_ptr<PySpaceSpec>(held)->spec;
  return std::nullopt;
}

// Takes the spec by value and moves it into the new Python object, so callers passing an lvalue
// hand over a copy and keep their own.
nb::object space_spec_to_py(SpaceSpec spec) { return nb::cast(PySpaceSpec{std::move(spec)}); }

// The generator sits behind a unique_ptr because it carries a mutex, which cannot be moved, while
// the PySpace itself is moved into its Python object. Each call draws a new seed, so two spaces
// made from one spec do not share a sequence.
nb::object space_to_py(SpaceSpec spec) {
  return nb::cast(PySpace{std::move(spec), std::make_unique<PySpace::Rng>(fresh_seed())});
}

nb::object env_contract_to_py(EnvContract contract) { return nb::cast(PyEnvContract{std::move(contract)}); }

// Turns the error branch into a ValueError carrying the error's text, and moves the spec out of
// the result otherwise.
nb::object space_spec_to_pyobject(tl::expected<SpaceSpec, korvex_spaces::SpaceError> result) {
  if (!result) raise_value_error(korvex_spaces::to_string(result.error()));
  return space_spec_to_py(std::move(*result));
}

// `label` names the absent field in the RuntimeError, for example "remote environment contract
// missing action_space".
nb::object required_space_spec_to_py(const std::optional<SpaceSpec>& spec, std::string_view label) {
  if (!spec) raise_runtime_error(fmt::format("remote environment contract missing {}", label));
  return space_spec_to_py(*spec);
}

// Each thread seeds its own engine on its first call, and later calls only advance it. Being
// thread_local, the engine needs no lock, whether or not the caller holds the interpreter lock.
std::uint64_t fresh_seed() {
  thread_local std::mt19937_64 source([] {
    std::random_device device;
    // random_device yields 32 bits per call, so two draws fill the high and low halves. The cast
    // must precede the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }());
  return source();
}

namespace {

// Passes the length explicitly, because a string_view need not end in a NUL and may contain one.
nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::str dtype_text(const SpaceSpec& spec) { return text(dtype_name(spec.dtype)); }

std::string spec_repr(const SpaceSpec& spec) { return korvex_spaces::to_string(spec); }

// The accessors only read the held spec and build new Python objects from it, so changing a
// returned list or dict leaves the spec as it was.
void add_spec_accessors(nb::class_<PySpaceSpec>& cls) {
  cls.def_prop_ro(
      "kind", [](const PySpaceSpec& self) { return nb::str(kind_name(self.spec)); },
      "The space's kind: \"box\", \"discrete\", \"multi_binary\", \"multi_discrete\", \"text\",\n"
      "\"dict\" or \"tuple\".");
  cls.def_prop_ro(
      "shape", [](const PySpaceSpec& self) { return dims_to_py(self.spec.shape); },
      "The shape of one value, as a list of ints (empty for scalar, text, dict and tuple spaces).");
  cls.def_prop_ro(
      "dtype", [](const PySpaceSpec& self) { return dtype_text(self.spec); },
      "The element type's name, such as \"float32\", \"int64\" or \"uint8\".");
  cls.def("_details", [](const PySpaceSpec& self) { return space_spec_details(self.spec, true); });
  cls.def("_to_dict", [](const PySpaceSpec& self) { return space_spec_to_pydict(self.spec); });
  // The new space gets a copy of the spec, so it stays valid after this SpaceSpec is gone.
  cls.def(
      "to_space", [](const PySpaceSpec& self) { return space_to_py(self.spec); },
      "A new `Space` over this spec, with a freshly seeded generator of its own.");
  cls.def(
      "to_gym_space", [](const PySpaceSpec& self) { return make_space(self.spec); },
      "A new Gymnasium space equal to this spec (the older `gym` package when Gymnasium\n"
      "is not installed).");
  cls.def("__repr__", [](const PySpaceSpec& self) { return spec_repr(self.spec); });
}

// Keeps absent metadata apart from empty metadata: no map gives None, an empty map gives {}.
nb::object contract_metadata(const EnvContract& c) {
  if (!c.metadata) return nb::none();
  return meta_map_to_pydict(*c.metadata);
}

// The contract stores a missing render mode as an empty string, which Python code sees as None.
nb::object render_mode(const EnvContract& c) {
  if (c.render_mode.empty()) return nb::none();
  return text(c.render_mode);
}

// Makes the same check, with the same message, as required_space_spec_to_py, but returns plain
// data instead of a SpaceSpec object.
nb::dict required_spec_dict(const std::optional<SpaceSpec>& spec, std::string_view label) {
  if (!spec) raise_runtime_error(fmt::format("remote environment contract missing {}", label));
  return space_spec_to_pydict(*spec);
}

// Raises RuntimeError if either space is absent, so a caller never receives a partly filled dict.
// With both absent the message names observation_space, which is checked first.
nb::dict contract_to_dict(const EnvContract& c) {
  nb::dict out;
  out["id"] = text(c.id);
  out["render_mode"] = render_mode(c);
  out["num_envs"] = nb::int_(c.num_envs);
  out["metadata"] = contract_metadata(c);
  out["observation_space"] = required_spec_dict(c.observation_space, "observation_space");
  out["action_space"] = required_spec_dict(c.action_space, "action_space");
  return out;
}

// Absent optional fields are treated in two ways: render_mode and metadata read as None, while the
// two space properties raise. A contract without spaces can therefore still be read for its other
// fields.
void add_contract_accessors(nb::class_<PyEnvContract>& cls) {
  cls.def_prop_ro(
      "id", [](const PyEnvContract& self) { return text(self.contract.id); },
      "The environment's name, such as \"CartPole-v1\".");
  // Returns a whole contract, so `contract.env.id` gives the same text as `contract.id`.
  cls.def_prop_ro(
      "env", [](const PyEnvContract& self) { return env_contract_to_py(self.contract); },
      "A copy of this contract (kept for code that reads `contract.env`).");
  cls.def_prop_ro(
      "spec", [](const PyEnvContract& self) { return env_contract_to_py(self.contract); },
      "A copy of this contract (kept for code that reads `contract.spec`).");
  cls.def_prop_ro(
      "render_mode", [](const PyEnvContract& self) { return render_mode(self.contract); },
      "The environment's render mode, such as \"rgb_array\"; None when it has none.");
  cls.def_prop_ro(
      "num_envs", [](const PyEnvContract& self) { return nb::int_(self.contract.num_envs); },
      "The number of lanes the endpoint serves.");
  cls.def_prop_ro(
      "metadata", [](const PyEnvContract& self) { return contract_metadata(self.contract); },
      "The environment's metadata as a new dict; None when the contract carries none.");
  cls.def_prop_ro(
      "observation_space",
      [](const PyEnvContract& self) {
        return required_space_spec_to_py(self.contract.observation_space, "observation_space");
      },
      "The observation space as a `SpaceSpec`.\n\n"
      "Raises RuntimeError when the contract has none.");
  cls.def_prop_ro(
      "action_space",
      [](const PyEnvContract& self) {
        return required_space_spec_to_py(self.contract.action_space, "action_space");
      },
      "The action space as a `SpaceSpec`.\n\n"
      "Raises RuntimeError when the contract has none.");
  cls.def(
      "to_dict", [](const PyEnvContract& self) { return contract_to_dict(self.contract); },
      "The contract as plain data: a dict with \"id\", \"render_mode\", \"num_envs\",\n"
      "\"metadata\", \"observation_space\" and \"action_space\" (each space a dict with\n"
      "\"kind\", \"shape\", \"dtype\" and \"details\").");
  // Leaves the spaces out, so printing a contract works even when one of them is missing.
  cls.def("__repr__", [](const PyEnvContract& self) {
    return fmt::format("EnvContract(id={}, num_envs={})", korvex_base::quoted(self.contract.id),
                       self.contract.num_envs);
  });
}

// Replaces the generator; the lock is awaited with the interpreter lock released.
void reseed(PySpace& self, std::uint64_t seed) {
  // Built before the lock is taken, which keeps the locked section down to one assignment.
  korvex_base::ChaCha12 generator = korvex_base::ChaCha12::from_seed(seed);
  // The order of these two objects matters. Waiting for the mutex while holding the interpreter
  // lock could deadlock with a thread that holds the mutex and needs the interpreter. Destructors
  // run in reverse, so the mutex is freed before the interpreter lock is taken back.
  ReleasedGil unlocked;
  std::lock_guard<std::mutex> lock(self.rng->mutex);
  self.rng->generator = generator;
}

// Membership takes two steps: the value is first converted to the native form the spec calls for,
// then checked against the spec. Either step can answer False.
bool space_contains(const PySpace& self, nb::handle value) {
  std::optional<korvex_spaces::SpaceValue> converted;
  try {
    // Only the conversion is inside the try block, so an exception thrown by the check below is
    // not turned into False.
    converted = py_any_to_space_value_with_backend(value, self.spec, ValueBackend{true});
  } catch (nb::python_error& e) {
    // A value that does not convert is not a member; interrupts and exits
    // (BaseException that is not an Exception) are passed on.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
  // A value can convert and still not belong, for example by lying outside the bounds, so
  // conversion alone does not settle the answer.
  return korvex_spaces::contains(self.spec, *converted).has_value();
}

void add_space_accessors(nb::class_<PySpace>& cls) {
  cls.def_prop_ro(
      "spec", [](const PySpace& self) { return space_spec_to_py(self.spec); },
      "The space's `SpaceSpec` (a copy).");
  cls.def_prop_ro(
      "kind", [](const PySpace& self) { return nb::str(kind_name(self.spec)); }, "The spec's kind (`SpaceSpec.kind`).");
  cls.def_prop_ro(
      "shape", [](const PySpace& self) { return dims_to_py(self.spec.shape); },
      "The spec's shape, a list of ints (`SpaceSpec.shape`).");
  cls.def_prop_ro(
      "dtype", [](const PySpace& self) { return dtype_text(self.spec); }, "The spec's dtype name (`SpaceSpec.dtype`).");
  // Returning the seed makes a random start repeatable: after `s = space.seed()`, calling
  // `space.seed(s)` restarts the same sequence.
  cls.def(
      "seed",
      [](PySpace& self, nb::handle seed) {
        // Only None asks for a random seed; 0 is used as given. The argument is converted before
        // reseed runs, so a refused seed leaves the current generator in place.
        std::uint64_t value = seed.is_none() ? fresh_seed() : arg_u64(seed, "seed");
        reseed(self, value);
        return nb::int_(value);
      },
      nb::arg("seed").none() = nb::none(), nb::sig("def seed(self, seed=None)"),
      "Reseed the space's generator and return the seed used.\n\n"
      "seed: a non-negative int, or None for a fresh random seed.");
  // Hands over the whole Rng, mutex included, rather than the bare generator, because reseed may
  // replace that generator from another thread. Sampling advances the state, so successive calls
  // continue one sequence.
  cls.def(
      "sample", [](PySpace& self) { return sample_space_value(self.spec, *self.rng); },
      "A random value of the space, drawn from its own generator (see `seed`).\n\n"
      "Arrays come back as `Tensor`, discrete values as int, text as str, Dict and\n"
      "Tuple spaces as dict and tuple.");
  // `.none()` lets a Python None through to space_contains, where it is tested like any other
  // value instead of being refused as an argument.
  cls.def("contains", &space_contains, nb::arg("value").none(), nb::sig("def contains(self, value)"),
          "Whether `value` is a member of the space: False also for a value that does not\n"
          "convert to it (a wrong type or shape).");
  cls.def("__repr__", [](const PySpace& self) { return spec_repr(self.spec); });
}

}  // namespace

// Must run before any of the `*_to_py` helpers that create these objects, since nb::cast can only
// wrap a C++ type already registered with nanobind. The accessors may refer to classes registered
// further down, because their bodies run only when Python code uses them.
void register_space_classes(nb::module_& m) {
  auto spec_cls = nb::class_<PySpaceSpec>(
      m, "SpaceSpec",
      "An immutable description of a space: Box, Discrete, MultiBinary, MultiDiscrete,\n"
      "Text, Dict or Tuple, with its shape, dtype and bounds.\n\n"
      "Made by the `*_space_spec` functions and `space_spec_from_gym_space`, and read\n"
      "from environment contracts; it has no constructor of its own.");
  add_spec_accessors(spec_cls);
  auto contract_cls = nb::class_<PyEnvContract>(
      m, "EnvContract",
      "What an environment endpoint serves: the environment's name, its observation and\n"
      "action spaces, metadata, render mode and lane count.\n\n"
      "Read from `PyEnvServer.env_contract`, `PyEnvClient.handshake()` and the like, and\n"
      "passed to a `PyModel`'s `configure_fn`; it has no constructor of its own.");
  add_contract_accessors(contract_cls);
  auto space_cls = nb::class_<PySpace>(
      m, "Space",
      "A space that can sample and test values: a `SpaceSpec` with a random generator of\n"
      "its own. Made by `SpaceSpec.to_space()`.");
  add_space_accessors(space_cls);
}

}  // namespace korvex_py
