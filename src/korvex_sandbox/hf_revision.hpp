// Pinning a Hugging Face source to one commit: a full commit id is taken as
// it is, a tag, branch or the default head is looked up with `git ls-remote`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_sandbox/source_ref.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

// The HTTPS address of the repository on the Hub's git endpoint.
std::string hf_repo_url(std::string_view repo);

// The commit the source's revision names (a tag before a branch of the same
// name; the default head without a revision).
tl::expected<std::string, StepError> resolve_revision(const HfSource& source);

// The one commit a listing for `wanted` names, none for an empty listing.
// An annotated tag is listed as the tag object and, behind "^{}", the commit
// it points to; the commit is taken.
tl::expected<std::optional<std::string>, StepError> parse_ls_remote_unique(std::string_view listing,
                                                                           std::string_view wanted);

}  // namespace korvex_sandbox
