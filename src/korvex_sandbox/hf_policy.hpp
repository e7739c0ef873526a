// The gate a Hugging Face source passes before anything is fetched: it runs
// code from the repository, so it needs the caller's trust, and by default a
// full commit id so that what runs cannot change under the same text.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "korvex_sandbox/sandbox_error.hpp"
#include "korvex_sandbox/source_ref.hpp"

namespace korvex_sandbox {

// Exactly 40 hexadecimal digits, either case.
bool is_full_commit_id(std::string_view revision);

// Failures are of the HuggingfacePolicy kind.
tl::expected<void, SandboxError> check_hf_policy(const HfSource& source, bool trust_remote_code,
                                                 bool allow_unpinned_hf);

}  // namespace korvex_sandbox
