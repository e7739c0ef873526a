/*
 * Completes a prepared command as a git run and maps its outcome to output or a StepError. The
 * environment and working folder set in `base` are kept; program, arguments and limit are
 * overwritten.
 */
#include "korvex_sandbox/internal/git.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_sandbox::internal {

tl::expected<Finished, StepError> run_git(std::vector<std::string> args, const GitFailureTexts& texts,
                                          korvex_base::Duration limit, Command base) {
  base.program = "git";
  base.args = std::move(args);
  base.time_limit = limit;
  auto r = run(base);
  if (!r) return tl::unexpected(StepError::with_cause(texts.cannot_start, StepError::os(r.error())));
  // Tested before success, because a timed-out run is also unsuccessful and would be reported as a
  // git failure.
  if (r->timed_out) return tl::unexpected(StepError::msg(fmt::format("{} did not finish within {}", texts.run, limit)));
  if (!r->success)
    return tl::unexpected(StepError::msg(fmt::format("{}: {}", texts.failed, korvex_base::trim(r->err))));
  return std::move(*r);
}

}  // namespace korvex_sandbox::internal
