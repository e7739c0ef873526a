/*
 * Checks how requests of one Join stream are ordered by route. A key is first read from the
 * request, then RouteTails returns a pair for it: the gates to wait on and the senders that
 * release whoever comes next. The tests look at how many of each there are, without running a
 * request.
 */
#include "korvex_grpc/model/route_tails.hpp"

#include <gtest/gtest.h>

namespace korvex_grpc::model {
namespace {

namespace pb = korvex::model::v1;

pb::JoinRequest predict_for(const std::string& env_id) {
  pb::JoinRequest r;
  auto* p = r.mutable_predict();
  if (!env_id.empty()) p->mutable_context()->set_env_id(env_id);
  return r;
}

// The environment id is the key for predict, reset, release and resolve. A missing context and an
// empty id both mean no key, and a grouped predict has a function of its own, which gives nullopt
// for a plain predict.
TEST(RouteKeys, OnlyKeyedKindsWithANonEmptyEnvIdHaveOne) {
  EXPECT_EQ(join_request_route_key(predict_for("a")), "a");
  EXPECT_EQ(join_request_route_key(predict_for("")), std::nullopt);
  pb::JoinRequest no_context;
  no_context.mutable_predict();
  EXPECT_EQ(join_request_route_key(no_context), std::nullopt);
  pb::JoinRequest reset;
  reset.mutable_reset_adapter()->mutable_context()->set_env_id("r");
  EXPECT_EQ(join_request_route_key(reset), "r");
  pb::JoinRequest release;
  release.mutable_release_adapter()->mutable_context()->set_env_id("x");
  EXPECT_EQ(join_request_route_key(release), "x");
  pb::JoinRequest resolve;
  resolve.mutable_resolve_adapter()->mutable_context()->set_env_id("y");
  EXPECT_EQ(join_request_route_key(resolve), "y");
  pb::JoinRequest close;
  close.mutable_close();
  EXPECT_EQ(join_request_route_key(close), std::nullopt);
  EXPECT_EQ(join_request_route_key(pb::JoinRequest()), std::nullopt);
  EXPECT_EQ(grouped_predict_route_keys(predict_for("a")), std::nullopt);
}

// From b, a, an empty id, b, c and a group without context, the keys are b, a, c. A grouped
// predict without groups gives an empty list, not nullopt, so it still counts as grouped.
TEST(RouteKeys, GroupedKeysAreDistinctInFirstAppearanceOrder) {
  pb::JoinRequest r;
  auto* g = r.mutable_grouped_predict();
  for (const char* id : {"b", "a", "", "b", "c"}) {
    auto* p = g->add_groups();
    if (*id) p->mutable_context()->set_env_id(id);
  }
  g->add_groups();  // no context
  EXPECT_EQ(grouped_predict_route_keys(r), (std::vector<std::string>{"b", "a", "c"}));
  pb::JoinRequest empty;
  empty.mutable_grouped_predict();
  EXPECT_EQ(grouped_predict_route_keys(empty), std::vector<std::string>{});
}

TEST(RouteTails, ASecondRequestOfAKeyWaitsForTheFirst) {
  RouteTails tails;
  auto [first_gate, first_release] = tails.next_keyed_gate("a");
  EXPECT_EQ(first_gate.size(), 0u);
  auto [second_gate, second_release] = tails.next_keyed_gate("a");
  EXPECT_EQ(second_gate.size(), 1u);
  auto [other_gate, other_release] = tails.next_keyed_gate("b");
  EXPECT_EQ(other_gate.size(), 0u);
  auto [unkeyed_gate, unkeyed_release] = tails.next_keyed_gate(std::nullopt);
  EXPECT_EQ(unkeyed_gate.size(), 0u);
  // An unkeyed request gets a sender too but leaves no tail, so size() below counts only a and b.
  EXPECT_EQ(unkeyed_release.size(), 1u);
  EXPECT_EQ(tails.size(), 2u);
}

// The sender for a is fired and the one for b is dropped, and both count as released. The call for
// c then clears the two finished tails, leaving one.
TEST(RouteTails, CompletedTailsArePrunedAndDroppedSendersCount) {
  RouteTails tails;
  {
    auto [gate, release] = tails.next_keyed_gate("a");
    fire_all(release);
  }
  {
    auto gate_release = tails.next_keyed_gate("b");
    // Released by being dropped.
  }
  auto [gate, release] = tails.next_keyed_gate("c");
  EXPECT_EQ(tails.size(), 1u);
}

// The grouped request waits on the tails of a and b, while c has none yet, so it has 2 gates and 3
// senders.
TEST(RouteTails, GroupedGateWaitsForEachKeyAndCloseWaitsForAll) {
  RouteTails tails;
  auto a = tails.next_keyed_gate("a");
  auto b = tails.next_keyed_gate("b");
  auto grouped = tails.next_multi_keyed_gate({"a", "b", "c"});
  EXPECT_EQ(grouped.first.size(), 2u);
  EXPECT_EQ(grouped.second.size(), 3u);
  // The grouped request replaced the tail of b, so this one waits on it alone and not on the first
  // b as well.
  auto later_b = tails.next_keyed_gate("b");
  EXPECT_EQ(later_b.first.size(), 1u);
  auto close = tails.close_all_gate();
  // The tails at this point are a and c from the grouped request and b from the later one. Closing
  // takes all three and empties the table.
  EXPECT_EQ(close.first.size(), 3u);
  EXPECT_TRUE(close.second.empty());
  EXPECT_EQ(tails.size(), 0u);
}

}  // namespace
}  // namespace korvex_grpc::model
