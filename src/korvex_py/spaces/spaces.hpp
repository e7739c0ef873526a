// The Python classes `SpaceSpec`, `Space` and `EnvContract` over the native
// space model, and the conversions between such objects and native values
// that other bindings use.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_base/chacha.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace nb = nanobind;

struct PySpaceSpec {
  korvex_spaces::SpaceSpec spec;
};

struct PySpace {
  // The generator is drawn from and replaced under the mutex; the interpreter
  // lock is never held while waiting for it.
  struct Rng {
    std::mutex mutex;
    korvex_base::ChaCha12 generator;
    explicit Rng(std::uint64_t seed) : generator(korvex_base::ChaCha12::from_seed(seed)) {}
  };

  korvex_spaces::SpaceSpec spec;
  std::unique_ptr<Rng> rng;
};

struct PyEnvContract {
  korvex_spaces::EnvContract contract;
};

// A copy of the spec of a SpaceSpec object, or of an object whose `spec`
// attribute holds one (a Space); none otherwise. Never raises.
std::optional<korvex_spaces::SpaceSpec> extract_space_spec(nb::handle obj);

// New Python objects holding copies.
nb::object space_spec_to_py(korvex_spaces::SpaceSpec spec);
nb::object space_to_py(korvex_spaces::SpaceSpec spec);
nb::object env_contract_to_py(korvex_spaces::EnvContract contract);

// A builder result as a new SpaceSpec object, or ValueError with the
// SpaceError display text.
nb::object space_spec_to_pyobject(tl::expected<korvex_spaces::SpaceSpec, korvex_spaces::SpaceError> result);

// A new SpaceSpec object, or RuntimeError "remote environment contract missing {label}".
nb::object required_space_spec_to_py(const std::optional<korvex_spaces::SpaceSpec>& spec, std::string_view label);

// A fresh 64-bit seed from the calling thread's OS-seeded generator.
std::uint64_t fresh_seed();

// Registers `SpaceSpec`, `EnvContract` and `Space`.
void register_space_classes(nb::module_& m);

}  // namespace korvex_py
