#include "korvex_sandbox/hf_materialize.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/hf_revision.hpp"
#include "korvex_sandbox/internal/git.hpp"

namespace korvex_sandbox {

using korvex_base::escaped_in_place;
namespace {

namespace fs = std::filesystem;

// Large files stay pointers: the environment's code is what the image needs,
// and neither the clone nor the checkout should download every weight file.
const std::pair<std::string, std::string> kSkipSmudge{"GIT_LFS_SKIP_SMUDGE", "1"};

}  // namespace

tl::expected<void, StepError> materialize_source(std::string_view repo, std::string_view revision,
                                                 const fs::path& destination) {
  std::string url = hf_repo_url(repo);
  std::string rev(revision);
  if (rev.empty()) return tl::unexpected(StepError::msg("revision must not be empty"));
  // The commit comes from the caller or a remote's listing; it must never
  // reach git as an option.
  if (rev.starts_with('-'))
    return tl::unexpected(StepError::msg(fmt::format("revision must not start with '-': '{}'", escaped_in_place(rev))));

  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    fs::remove_all(destination, ec);
    if (ec)
      return tl::unexpected(StepError::with_cause(
          fmt::format("failed to clear existing HF source directory {}", destination.string()), StepError::os(ec)));
  }

  internal::Command with_skip("git", {});
  with_skip.env.push_back(kSkipSmudge);
  auto cloned = internal::run_git({"clone", "--quiet", "--", url, destination.string()},
                                  {fmt::format("failed to clone {}; is git installed?", url),
                                   fmt::format("git clone failed for {}", url), fmt::format("git clone of {}", url)},
                                  internal::kCloneLimit, with_skip);
  if (!cloned) return tl::unexpected(std::move(cloned.error()));

  // The trailing "--" makes git read the revision as a commit, never as a path.
  with_skip.cwd = destination;
  auto checked = internal::run_git({"checkout", "--quiet", rev, "--"},
                                   {fmt::format("failed to checkout {}", rev),
                                    fmt::format("git checkout failed for {}",
                                                rev), fmt::format("git checkout of {}", rev)},
                                   internal::kCheckoutLimit, with_skip);
  if (!checked) return tl::unexpected(std::move(checked.error()));

  if (!fs::exists(destination / "env.py", ec))
    return tl::unexpected(StepError::msg(fmt::format("hf://{} must contain env.py at the repository root", repo)));

  fs::path git_dir = destination / ".git";
  if (fs::is_directory(fs::symlink_status(git_dir, ec))) {
    fs::remove_all(git_dir, ec);
    if (ec)
      return tl::unexpected(StepError::with_cause(
          fmt::format("failed to remove git metadata from HF source directory {}", git_dir.string()),
          StepError::os(ec)));
  }
  return {};
}

}  // namespace korvex_sandbox
