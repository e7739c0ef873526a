// The three-way edition floor: the session runs at what all three offer, a
// runtime older than environment and model is named in a warning, and no
// common edition lists every offer.
#include "korvex_grpc/model/floor.hpp"

#include <gtest/gtest.h>

#include "korvex_base/log.hpp"

namespace korvex_grpc::model {
namespace {

using korvex_proto::SessionOffer;

// Taken from the runtime's own list, so the expectations follow whatever edition comes first there
// instead of a fixed literal. The list must not be empty, because front() is called without a
// check.
const std::string kOurs = korvex_proto::supported_workflow_editions().front();

TEST(EnvFloor, SameOffersGiveOurEditionWithoutWarning) {
  korvex_base::log::testing::Capture capture;
  auto floor = env_floor(SessionOffer{{kOurs}}, SessionOffer{{kOurs}});
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->session_edition, kOurs);
  EXPECT_EQ(floor->env_model_edition, kOurs);
  EXPECT_TRUE(capture.records().empty());
}

// Both peers also offer an edition this runtime lacks. The session stays at the shared kOurs while
// env_model_edition reports the newer one. The two lists hold the editions in opposite order, so
// the result cannot rest on one fixed position.
TEST(EnvFloor, NewerEditionOfEnvAndModelWarnsAndKeepsTheOlder) {
  const std::string newer = "2099.01-9.9.9";
  korvex_base::log::testing::Capture capture;
  auto floor = env_floor(SessionOffer{{kOurs, newer}}, SessionOffer{{newer, kOurs}});
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->session_edition, kOurs);
  EXPECT_EQ(floor->env_model_edition, newer);
  auto records = capture.records();
  // An assertion that stops the test, because the lines below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, korvex_base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "korvex_grpc::floor");
  EXPECT_EQ(records[0].message, "runtime is the limiting tier: env and model support workflow edition " + newer +
                                    " but this runtime caps the session to " + kOurs +
                                    " \u2014 upgrade the runtime to run at the newer edition");
  EXPECT_EQ(*records[0].field("selected_workflow_edition"), kOurs);
  EXPECT_EQ(*records[0].field("desired_workflow_edition"), newer);
}

// An empty offer leaves nothing in common even though env and runtime agree. The error prints each
// offer as a bracketed list of quoted editions, and the empty one as [].
TEST(EnvFloor, NoCommonEditionListsEveryOffer) {
  auto floor = env_floor(SessionOffer{{kOurs}}, SessionOffer{});
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error(),
            Error(error::ProtocolError::handshake_failed(
                "no mutual workflow edition across env, model, and runtime: env=[\"" + kOurs + "\"], model=[], runtime=[\"" +
                kOurs + "\"]; the runtime re-frames env<->model traffic, so a session can only run at an edition all three support")));
}

}  // namespace
}  // namespace korvex_grpc::model
