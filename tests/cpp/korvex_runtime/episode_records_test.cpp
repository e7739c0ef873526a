/*
 * Checks how episode labels are formatted and how the registry numbers episode ids, keeping the
 * first record of an id when later calls name it again.
 */
#include "korvex_runtime/episode_records.hpp"

#include <gtest/gtest.h>

namespace korvex_runtime {
namespace {

TEST(EpisodeLabel, PadsToSixDigitsAndPrintsLongerNumbersWhole) {
  EXPECT_EQ(episode_label(1), "ep-000001");
  EXPECT_EQ(episode_label(123456), "ep-123456");
  EXPECT_EQ(episode_label(1234567), "ep-1234567");
}

TEST(EpisodeRecordRegistry, NumbersNewIdsOnceAndKeepsRecordsOfKnownIds) {
  EpisodeRecordRegistry registry;
  // An empty id gets an empty label and no record. The third slot supplies its own number, 10,
  // while "a" takes the next free one.
  auto first = registry.ensure_for_slots({"a", "", "b"}, false, {std::nullopt, std::nullopt, 10});
  EXPECT_EQ(first.labels, (std::vector<std::string>{"ep-000001", "", "ep-000010"}));
  ASSERT_EQ(first.created.size(), 2u);
  EXPECT_EQ(first.created[0].first, "a");
  EXPECT_EQ(first.created[0].second, (EpisodeRecord{"ep-000001", 1, 0, false}));
  EXPECT_EQ(first.created[1].second, (EpisodeRecord{"ep-000010", 10, 2, false}));
  EXPECT_EQ(registry.minted(), 2);

  auto again = registry.ensure_for_slots({"b", "c"}, true, {});
  // "b" keeps 10. "c" gets 3 because two records exist already; the explicit 10 does not move the
  // count.
  EXPECT_EQ(again.labels, (std::vector<std::string>{"ep-000010", "ep-000003"}));
  ASSERT_EQ(again.created.size(), 1u);
  EXPECT_EQ(again.created[0].second, (EpisodeRecord{"ep-000003", 3, 1, true}));
  EXPECT_EQ(registry.find("b")->follows_previous, false);
  EXPECT_EQ(registry.find("zzz"), nullptr);
}

}  // namespace
}  // namespace korvex_runtime
