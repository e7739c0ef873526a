/*
 * Mints 1001 ids in a row and requires each to sort strictly after the one before, so duplicates
 * fail too.
 */
#include "korvex_grpc/ids.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MintId, IdsAreVersion7AndSortInMintingOrder) {
  std::string prev = korvex_grpc::mint_id();
  for (int i = 0; i < 1000; ++i) {
    std::string next = korvex_grpc::mint_id();
    ASSERT_EQ(next.size(), 36u);
    ASSERT_EQ(next[14], '7');
    ASSERT_LT(prev, next);
    prev = next;
  }
}

}  // namespace
