// The package version and the workflow edition this build speaks. Both are
// fixed at build time and reported in handshakes and by the Python module.
#pragma once

#include <string_view>

namespace korvex_base {

inline constexpr std::string_view kPackageVersion = "0.1.0-rc.10";
inline constexpr std::string_view kWorkflowEdition = "2026.06-0.1.0-rc.10";

}  // namespace korvex_base
