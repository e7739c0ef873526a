// How the sandbox runs git: the program from the search path with a fixed
// argument list, and a time limit per kind of run so that an unreachable or
// stalled remote ends a start instead of holding it forever.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_sandbox/internal/process.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::internal {

inline constexpr korvex_base::Duration kLsRemoteLimit = korvex_base::Duration::from_secs(120);
inline constexpr korvex_base::Duration kCloneLimit = korvex_base::Duration::from_secs(30 * 60);
inline constexpr korvex_base::Duration kCheckoutLimit = korvex_base::Duration::from_secs(10 * 60);

// The texts of a git run's failures.
struct GitFailureTexts {
  std::string cannot_start;  // the start error becomes its cause
  std::string failed;        // followed by ": " and git's trimmed standard error
  std::string run;           // "{run} did not finish within {limit}"
};

// Runs `git` with the arguments; a successful exit gives its output.
tl::expected<Finished, StepError> run_git(std::vector<std::string> args, const GitFailureTexts& texts,
                                          korvex_base::Duration limit, Command base = Command("git", {}));

}  // namespace korvex_sandbox::internal
