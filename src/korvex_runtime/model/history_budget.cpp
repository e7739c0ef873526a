/*
 * Turns an environment variable's text into a byte limit, and measures a plan's frame windows
 * against a limit passed in by the caller. The check itself never reads the environment, and an
 * empty result means the plan fits.
 */
#include "korvex_runtime/model/history_budget.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "korvex_base/saturating.hpp"
#include "korvex_base/text.hpp"

namespace korvex_runtime::model {

std::uint64_t frame_history_limit_from(const char* value) {
  if (value == nullptr) return kDefaultFrameHistoryLimit;
  const std::string_view raw(value);
  if (!korvex_base::is_utf8(raw)) return kDefaultFrameHistoryLimit;
  auto parsed = korvex_base::parse_int<std::uint64_t>(korvex_base::trim(raw));
  // A parsed zero is kept as a real limit, not swapped for the default, so any plan with a nonzero
  // total is then refused.
  return parsed ? *parsed : kDefaultFrameHistoryLimit;
}

std::uint64_t frame_history_limit() {
  // getenv needs a terminated string, which a string_view does not promise.
  return frame_history_limit_from(std::getenv(std::string(kFrameHistoryLimitVariable).c_str()));
}

std::optional<std::string> check_history_budget(const korvex_adapters::ResolvedAdapter& plan,
                                                std::uint32_t num_envs, std::uint64_t limit) {
  const std::uint64_t lanes = num_envs == 0 ? 1 : num_envs;
  std::uint64_t per_lane = 0;
  for (const auto& window : plan.history_windows()) {
    // Wrapping arithmetic could make a huge plan look small. A span of 4 with 21168-byte frames
    // adds 84672 per lane, or 677376 over 8 lanes.
    per_lane = korvex_base::saturating_add(per_lane,
                                           korvex_base::saturating_mul<std::uint64_t>(window.span, window.frame_bytes));
  }
  const std::uint64_t total = korvex_base::saturating_mul(per_lane, lanes);
  if (total <= limit) return std::nullopt;
  return fmt::format(
      "frame windows would hold {} bytes across {} lane(s) ({} per lane), above the {}-byte budget: shrink "
      "stack/size, or raise {}",
      total, lanes, per_lane, limit, kFrameHistoryLimitVariable);
}

}  // namespace korvex_runtime::model
