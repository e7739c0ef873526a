// The two ways a host takes part in the apply step: supplying the values of
// custom model inputs, and re-packing payloads and actions of custom
// encodings. Implementations must be callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/apply/lookup.hpp"
#include "korvex_adapters/apply/value.hpp"

namespace korvex_adapters::apply {

class CustomTransform {
 public:
  virtual ~CustomTransform() = default;
  // An absent value leaves the input out of the payload (a hole the host
  // fills later); an error text aborts the observation transform unchanged.
  virtual tl::expected<std::optional<Value>, std::string> apply(std::string_view label, std::string_view transform,
                                                                const ObsMap& observation) const = 0;
};

// Leaves every custom input a hole.
class SkipCustoms final : public CustomTransform {
 public:
  tl::expected<std::optional<Value>, std::string> apply(std::string_view, std::string_view,
                                                        const ObsMap&) const override {
    return std::optional<Value>{};
  }
};

class EncodingTransform {
 public:
  virtual ~EncodingTransform() = default;
  // Both may replace the value; an error text aborts the caller unchanged.
  virtual std::optional<std::string> repack_obs(Value& payload) const = 0;
  virtual std::optional<std::string> repack_action(Value& action) const = 0;
};

// Changes nothing.
class NoEncodings final : public EncodingTransform {
 public:
  std::optional<std::string> repack_obs(Value& value) const override { return keep(value); }
  std::optional<std::string> repack_action(Value& value) const override { return keep(value); }

 private:
  static std::optional<std::string> keep(Value&) { return std::nullopt; }
};

}  // namespace korvex_adapters::apply
