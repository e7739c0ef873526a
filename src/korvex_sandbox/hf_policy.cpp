/*
 * Decides whether a Hugging Face source may be used at all, from its revision text and two caller
 * flags, without touching the network. Trust is tested first and allow_unpinned_hf does not
 * replace it.
 */
#include "korvex_sandbox/hf_policy.hpp"

#include <algorithm>

namespace korvex_sandbox {

bool is_full_commit_id(std::string_view revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

tl::expected<void, SandboxError> check_hf_policy(const HfSource& source, bool trust_remote_code,
                                                 bool allow_unpinned_hf) {
  auto refuse = [](const char* message) {
    return tl::unexpected(SandboxError::huggingface_policy(StepError::msg(message)));
  };
  if (!trust_remote_code)
    return refuse(
        "hf:// sandbox sources execute remote code from env.py and requirements.txt; pass trust_remote_code=True "
        "only for sources you trust");
  // The opt-out skips both revision checks below, so a missing revision, a branch or a tag passes
  // from here.
  if (allow_unpinned_hf) return {};
  if (!source.revision)
    return refuse(
        "hf:// sandbox sources must pin a full 40-character git SHA by default; pass allow_unpinned_hf=True to opt "
        "into branch/tag resolution");
  // A shortened id such as "abc1234" is refused here too, since its length is 7 and not 40.
  if (!is_full_commit_id(*source.revision))
    return refuse(
        "hf:// sandbox revision must be a full 40-character git SHA by default; pass allow_unpinned_hf=True to opt "
        "into branch/tag resolution");
  return {};
}

}  // namespace korvex_sandbox
