/*
 * Checks how many payload bytes a Join reply is counted as carrying. The kind of reply that is set
 * decides what counts, so each case builds one kind and compares the total with sizes it knows.
 * Error texts, frames and observation leaves count by their length, and infos by its serialized
 * size.
 */
#include "korvex_grpc/env/payload_size.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_grpc::env;
namespace pb = korvex::env::v1;

TEST(PayloadSize, CountsWhatEachReplyCarries) {
  pb::JoinResponse none;
  EXPECT_EQ(join_response_payload_bytes(none), 0u);

  pb::JoinResponse err;
  err.mutable_error()->set_message("abc");
  EXPECT_EQ(join_response_payload_bytes(err), 3u);
  err.mutable_error()->set_debug_info("12345");
  EXPECT_EQ(join_response_payload_bytes(err), 8u);

  // The final episode has an id, yet the total stays 0: episode records are not counted as
  // payload.
  pb::JoinResponse close;
  close.mutable_close()->add_final_episodes()->set_episode_id("x");
  EXPECT_EQ(join_response_payload_bytes(close), 0u);

  pb::JoinResponse configure;
  configure.mutable_configure();
  EXPECT_EQ(join_response_payload_bytes(configure), 0u);

  pb::JoinResponse render;
  render.mutable_render();
  EXPECT_EQ(join_response_payload_bytes(render), 0u);
  render.mutable_render()->set_frame(std::string(10, 'p'));
  EXPECT_EQ(join_response_payload_bytes(render), 10u);

  pb::JoinResponse step;
  auto* obs = step.mutable_step()->mutable_observation();
  obs->add_leaves(std::string(16, 0));
  obs->add_leaves(std::string(4, 0));
  EXPECT_EQ(join_response_payload_bytes(step), 20u);
  auto& infos = *step.mutable_step()->mutable_infos();
  (*infos.mutable_entries())["k"].set_text("v");
  // The 16 + 4 leaf bytes plus the whole encoded infos, so its key and field framing count too,
  // not just the one-byte text.
  EXPECT_EQ(join_response_payload_bytes(step), 20u + infos.ByteSizeLong());
  EXPECT_GT(infos.ByteSizeLong(), 0u);

  pb::JoinResponse reset;
  reset.mutable_reset()->mutable_observation()->add_leaves(std::string(7, 0));
  EXPECT_EQ(join_response_payload_bytes(reset), 7u);
}

TEST(PayloadSize, SpaceValueLenSumsLeafSlabs) {
  // A null pointer stands for an absent value and counts the same as a value without leaves.
  EXPECT_EQ(space_value_len(nullptr), 0u);
  korvex::spaces::v1::SpaceValue v;
  EXPECT_EQ(space_value_len(&v), 0u);
  v.add_leaves("abc");
  v.add_leaves("");
  v.add_leaves("de");
  EXPECT_EQ(space_value_len(&v), 5u);
}

}  // namespace
