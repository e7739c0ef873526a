// The host's part of applying an adapter plan, supplied as Python callables:
// custom model inputs filled by a callable chosen by the input's placement,
// and custom encodings that re-pack the assembled payload and the model
// action. Called from the model engine's threads; each call takes the
// interpreter lock only when there is a callable to run, and holds it for
// that call alone. Only callables the caller passed in are ever called.
// A call blocks its thread until it holds the interpreter lock, so it must
// not be made while an async lock is held that a Python thread may wait on.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/host_transforms.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PyCustomTransform final : public korvex_adapters::apply::CustomTransform {
 public:
  // Placement string ("<root>", "a.b", "a[2]") to callable.
  using Callables = std::unordered_map<std::string, SharedPyObject>;

  PyCustomTransform() = default;
  explicit PyCustomTransform(Callables callables) : callables_(std::move(callables)) {}

  // Built from a dict (interpreter lock held): each str key to its value,
  // which is not checked here; calling it is what fails. TypeError for
  // anything but a dict (None included) and for a key that is not a str.
  static PyCustomTransform from_py(nb::handle customs);

  // The callable registered for `label` (the entrypoint name is not used),
  // called with a dict of the observation's values; its result read with
  // decode_value. An unregistered placement: "no custom transform registered
  // for '{label}'"; a Python failure: the exception's text. Never leaves
  // the hole unfilled.
  tl::expected<std::optional<korvex_adapters::apply::Value>, std::string> apply(
      std::string_view label, std::string_view transform,
      const korvex_adapters::apply::ObsMap& observation) const override;

  bool empty() const { return callables_.empty(); }

 private:
  Callables callables_;
};

class PyEncodings final : public korvex_adapters::apply::EncodingTransform {
 public:
  PyEncodings() = default;
  PyEncodings(SharedPyObject obs, SharedPyObject action) : obs_(std::move(obs)), action_(std::move(action)) {}

  // Each side's callable; None or a null handle means none (interpreter lock
  // held). The objects are not checked here; calling them is what fails.
  static PyEncodings from_py(nb::handle obs, nb::handle action);

  // Without that side's callable: success, the value untouched, no lock
  // taken. Otherwise the callable's result replaces the value; on any
  // failure the value stays as it was and the exception's text is returned.
  std::optional<std::string> repack_obs(korvex_adapters::apply::Value& payload) const override;
  std::optional<std::string> repack_action(korvex_adapters::apply::Value& action) const override;

 private:
  SharedPyObject obs_;
  SharedPyObject action_;
};

}  // namespace korvex_py
