/*
 * Pins how a byte limit is read from text and how the stacked frame windows of a resolved adapter
 * are charged against such a limit. The helper builds a plan that holds stacked placements and
 * nothing else. The budget cases then check that plan with a lane count and a limit, where nullopt
 * means it fits and a string is the refusal shown to the user.
 */
#include "korvex_runtime/model/history_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace korvex_runtime::model;
using korvex_adapters::ResolvedAdapter;
using korvex_adapters::StackedPlacement;

TEST(FrameHistoryLimit, TrimmedUnsignedDecimalWithOptionalPlus) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more falls back to the
  // default instead of being clamped. Signs other than a plus are refused outright, so "-0" gives
  // the default, not 0.
  const Case cases[] = {
      {" 11999999 ", 11999999},
      {"+12000000", 12000000},
      {"\t0\n", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", kDefaultFrameHistoryLimit},
      {"-5", kDefaultFrameHistoryLimit},
      {"-0", kDefaultFrameHistoryLimit},
      {"1e7", kDefaultFrameHistoryLimit},
      {"", kDefaultFrameHistoryLimit},
      {"+", kDefaultFrameHistoryLimit},
      {"-", kDefaultFrameHistoryLimit},
      {"12 000", kDefaultFrameHistoryLimit},
      {"\xff", kDefaultFrameHistoryLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_history_limit_from(c.value), c.want) << '"' << c.value << '"';
  EXPECT_EQ(frame_history_limit_from(nullptr), kDefaultFrameHistoryLimit);
}

// Each pair is a span and its bytes per frame, so {4, 1000000} costs 4000000 bytes in every lane.
ResolvedAdapter windows(std::vector<std::pair<std::uint32_t, std::uint64_t>> span_and_bytes) {
  std::vector<StackedPlacement> stacked;
  for (std::size_t i = 0; i < span_and_bytes.size(); ++i) {
    StackedPlacement p;
    p.key = "img" + std::to_string(i);
    p.span = span_and_bytes[i].first;
    p.stack = p.span;
    p.frame_bytes = span_and_bytes[i].second;
    stacked.push_back(std::move(p));
  }
  return ResolvedAdapter({}, {}, std::move(stacked), {}, {});
}

TEST(HistoryBudget, CountsEveryWindowOfEveryLane) {
  const auto plan = windows({{4, 1000000}});
  // 4 x 1000000 x 3 lanes is 12000000, exactly the limit, which still passes.
  EXPECT_EQ(check_history_budget(plan, 3, 12000000), std::nullopt);
  EXPECT_EQ(check_history_budget(plan, 3, 11999999),
            "frame windows would hold 12000000 bytes across 3 lane(s) (4000000 per lane), above the 11999999-byte "
            "budget: shrink stack/size, or raise KORVEX_FRAME_HISTORY_LIMIT_BYTES");
  // No lanes declared counts as one.
  EXPECT_EQ(check_history_budget(plan, 0, 4000000), std::nullopt);
  EXPECT_NE(check_history_budget(plan, 0, 3999999), std::nullopt);
  // Two windows add up per lane.
  EXPECT_NE(check_history_budget(windows({{4, 1000000}, {2, 1}}), 1, 4000001), std::nullopt);
  EXPECT_EQ(check_history_budget(windows({{4, 1000000}, {2, 1}}), 1, 4000002), std::nullopt);
}

TEST(HistoryBudget, HugeWindowsSaturateInsteadOfWrapping) {
  // The first window alone needs 2^31 x 2^40 = 2^71 bytes, which wraps to 0 in 64 bits and would
  // slip under the limit.
  const auto plan = windows({{1u << 31, 1ULL << 40}, {2, 1}});
  auto refused = check_history_budget(plan, 4, 1ULL << 62);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("18446744073709551615 bytes"), std::string::npos) << *refused;
}

}  // namespace
