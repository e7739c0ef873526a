/*
 * Builds error chains ordered from the outermost message to the deepest cause. Each factory puts
 * in at least one link, which reading the front relies on.
 */
#include "korvex_sandbox/step_error.hpp"

#include "korvex_base/os_error.hpp"

namespace korvex_sandbox {

StepError StepError::msg(std::string message) { return StepError(Link{std::move(message), std::nullopt}); }

StepError StepError::os(std::error_code ec) { return StepError(Link{korvex_base::os_error_text(ec), ec}); }

StepError StepError::with_cause(std::string message, StepError cause) {
  StepError e = msg(std::move(message));
  // Message "a" over a cause holding "b", "c" gives "a: b: c" as full text.
  e.chain_.reserve(1 + cause.chain_.size());
  for (Link& l : cause.chain_) e.chain_.push_back(std::move(l));
  return e;
}

std::string StepError::full_text() const {
  std::string out = chain_.front().message;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i].message;
  }
  return out;
}

}  // namespace korvex_sandbox
