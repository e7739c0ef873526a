// The endpoint's check of values against their spaces: every decoded action
// batch and every observation batch goes through the validation policy, and
// warnings reach the client in the step or reset info, once per kind of value
// and place for the life of the endpoint.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"
#include "korvex_spaces/conform.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::env::wire {

// The info key under which warnings travel to the client.
inline constexpr std::string_view kConformanceWarningKey = "korvex.conformance.warning";

struct ConformanceWarning {
  std::string what;    // "action" or "observation"
  std::string path;    // where inside the value, "$" for the root
  std::string detail;  // "{path}: {message}"

  bool operator==(const ConformanceWarning&) const = default;
};

// One request's warnings, in the order they were raised.
using ConformanceWarnings = std::vector<ConformanceWarning>;

class Conformance {
 public:
  explicit Conformance(korvex_spaces::ValidationPolicy policy) : policy_(policy) {}
  // The policy from KORVEX_VALIDATION_POLICY, read now.
  static Conformance from_env() { return Conformance(korvex_spaces::ValidationPolicy::from_env()); }

  Conformance(const Conformance&) = delete;
  Conformance& operator=(const Conformance&) = delete;

  korvex_spaces::ValidationPolicy policy() const { return policy_; }

  // Checks each value from the root on its own. An error under the policy
  // stops the batch: InvalidAction (recoverable) for "action", Internal
  // otherwise; warnings already raised stay in `warnings`. A warning whose
  // (what, path) was reported before by this endpoint is dropped.
  tl::expected<void, korvex_grpc::error::EnvError> enforce_all(const korvex_spaces::SpaceSpec& space,
                                                               std::span<const korvex_spaces::SpaceValue> values,
                                                               std::string_view what,
                                                               ConformanceWarnings& warnings) const;

 private:
  // True when the pair is new.
  bool first_report(std::string_view what, std::string_view path) const;

  korvex_spaces::ValidationPolicy policy_;
  mutable std::mutex seen_mu_;
  mutable std::set<std::pair<std::string, std::string>, std::less<>> seen_;  // only grows
};

// Puts the warnings under kConformanceWarningKey (replacing what was there),
// one map {"kind", "path", "detail"} each; an info that was absent becomes a
// map. No warnings: the info is left exactly as it was.
void inject_conformance_warnings(std::optional<korvex_spaces::MetaMap>& infos, ConformanceWarnings warnings);

}  // namespace korvex::env::wire
