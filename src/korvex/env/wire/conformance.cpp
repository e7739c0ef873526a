/*
 * Runs each value of a batch through the validation policy and sorts the outcome into pass, reject
 * or warning. A reject ends the batch with an error. A warning is first looked up in the
 * endpoint's seen set, then collected in the caller's list, which is later folded into the reply's
 * info as a list of maps.
 */
#include "korvex/env/wire/conformance.hpp"

namespace korvex::env::wire {

using korvex_grpc::error::EnvError;
using korvex_grpc::error::EnvErrorCode;
using korvex_spaces::MetaMap;
using korvex_spaces::MetaValue;

bool Conformance::first_report(std::string_view what, std::string_view path) const {
  // One lock covers both lookup and insert, so when two requests raise the same pair at once, just
  // one of them sees it as new.
  std::lock_guard lock(seen_mu_);
  return seen_.emplace(std::string(what), std::string(path)).second;
}

tl::expected<void, EnvError> Conformance::enforce_all(const korvex_spaces::SpaceSpec& space,
                                                      std::span<const korvex_spaces::SpaceValue> values,
                                                      std::string_view what, ConformanceWarnings& warnings) const {
  for (const auto& value : values) {
    auto outcome = policy_.check(space, value);
    if (outcome.is_pass()) continue;
    if (outcome.is_reject()) {
      const bool action = what == "action";
      EnvError e;
      e.code = action ? EnvErrorCode::InvalidAction : EnvErrorCode::Internal;
      e.is_recoverable = action;
      e.message = korvex_spaces::to_string(outcome.error);
      return tl::unexpected(std::move(e));
    }
    if (!first_report(what, outcome.error.path)) continue;
    // Built before the path is moved out on the next line, because the text is made from the same
    // error and begins with that path.
    std::string detail = korvex_spaces::to_string(outcome.error);
    warnings.push_back(ConformanceWarning{std::string(what), std::move(outcome.error.path), std::move(detail)});
  }
  return {};
}

void inject_conformance_warnings(std::optional<MetaMap>& infos, ConformanceWarnings warnings) {
  if (warnings.empty()) return;
  if (!infos) infos.emplace();
  korvex_spaces::MetaList list;
  list.reserve(warnings.size());
  for (auto& w : warnings) {
    MetaMap entry;
    entry.emplace("kind", MetaValue::text(std::move(w.what)));
    entry.emplace("path", MetaValue::text(std::move(w.path)));
    entry.emplace("detail", MetaValue::text(std::move(w.detail)));
    list.push_back(MetaValue::map(std::move(entry)));
  }
  (*infos).insert_or_assign(std::string(kConformanceWarningKey), MetaValue::list(std::move(list)));
}

}  // namespace korvex::env::wire
