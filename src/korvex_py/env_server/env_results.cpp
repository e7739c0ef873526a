// Normalisation of reset() and step() results of served Python environments.
#include "korvex_py/env_server/env_results.hpp"
#include "korvex_py/support/c_api.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "korvex_py/spaces/batch_codec.hpp"
#include "korvex_py/spaces/value_codec.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

constexpr const char* kTimeLimitTruncated = "TimeLimit.truncated";

nb::object tuple_item(nb::handle tuple, Py_ssize_t i) { return nb::borrow(capi::tuple_item(tuple.ptr(), i)); }

[[noreturn]] void raise_step_length(Py_ssize_t length) {
  raise_value_error(fmt::format("env.step() must return 4 legacy Gym values or 5 Gymnasium values, got {}", length));
}

Py_ssize_t step_tuple_length(nb::handle result) {
  if (!PyTuple_Check(result.ptr())) raise_not_instance(result, "tuple");
  const Py_ssize_t length = capi::tuple_size(result.ptr());
  if (length != 4 && length != 5) raise_step_length(length);
  return length;
}

// A one-dimensional ndarray of exactly the wanted dtype is read from its
// buffer: the same numbers as reading its items one by one, without a NumPy
// scalar per lane.
template <typename T>
std::optional<std::vector<T>> flat_array(nb::handle obj) {
  using Item = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, double>;
  constexpr korvex_spaces::DType dtype =
      std::is_same_v<T, bool> ? korvex_spaces::DType::Bool : korvex_spaces::DType::Float64;
  std::optional<std::vector<T>> out;
  with_same_dtype_array(obj, dtype, [&](korvex_spaces::ByteSpan bytes, std::span<const Py_ssize_t> shape) {
    if (shape.size() != 1) return;
    std::vector<T> values(bytes.size() / sizeof(Item));
    for (std::size_t i = 0; i < values.size(); ++i) {
      Item item{};
      std::memcpy(&item, bytes.data() + i * sizeof(Item), sizeof(Item));
      values[i] = static_cast<T>(item);  // a NumPy bool is one byte, 0 or 1
    }
    out = std::move(values);
  });
  return out;
}

std::vector<double> f64_list(nb::handle obj) {
  if (auto values = flat_array<double>(obj)) return std::move(*values);
  return extract_vec<double>(obj, extract_f64);
}
std::vector<bool> bool_list(nb::handle obj) {
  if (auto values = flat_array<bool>(obj)) return std::move(*values);
  return extract_vec<bool>(obj, extract_bool);
}

// The info's "TimeLimit.truncated" entry (a new reference), or a null object.
nb::object time_limit_entry(nb::handle info) {
  if (!PyDict_Check(info.ptr())) return {};
  PyObject* value = PyDict_GetItemString(info.ptr(), kTimeLimitTruncated);  // borrowed
  if (!value) {
    if (PyErr_Occurred()) throw nb::python_error();
    return {};
  }
  return nb::borrow(value);
}

// The legacy vector rule: a list of flags, else the list its tolist() gives,
// else one flag for every lane, else no lane truncated.
std::vector<bool> legacy_vector_truncated(nb::handle infos, std::size_t num_envs) {
  nb::object value = time_limit_entry(infos);
  if (!value.is_valid()) return std::vector<bool>(num_envs, false);
  try {
    return bool_list(value);
  } catch (nb::python_error&) {
    // Not a list of flags; the fallbacks below decide.
  }
  if (has_attr(value, "tolist")) return bool_list(call_method0(value, "tolist"));
  try {
    return std::vector<bool>(num_envs, extract_bool(value));
  } catch (nb::python_error&) {
    return std::vector<bool>(num_envs, false);
  }
}

}  // namespace

ResetParts normalize_reset_result(nb::object result, const korvex_spaces::SpaceSpec& observation_space,
                                  std::optional<std::size_t> lanes) {
  if (PyTuple_Check(result.ptr()) && capi::tuple_size(result.ptr()) == 2) {
    nb::object first = tuple_item(result, 0);
    nb::object second = tuple_item(result, 1);
    if (second.is_none() || PyDict_Check(second.ptr())) {
      if (observation_space.as_tuple()) {
        // A legacy reset of a Tuple space returns the observation alone, and
        // an (item, dict) observation looks like a Gymnasium pair: the pair
        // is one only when its first item is an observation of the space.
        try {
          if (lanes) {
            (void)py_any_to_batched_space_values_with_backend(first, observation_space, *lanes, ValueBackend{false});
          } else {
            (void)py_any_to_space_value_with_backend(first, observation_space, ValueBackend{false});
          }
        } catch (nb::python_error&) {
          return {std::move(result), nb::dict()};
        } catch (const nb::builtin_exception&) {
          return {std::move(result), nb::dict()};
        }
      }
      return {std::move(first), std::move(second)};
    }
  }
  return {std::move(result), nb::dict()};
}

bool legacy_single_truncated(nb::handle info) {
  nb::object value = time_limit_entry(info);
  if (!value.is_valid()) return false;
  return extract_bool(value);
}

SingleStepParts normalize_single_step_result(nb::object result) {
  const Py_ssize_t length = step_tuple_length(result);
  SingleStepParts out;
  if (length == 5) {
    out.observation = tuple_item(result, 0);
    out.reward = extract_f64(tuple_item(result, 1));
    out.terminated = extract_bool(tuple_item(result, 2));
    out.truncated = extract_bool(tuple_item(result, 3));
    out.info = tuple_item(result, 4);
    return out;
  }
  const bool done = extract_bool(tuple_item(result, 2));
  out.info = tuple_item(result, 3);
  out.truncated = done && legacy_single_truncated(out.info);
  out.observation = tuple_item(result, 0);
  out.reward = extract_f64(tuple_item(result, 1));
  out.terminated = done && !out.truncated;
  return out;
}

VectorStepParts normalize_vector_step_result(nb::object result, std::size_t num_envs) {
  const Py_ssize_t length = step_tuple_length(result);
  VectorStepParts out;
  if (length == 5) {
    out.observations = tuple_item(result, 0);
    out.rewards = f64_list(tuple_item(result, 1));
    out.terminated = bool_list(tuple_item(result, 2));
    out.truncated = bool_list(tuple_item(result, 3));
    out.infos = tuple_item(result, 4);
    return out;
  }
  std::vector<bool> dones = bool_list(tuple_item(result, 2));
  out.infos = tuple_item(result, 3);
  out.truncated = legacy_vector_truncated(out.infos, num_envs);
  const std::size_t lanes = std::min(dones.size(), out.truncated.size());
  out.terminated.resize(lanes);
  for (std::size_t i = 0; i < lanes; ++i) out.terminated[i] = dones[i] && !out.truncated[i];
  out.observations = tuple_item(result, 0);
  out.rewards = f64_list(tuple_item(result, 1));
  return out;
}

}  // namespace korvex_py
