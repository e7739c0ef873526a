// How the sandbox runs git: the program from the search path with a fixed
// argument list, and a time limit per kind of run so that an unreachable or
// stalled remote ends a start instead of holding it forever.
#pragma once

#include "korvex_base/duration.hpp"
#include "korvex_sandbox/internal/process.hpp"

namespace korvex_sandbox::internal {

inline constexpr korvex_base::Duration kLsRemoteLimit = korvex_base::Duration::from_secs(120);
inline constexpr korvex_base::Duration kCloneLimit = korvex_base::Duration::from_secs(30 * 60);
inline constexpr korvex_base::Duration kCheckoutLimit = korvex_base::Duration::from_secs(10 * 60);

// The program name, for tests that put a stand-in first on the search path.
inline constexpr const char* kGit = "git";

}  // namespace korvex_sandbox::internal
