// Wire form of the model service's messages: round trips of every request
// and response, presence rules and the fixed byte forms.
#include <string>

#include <gtest/gtest.h>

#include "korvex/model/v1/model.pb.h"
#include "wire_test_support.hpp"

namespace {

using namespace korvex::model::v1;
using korvex_proto_test::decode;
using korvex_proto_test::decodes;
using korvex_proto_test::record;
using korvex_proto_test::round_trips;
using korvex_proto_test::wire;

// The session and environment ids are fixed, so contexts differ only in their request id.
AdapterContext context(const std::string& request_id) {
  AdapterContext c;
  c.set_session_id("remote-model-5b1f0c1e-8f0c-4c57-9a53-0d8d6a3c3f10");
  c.set_env_id("0190f5a2-7c3b-7def-8a12-000000000001");
  c.set_request_id(request_id);
  return c;
}

// Builds a predict request for two episodes with one row of history. The first episode has seed 0
// and the second has no seed, so a round trip covers both sides of that field's presence. The
// history row is one step behind the request, 41 against 42.
PredictRequest predict() {
  PredictRequest p;
  *p.mutable_context() = context("s:predict:1");
  p.mutable_observation()->add_leaves(std::string(16, '\x02'));
  auto* lane = p.add_episode_info();
  lane->set_episode_id("ep-0");
  lane->set_seed(0);
  p.add_episode_info()->set_episode_id("ep-1");
  auto* row = p.add_history();
  row->mutable_observation()->add_leaves("row");
  row->add_episode_info()->set_episode_id("ep-0");
  row->set_step(41);
  p.set_step(42);
  return p;
}

// Each kind gets a message of its own, because the kinds share a oneof and setting one clears
// another. A grouped request simply repeats the same predict message once per group.
TEST(ModelWire, EveryRequestKindRoundTrips) {
  JoinRequest resolve;
  resolve.set_request_id("s:resolve_adapter");
  auto* r = resolve.mutable_resolve_adapter();
  *r->mutable_context() = context("s:resolve_adapter");
  r->mutable_env_spec()->set_id("CartPole-v1");
  r->set_selected_workflow_edition("2026.06-0.1.0-rc.10");
  r->set_execution_horizon(8);
  r->set_delivers_history(true);
  EXPECT_TRUE(round_trips(resolve));

  JoinRequest single;
  *single.mutable_predict() = predict();
  EXPECT_TRUE(round_trips(single));

  JoinRequest grouped;
  *grouped.mutable_grouped_predict()->add_groups() = predict();
  *grouped.mutable_grouped_predict()->add_groups() = predict();
  EXPECT_TRUE(round_trips(grouped));

  JoinRequest release;
  *release.mutable_release_adapter()->mutable_context() = context("s:release_adapter");
  release.mutable_release_adapter()->set_reason("episode over");
  EXPECT_TRUE(round_trips(release));

  JoinRequest reset;
  *reset.mutable_reset_adapter()->mutable_context() = context("s:reset_adapter:3");
  reset.mutable_reset_adapter()->add_episode_ids("ep-0");
  EXPECT_TRUE(round_trips(reset));

  JoinRequest close;
  close.mutable_close()->set_reason("done");
  EXPECT_TRUE(round_trips(close));
}

TEST(ModelWire, EveryResponseKindRoundTrips) {
  // Each counter gets a different value, 1 to 9, so two fields mixed up in the schema would not
  // cancel out.
  JoinResponse resolved;
  resolved.set_request_id("s:resolve_adapter");
  resolved.set_endpoint_total_ns(1);
  resolved.set_decode_ns(2);
  resolved.set_user_ns(3);
  resolved.set_encode_ns(4);
  resolved.set_queue_ns(5);
  resolved.set_in_flight(6);
  resolved.set_adapter_ns(7);
  resolved.set_held_episodes(8);
  resolved.set_held_state_bytes(9);
  resolved.mutable_resolve_adapter()->set_native_chunk(16);
  resolved.mutable_resolve_adapter()->mutable_history()->add_keys("pixels");
  EXPECT_TRUE(round_trips(resolved));

  JoinResponse predicted;
  *predicted.mutable_predict()->mutable_context() = context("s:predict:1");
  predicted.mutable_predict()->add_actions()->add_leaves("a0");
  predicted.mutable_predict()->add_actions()->add_leaves("a1");
  EXPECT_TRUE(round_trips(predicted));

  JoinResponse grouped;
  auto* results = grouped.mutable_grouped_predict();
  // An action without leaves is still an element of the list, so this result must come back with
  // one action.
  results->add_results()->mutable_response()->add_actions();
  auto* failed = results->add_results()->mutable_error();
  failed->set_code(MODEL_ERROR_CODE_NOT_CONFIGURED);
  failed->set_message("route not resolved");
  EXPECT_TRUE(round_trips(grouped));

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three have unrelated types and the braced list does not compile.
  for (auto build : {+[](JoinResponse& r) { r.mutable_release_adapter(); },
                     +[](JoinResponse& r) { r.mutable_close(); },
                     +[](JoinResponse& r) { r.mutable_reset_adapter(); }}) {
    JoinResponse r;
    build(r);
    EXPECT_TRUE(round_trips(r));
  }

  JoinResponse error;
  error.mutable_error()->set_code(MODEL_ERROR_CODE_BUSY);
  error.mutable_error()->set_is_recoverable(true);
  error.mutable_error()->set_debug_info("queue full");
  EXPECT_TRUE(round_trips(error));
}

TEST(ModelWire, HandshakeAndShutdownWrappersRoundTrip) {
  HandshakeRequest hs;
  hs.mutable_base()->set_protocol_generation("korvex-wire-v1");
  EXPECT_TRUE(round_trips(hs));
  HandshakeResponse answer;
  // An empty error message that was set explicitly makes base more than an empty record, unlike
  // the bare base in the shutdown request below.
  answer.mutable_base()->set_error_message("");
  EXPECT_TRUE(round_trips(answer));
  ShutdownRequest down;
  down.mutable_base();
  EXPECT_TRUE(round_trips(down));
  ShutdownResponse ok;
  ok.mutable_base()->set_message("shutdown accepted");
  EXPECT_TRUE(round_trips(ok));
}

TEST(ModelWire, ResetAdapterAnswerInItsFixedByteFormDecodes) {
  // 0x42 0x00 is the empty reset_adapter member (tag 8) and 0x30 0x01 the total time (tag 6). 0x88
  // 0x01 is a single two-byte key, 136 = 17 << 3, so held_episodes is tag 17 and its value is the
  // final 0x00.
  std::string bytes = wire({0x42, 0x00, 0x30, 0x01, 0x88, 0x01, 0x00});
  auto response = decode<JoinResponse>(bytes);
  EXPECT_EQ(response.kind_case(), JoinResponse::kResetAdapter);
  EXPECT_EQ(response.request_id(), "");
  EXPECT_EQ(response.endpoint_total_ns(), 1u);
  ASSERT_TRUE(response.has_held_episodes());
  EXPECT_EQ(response.held_episodes(), 0u);
  EXPECT_FALSE(response.has_held_state_bytes());
  // The kind comes ahead of a lower tag here, and a writer may order the fields differently, so
  // sizes are compared instead of bytes.
  EXPECT_EQ(response.ByteSizeLong(), bytes.size());
  EXPECT_TRUE(round_trips(response));
}

// Tags from 16 up no longer fit in a one-byte key: adapter_ns is tag 16 (128, written 0x80 0x01)
// and held_state_bytes is tag 18 (144, written 0x90 0x01). Members without content keep their key
// and a zero length.
TEST(ModelWire, EmptyMembersAndHighTagsHaveTheirFixedBytes) {
  JoinResponse release;
  release.mutable_release_adapter();
  EXPECT_EQ(release.SerializeAsString(), wire({0x1A, 0x00}));
  JoinResponse close;
  close.mutable_close();
  EXPECT_EQ(close.SerializeAsString(), wire({0x22, 0x00}));
  JoinResponse reset;
  reset.mutable_reset_adapter();
  EXPECT_EQ(reset.SerializeAsString(), wire({0x42, 0x00}));
  GroupedPredictResult result;
  result.mutable_response();
  EXPECT_EQ(result.SerializeAsString(), wire({0x0A, 0x00}));

  JoinResponse counts;
  counts.set_adapter_ns(0);
  EXPECT_EQ(counts.SerializeAsString(), wire({0x80, 0x01, 0x00}));
  // Clearing removes the field's presence. Setting it to 0 again would leave the three bytes of
  // tag 16 in front of the next field.
  counts.clear_adapter_ns();
  counts.set_held_state_bytes(0);
  EXPECT_EQ(counts.SerializeAsString(), wire({0x90, 0x01, 0x00}));
}

// 0x48 is tag 9 and 0x70 is tag 14, both as varints. The environment service's JoinResponse has
// queue_ns under tag 15 instead, so the timing tags of the two services are not interchangeable.
TEST(ModelWire, TagNineIsSkippedWhileFourteenIsQueueTime) {
  auto skipped = decode<JoinResponse>(wire({0x48, 0x07}));
  EXPECT_FALSE(skipped.has_queue_ns());
  EXPECT_EQ(skipped.kind_case(), JoinResponse::KIND_NOT_SET);
  auto queued = decode<JoinResponse>(wire({0x70, 0x07}));
  ASSERT_TRUE(queued.has_queue_ns());
  EXPECT_EQ(queued.queue_ns(), 7u);
}

TEST(ModelWire, NativeChunkAndHistoryKeepPresence) {
  ResolveAdapterResponse chunked;
  chunked.set_native_chunk(8);
  // The first 0x08 is the key for tag 1, the second is the value 8.
  EXPECT_EQ(chunked.SerializeAsString(), wire({0x08, 0x08}));
  ResolveAdapterResponse history;
  history.mutable_history();
  EXPECT_EQ(history.SerializeAsString(), wire({0x12, 0x00}));
  auto back = decode<ResolveAdapterResponse>(wire({0x12, 0x00}));
  EXPECT_TRUE(back.has_history());
  EXPECT_FALSE(back.has_native_chunk());
  ResolveAdapterResponse zero_chunk;
  // A chunk of 0 is the default value, yet it must still be seen as set.
  zero_chunk.set_native_chunk(0);
  EXPECT_TRUE(decode<ResolveAdapterResponse>(zero_chunk.SerializeAsString()).has_native_chunk());
}

// The request's step tracks presence, so 0 is written (tag 5, 0x28). A history row's step does
// not: 0 is left out and cannot be told from an unset one.
TEST(ModelWire, StepKeepsPresenceOnlyOnPredicts) {
  PredictRequest p;
  p.set_step(0);
  EXPECT_EQ(p.SerializeAsString(), wire({0x28, 0x00}));
  EXPECT_TRUE(decode<PredictRequest>(wire({0x28, 0x00})).has_step());
  ObservationHistoryFrame row;
  row.set_step(0);
  EXPECT_EQ(row.SerializeAsString(), "");
  row.set_step(-1);
  // Negative numbers are sign-extended to 64 bits, and at seven bits per byte that takes ten
  // bytes.
  EXPECT_EQ(row.SerializeAsString().size(), 11u);  // key + ten-byte varint
  EXPECT_EQ(decode<ObservationHistoryFrame>(row.SerializeAsString()).step(), -1);
}

// The failed group has neither a context nor a request id in its result, so its position is the
// only thing that ties it to its request. One group's error also leaves the other group's answer
// in place.
TEST(ModelWire, GroupedOutcomesKeepTheirOrder) {
  GroupedPredictResponse grouped;
  *grouped.add_results()->mutable_response()->mutable_context() = context("g:0");
  grouped.add_results()->mutable_error()->set_message("group 1 failed");
  auto back = decode<GroupedPredictResponse>(grouped.SerializeAsString());
  ASSERT_EQ(back.results_size(), 2);
  EXPECT_EQ(back.results(0).outcome_case(), GroupedPredictResult::kResponse);
  EXPECT_EQ(back.results(0).response().context().request_id(), "g:0");
  EXPECT_EQ(back.results(1).outcome_case(), GroupedPredictResult::kError);
  EXPECT_EQ(back.results(1).error().message(), "group 1 failed");
}

// Code 1 has no name in the schema, so the text form shows the bare number, and encoding gives
// back the same two bytes.
TEST(ModelWire, UnusedErrorCodeSurvivesAndShowsAsNumber) {
  auto error = decode<ModelError>(wire({0x08, 0x01}));
  EXPECT_EQ(static_cast<int>(error.code()), 1);
  EXPECT_EQ(error.SerializeAsString(), wire({0x08, 0x01}));
  EXPECT_NE(error.DebugString().find("code: 1"), std::string::npos) << error.DebugString();
}

// 0x20 is tag 4 as a varint. Its first byte gives 2 and its fifth 0x10 << 28 = 2^32, which is lost
// in a 32-bit field without an error.
TEST(ModelWire, ExecutionHorizonKeepsTheLow32Bits) {
  // 4294967298 = 2^32 + 2
  auto r = decode<ResolveAdapterRequest>(wire({0x20, 0x82, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(r.execution_horizon(), 2u);
}

TEST(ModelWire, RequestIdOfTheWrongWireTypeIsNeverTheId) {
  // protobuf C++ sets a wrongly typed known field aside instead of refusing;
  // either way it never becomes the request id.
  JoinRequest request;
  (void)request.ParseFromString(wire({0x28, 0x01}));
  // 0x28 is tag 5 marked as a varint, while the id is a string under that tag. The parse result is
  // dropped on purpose, since only the empty id matters.
  EXPECT_EQ(request.request_id(), "");
}

TEST(ModelWire, FaultsDeepInsideRefuseTheWholeRequest) {
  // An episode id that is not UTF-8 inside a grouped predict.
  std::string info = record("\x0A", wire({0xFF}));
  std::string group = record("\x1A", info);
  // From the outside in: grouped_predict (tag 6), a group (tag 1), its episode_info (tag 3) and
  // the episode id (tag 1). The bad byte sits four levels down and must still fail the whole
  // request.
  EXPECT_FALSE(decodes<JoinRequest>(record("\x32", record("\x0A", group))));
  // A bad error message inside a grouped answer.
  std::string error = record("\x12", wire({0xC3, 0x28}));
  // The keys lead through the grouped answer (tag 7), a result (tag 1), its error (tag 2) and the
  // message (tag 2). C3 needs a second byte from 80 to BF, and 28 is outside that range.
  EXPECT_FALSE(decodes<JoinResponse>(record("\x3A", record("\x0A", record("\x12", error)))));
  // A bad env id in a release request's context.
  EXPECT_FALSE(decodes<JoinRequest>(record("\x1A", record("\x0A", record("\x12", wire({0x80}))))));
}

}  // namespace
