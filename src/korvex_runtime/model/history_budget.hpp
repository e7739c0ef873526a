// The byte budget of one route's frame windows: what the plan's windows
// would hold across all lanes, against a limit the operator can set in the
// process environment (read at every route resolution).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvex_adapters/plans.hpp"

namespace korvex_runtime::model {

inline constexpr std::string_view kFrameHistoryLimitVariable = "KORVEX_FRAME_HISTORY_LIMIT_BYTES";
inline constexpr std::uint64_t kDefaultFrameHistoryLimit = 2147483648ULL;

// Trimmed, an unsigned decimal with an optional leading "+"; anything else
// (unset included) gives the default.
std::uint64_t frame_history_limit_from(const char* value);
std::uint64_t frame_history_limit();

// The refusal message when the windows of `num_envs` lanes (0 counts as
// one) would exceed `limit`; products and sums saturate.
std::optional<std::string> check_history_budget(const korvex_adapters::ResolvedAdapter& plan,
                                                std::uint32_t num_envs, std::uint64_t limit);

}  // namespace korvex_runtime::model
