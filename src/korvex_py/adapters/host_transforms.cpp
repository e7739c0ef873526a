/*
 * Lets Python callables fill or replace adapter values. The factories take references to the
 * callables while the interpreter lock is held; later each call encodes its argument, runs the
 * callable and decodes the result inside one with_python body. Python errors come back to the C++
 * caller as text in the return value.
 */
#include "korvex_py/adapters/host_transforms.hpp"
#include "korvex_py/support/c_api.hpp"

#include <utility>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_py/adapters/adapter_values.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace apply = korvex_adapters::apply;

namespace {

// Runs `body` under the interpreter lock, taken from whatever thread this
// is; a failure becomes its exception text.
template <typename T, typename Body>
tl::expected<T, std::string> with_python(Body&& body) {
  // Python objects made in `body` must stay local to it, so that they are dropped before the lock
  // is given back; `T` is what outlives the call.
  return call_python<T>(std::forward<Body>(body)).map_error([](const PythonFailure& f) { return f.exception_text(); });
}

// Null and None both become an empty pointer, which repack takes as nothing to run.
SharedPyObject share_if_set(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return nullptr;
  return share_py_object(nb::borrow(obj));
}

// Returns nullopt for success and the error text for failure. The result is decoded into a
// separate value and moved into `value` last, so no failing step can leave it half replaced.
std::optional<std::string> repack(const SharedPyObject& callable, apply::Value& value) {
  if (!callable) return std::nullopt;
  auto replaced = with_python<apply::Value>([&] {
    nb::object arg = encode_value(value);
    nb::object result = check(stop_here_if_ended_by_exit([&] { return capi::call_one(callable.get(), arg.ptr()); }));
    return decode_value(result);
  });
  if (!replaced) return std::move(replaced.error());
  value = std::move(*replaced);
  return std::nullopt;
}

}  // namespace

PyCustomTransform PyCustomTransform::from_py(nb::handle customs) {
  if (!PyDict_Check(customs.ptr())) raise_not_instance(customs, "dict");
  Callables callables;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(customs.ptr(), &pos, &key, &value)) {
    // PyDict_Next lends its references, so the borrow takes one of its own: the callable then
    // outlives the dict, and later changes to the dict have no effect here.
    callables.insert_or_assign(extract_str(key), share_py_object(nb::borrow(value)));
  }
  return PyCustomTransform(std::move(callables));
}

tl::expected<std::optional<apply::Value>, std::string> PyCustomTransform::apply(std::string_view label,
                                                                                std::string_view /*transform*/,
                                                                                const apply::ObsMap& observation) const {
  // The placement alone picks the callable: the caller decided which of its
  // own callables serves which input; a name from a document is never
  // looked up as code.
  const auto it = callables_.find(std::string(label));
  // Checked before with_python, so an unregistered placement fails without waiting for the
  // interpreter lock.
  if (it == callables_.end()) return tl::unexpected(fmt::format("no custom transform registered for '{}'",
                                                                       korvex_base::escaped_in_place(label)));
  auto value = with_python<apply::Value>([&] {
    nb::dict arg = encode_obs_map(observation);
    nb::object result = check(stop_here_if_ended_by_exit([&] { return capi::call_one(it->second.get(), arg.ptr()); }));
    return decode_value(result);
  });
  if (!value) return tl::unexpected(std::move(value.error()));
  // Success carries a value in every case. A callable returning None does not mean "no value":
  // decode_value has no row for None, so its TypeError text is returned above.
  return std::optional<apply::Value>(std::move(*value));
}

PyEncodings PyEncodings::from_py(nb::handle obs, nb::handle action) {
  return PyEncodings(share_if_set(obs), share_if_set(action));
}

// The replacement may be another kind of value: a callable that turns a dict into bytes leaves
// `payload` holding bytes.
std::optional<std::string> PyEncodings::repack_obs(apply::Value& payload) const { return repack(obs_, payload); }

std::optional<std::string> PyEncodings::repack_action(apply::Value& action) const { return repack(action_, action); }

}  // namespace korvex_py
