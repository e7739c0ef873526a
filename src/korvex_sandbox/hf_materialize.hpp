// Fetching a Hugging Face source into an image build context: the work tree
// at the pinned commit, large files left as pointers, without git metadata.
#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

// Clears `destination`, clones the repository into it, checks out
// `revision`, requires env.py at its root and removes the .git folder.
tl::expected<void, StepError> materialize_source(std::string_view repo, std::string_view revision,
                                                 const std::filesystem::path& destination);

}  // namespace korvex_sandbox
