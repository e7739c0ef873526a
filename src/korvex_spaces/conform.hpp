// Whether a value belongs to a space, with two severities: a mismatch (wrong
// kind, shape, dtype, length, keys, a Discrete value out of range, a NaN in a
// Box) and a violation (right shape, but outside a soft limit such as Box
// bounds or text length). Exactly one problem is reported per check: the
// first mismatch in walk order, or else the first violation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/errors.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_spaces {

struct ConformOutcome {
  enum class Kind : std::uint8_t { Conforms, Mismatch, Violation };
  Kind kind = Kind::Conforms;
  SpaceError error;  // empty for Conforms

  static ConformOutcome conforms() { return {}; }
  static ConformOutcome mismatch(SpaceError e) { return {Kind::Mismatch, std::move(e)}; }
  static ConformOutcome violation(SpaceError e) { return {Kind::Violation, std::move(e)}; }

  bool is_conforms() const { return kind == Kind::Conforms; }
  bool is_mismatch() const { return kind == Kind::Mismatch; }
  bool is_violation() const { return kind == Kind::Violation; }

  bool operator==(const ConformOutcome&) const = default;
};

struct PolicyOutcome {
  enum class Kind : std::uint8_t { Pass, Warning, Reject };
  Kind kind = Kind::Pass;
  SpaceError error;  // empty for Pass

  static PolicyOutcome pass() { return {}; }
  static PolicyOutcome warning(SpaceError e) { return {Kind::Warning, std::move(e)}; }
  static PolicyOutcome reject(SpaceError e) { return {Kind::Reject, std::move(e)}; }

  bool is_pass() const { return kind == Kind::Pass; }
  bool is_warning() const { return kind == Kind::Warning; }
  bool is_reject() const { return kind == Kind::Reject; }

  bool operator==(const PolicyOutcome&) const = default;
};

// How violations are treated; mismatches are refused under every policy.
class ValidationPolicy {
 public:
  enum Mode : std::uint8_t { Warn = 0, Strict = 1, Off = 2 };

  constexpr ValidationPolicy(Mode mode = Warn) : mode_(mode) {}  // NOLINT: a policy is its mode
  constexpr Mode mode() const { return mode_; }
  constexpr std::uint8_t code() const { return mode_; }
  // "warn", "strict", "off".
  std::string_view name() const;

  // Conforms `value` to `spec` from the root path: a violation passes under
  // Off, warns under Warn and is refused under Strict.
  PolicyOutcome check(const SpaceSpec& spec, const SpaceValue& value) const;

  // The policy a configuration value selects: trimmed of surrounding white
  // space and ASCII-lower-cased, "off" and "strict" select those; anything
  // else, no value, or a value that is not UTF-8, selects Warn.
  static ValidationPolicy parse(std::optional<std::string_view> raw);
  // `parse` of the environment variable KORVEX_VALIDATION_POLICY.
  static ValidationPolicy from_env();

  friend constexpr bool operator==(ValidationPolicy a, ValidationPolicy b) { return a.mode_ == b.mode_; }

 private:
  Mode mode_;
};

inline constexpr std::string_view kValidationPolicyEnv = "KORVEX_VALIDATION_POLICY";

// Outcome for the whole value, at the root path "$".
ConformOutcome conform(const SpaceSpec& spec, const SpaceValue& value);
// The same for a value found at `path`.
ConformOutcome conform_at(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
// Success, or the error of the first mismatch or violation alike.
tl::expected<void, SpaceError> contains(const SpaceSpec& spec, const SpaceValue& value);

// Value-side checks of single kinds. Each refuses a spec of another kind as
// a mismatch ("space is not Box", ...); the Discrete and MultiDiscrete ones
// only ever report mismatches.
ConformOutcome conform_box(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
tl::expected<void, SpaceError> contains_discrete(const SpaceSpec& spec, const SpaceValue& value,
                                                 std::string_view path);
tl::expected<void, SpaceError> contains_multidiscrete(const SpaceSpec& spec, const SpaceValue& value,
                                                      std::string_view path);
ConformOutcome conform_text(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);
ConformOutcome conform_tuple(const SpaceSpec& spec, const SpaceValue& value, std::string_view path);

// Exactly `count` elements of `dtype` from typed Box bound bytes.
tl::expected<std::vector<Scalar>, SpaceError> decode_typed_bounds(ByteSpan bytes, std::size_t count, DType dtype,
                                                                  std::string_view path);

}  // namespace korvex_spaces
