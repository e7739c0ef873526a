// Wire form of the environment service's messages: round trips of every
// request and response, presence rules and the fixed byte forms.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "korvex/env/v1/env.pb.h"
#include "wire_test_support.hpp"

namespace {

using namespace korvex::env::v1;
using korvex_proto_test::decode;
using korvex_proto_test::decodes;
using korvex_proto_test::record;
using korvex_proto_test::round_trips;
using korvex_proto_test::same_message;
using korvex_proto_test::wire;

// Fills an episode record in which only env_index varies, so that several of them in one message
// can be told apart by lane. The seed and the reward are negative to cover signed values.
EpisodeMetadata episode(std::uint32_t lane) {
  EpisodeMetadata e;
  e.set_episode_id("0190f5a2-7c3b-7def-8a12-000000000001");
  e.set_seed(-5);
  e.set_env_index(lane);
  e.set_step_count(200);
  e.set_cumulative_reward(-13.25);
  e.set_truncated(true);
  e.set_start_timestamp_ns(1'700'000'000'000'000'000);
  e.set_end_timestamp_ns(1'700'000'001'000'000'000);
  (*e.mutable_final_info()->mutable_entries())["score"].set_number(3.5);
  return e;
}

// The request kinds share a oneof, where setting one clears the others, so each kind is built in
// its own message.
TEST(EnvWire, EveryRequestKindRoundTrips) {
  JoinRequest reset;
  reset.set_request_id("grpc-req-1");
  auto* r = reset.mutable_reset();
  r->add_seeds(7);
  r->add_seeds(-1);
  (*r->mutable_options()->mutable_entries())["difficulty"].set_integer(2);
  r->set_timeout_ms(5000);
  r->add_env_indices(0);
  r->add_env_indices(3);
  r->add_episode_ids("a");
  // The empty id is kept as an element, so the list still has two entries, as many as env_indices.
  r->add_episode_ids("");
  EXPECT_TRUE(round_trips(reset));

  JoinRequest step;
  step.set_request_id("grpc-req-2");
  auto* s = step.mutable_step();
  // The explicit length of 8 is needed because the bytes contain zeros; built from the bare
  // literal, the string would end after the first byte.
  s->mutable_action()->add_leaves(std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
  s->set_timeout_ms(100);
  // The largest 32-bit value, which takes a five-byte varint.
  s->add_env_indices(4294967295u);
  s->add_episode_ids("ep");
  EXPECT_TRUE(round_trips(step));

  JoinRequest render;
  render.mutable_render()->add_env_indices(1);
  // The second mutable_render call returns the same member and does not start a new one, so the
  // lane added above is kept.
  render.mutable_render()->set_timeout_ms(9);
  EXPECT_TRUE(round_trips(render));

  JoinRequest close;
  close.mutable_close()->set_reason("client close");
  EXPECT_TRUE(round_trips(close));

  JoinRequest configure;
  configure.mutable_configure()->set_selected_workflow_edition("2026.06-0.1.0-rc.10");
  EXPECT_TRUE(round_trips(configure));
  // Confirms which member of the oneof is set after decoding, on a kind that the other tests here
  // do not decode as a request.
  EXPECT_EQ(decode<JoinRequest>(configure.SerializeAsString()).kind_case(), JoinRequest::kConfigure);
}

TEST(EnvWire, EveryResponseKindRoundTrips) {
  JoinResponse step;
  step.set_request_id("grpc-req-2");
  step.set_endpoint_total_ns(123456);
  // A timing of 0 that was set is different from one that was not, and has to come back as
  // present.
  step.set_decode_ns(0);
  step.set_user_ns(99);
  step.set_encode_ns(1);
  step.set_lane_skew_ns(2);
  step.set_queue_ns(3);
  auto* s = step.mutable_step();
  s->mutable_observation()->add_leaves("obs");
  s->add_rewards(1.0);
  s->add_rewards(-0.0);
  // One byte per lane. The length argument is essential, since both masks begin with a zero byte
  // and would otherwise be empty strings.
  s->set_terminated_mask(std::string("\x00\x01", 2));
  s->set_truncated_mask(std::string("\x00\x00", 2));
  (*s->mutable_infos()->mutable_entries())["lives"].set_integer(3);
  *s->add_completed_episodes() = episode(1);
  s->add_env_indices(0);
  s->add_env_indices(1);
  EXPECT_TRUE(round_trips(step));

  JoinResponse reset;
  reset.mutable_reset()->mutable_observation()->add_leaves("o");
  // Creates infos without any entries, so a present but empty message takes part in the round
  // trip.
  reset.mutable_reset()->mutable_infos();
  EXPECT_TRUE(round_trips(reset));

  JoinResponse render;
  // 0x89 is not valid UTF-8, so the frame has to be a bytes field; a string field would be refused
  // on decoding.
  render.mutable_render()->set_frame(std::string("\x89PNG\r\n", 6));
  render.mutable_render()->set_format(RENDER_FORMAT_PNG);
  EXPECT_TRUE(round_trips(render));

  JoinResponse close;
  *close.mutable_close()->add_final_episodes() = episode(0);
  *close.mutable_close()->add_final_episodes() = episode(2);
  EXPECT_TRUE(round_trips(close));

  JoinResponse error;
  error.set_endpoint_total_ns(10);
  auto* e = error.mutable_error();
  e->set_code(ENV_ERROR_CODE_INVALID_ACTION);
  e->set_message("action out of bounds");
  e->set_is_recoverable(true);
  e->set_debug_info("lane 3");
  *e->add_interrupted_episodes() = episode(3);
  EXPECT_TRUE(round_trips(error));
}

TEST(EnvWire, HandshakeAndShutdownWrappersRoundTrip) {
  HandshakeRequest hs;
  hs.mutable_base()->set_protocol_generation("korvex-wire-v1");
  EXPECT_TRUE(round_trips(hs));
  HandshakeResponse answer;
  answer.mutable_base()->set_compatible(true);
  answer.mutable_env_contract()->set_num_envs(4);
  EXPECT_TRUE(round_trips(answer));
  // The base message's own bytes, read as if they were the wrapper, must not produce a contract.
  // The only field set in them is a bool, a varint, which cannot be taken for an embedded message.
  EXPECT_FALSE(decode<HandshakeResponse>(answer.base().SerializeAsString()).has_env_contract());
  ShutdownRequest down;
  down.mutable_base()->set_reason("done");
  EXPECT_TRUE(round_trips(down));
  ShutdownResponse ok;
  ok.mutable_base()->set_accepted(true);
  EXPECT_TRUE(round_trips(ok));
  EXPECT_FALSE(decode<ShutdownRequest>("").has_base());
}

TEST(EnvWire, ConfigureAnswerInItsFixedByteFormDecodes) {
  // The configure member first, then request_id, then endpoint_total_ns.
  std::string bytes = wire({0x3A, 0x00}) + record("\x2A", "grpc-req-1") + wire({0x30, 0x05});
  // 2 bytes for the empty configure member, 12 for the id (key, length and ten characters) and 2
  // for the time.
  ASSERT_EQ(bytes.size(), 16u);
  auto response = decode<JoinResponse>(bytes);
  EXPECT_EQ(response.kind_case(), JoinResponse::kConfigure);
  EXPECT_EQ(response.request_id(), "grpc-req-1");
  ASSERT_TRUE(response.has_endpoint_total_ns());
  EXPECT_EQ(response.endpoint_total_ns(), 5u);
  EXPECT_FALSE(response.has_decode_ns());
  EXPECT_FALSE(response.has_lane_skew_ns());
  // Only the size is compared. The input has tag 7 ahead of 5 and 6, while protobuf normally
  // writes fields in tag order, so the same content may be laid out differently.
  EXPECT_EQ(response.ByteSizeLong(), bytes.size());
  EXPECT_TRUE(round_trips(response));
}

// A kind without fields is still written as its key and a zero length: tag 4 for close in a
// request, tag 7 for configure in a response. If it were left out, the receiver would see
// KIND_NOT_SET and could not tell what was asked.
TEST(EnvWire, EmptyKindMembersAreWritten) {
  JoinRequest close;
  close.mutable_close();
  EXPECT_EQ(close.SerializeAsString(), wire({0x22, 0x00}));
  JoinResponse configure;
  configure.mutable_configure();
  EXPECT_EQ(configure.SerializeAsString(), wire({0x3A, 0x00}));
}

// 0x52 is tag 10, the error member, with its message under tag 2 (0x12). The trailing 0x30 0x00
// sets the total time to 0, which must read as present.
TEST(EnvWire, ErrorAnswerCarriesOnlyItsTotalTime) {
  std::string bytes = record("\x52", record("\x12", "boom")) + record("\x2A", "grpc-req-3") + wire({0x30, 0x00});
  auto response = decode<JoinResponse>(bytes);
  ASSERT_EQ(response.kind_case(), JoinResponse::kError);
  EXPECT_EQ(response.error().message(), "boom");
  ASSERT_TRUE(response.has_endpoint_total_ns());
  EXPECT_EQ(response.endpoint_total_ns(), 0u);
}

// 0x40 0x01 is tag 8 as a varint, and 0x4A 0x01 0x00 is tag 9 with one byte of payload. Two wire
// types are used because each is skipped by a different rule, and the id behind them must still be
// found.
TEST(EnvWire, ResponseSkipsTagsEightAndNine) {
  std::string bytes = wire({0x40, 0x01, 0x4A, 0x01, 0x00}) + record("\x2A", "x");
  auto response = decode<JoinResponse>(bytes);
  EXPECT_EQ(response.request_id(), "x");
  EXPECT_EQ(response.kind_case(), JoinResponse::KIND_NOT_SET);
}

TEST(EnvWire, RequestWithoutKnownMemberHasNoKind) {
  EXPECT_EQ(decode<JoinRequest>(record("\x2A", "r")).kind_case(), JoinRequest::KIND_NOT_SET);
  // A member under tag 7, from a newer client.
  auto newer = decode<JoinRequest>(wire({0x3A, 0x02, 0x08, 0x01}) + record("\x2A", "r"));
  // In a response the same key 0x3A means configure, but requests have no member under tag 7. The
  // unknown field is skipped, and the id that follows it is read as usual.
  EXPECT_EQ(newer.kind_case(), JoinRequest::KIND_NOT_SET);
  EXPECT_EQ(newer.request_id(), "r");
}

// A reset (0x0A) followed by a step (0x12) in one message: the members belong to the same oneof,
// so the last one on the wire is kept and the reset is discarded.
TEST(EnvWire, LaterKindMemberReplacesAnEarlierOne) {
  std::string bytes = record("\x0A", wire({0x08, 0x01})) + record("\x12", wire({0x10, 0x05}));
  auto request = decode<JoinRequest>(bytes);
  ASSERT_EQ(request.kind_case(), JoinRequest::kStep);
  EXPECT_EQ(request.step().timeout_ms(), 5u);
}

// When the same member of the oneof comes twice, the two are merged instead of replaced. Repeated
// fields are appended, giving lanes 0, 2 and ids a, c, while for the single timeout the later 20
// wins over 10.
TEST(EnvWire, TwoStepMembersMerge) {
  StepRequest first;
  first.add_env_indices(0);
  first.add_episode_ids("a");
  first.set_timeout_ms(10);
  StepRequest second;
  second.add_env_indices(2);
  second.add_episode_ids("c");
  second.set_timeout_ms(20);
  auto request =
      decode<JoinRequest>(record("\x12", first.SerializeAsString()) + record("\x12", second.SerializeAsString()));
  ASSERT_EQ(request.kind_case(), JoinRequest::kStep);
  ASSERT_EQ(request.step().env_indices_size(), 2);
  EXPECT_EQ(request.step().env_indices(1), 2u);
  ASSERT_EQ(request.step().episode_ids_size(), 2);
  EXPECT_EQ(request.step().episode_ids(1), "c");
  EXPECT_EQ(request.step().timeout_ms(), 20u);
}

// Seed 0 is a real seed and must differ from no seed, so it is written even at its default value
// (tag 2, 0x10). Without presence both records would be zero bytes long.
TEST(EnvWire, SeedZeroKeepsPresence) {
  EpisodeMetadata with_seed;
  with_seed.set_seed(0);
  EXPECT_EQ(with_seed.SerializeAsString(), wire({0x10, 0x00}));
  EXPECT_TRUE(decode<EpisodeMetadata>(wire({0x10, 0x00})).has_seed());
  EpisodeMetadata without;
  EXPECT_EQ(without.SerializeAsString(), "");
  EXPECT_FALSE(decode<EpisodeMetadata>("").has_seed());
}

// A frame of zero bytes is written as tag 1 with length 0, so a reader can tell an empty frame
// from an answer that carries none.
TEST(EnvWire, EmptyFrameKeepsPresence) {
  RenderResponse empty_frame;
  empty_frame.set_frame("");
  EXPECT_EQ(empty_frame.SerializeAsString(), wire({0x0A, 0x00}));
  auto back = decode<RenderResponse>(wire({0x0A, 0x00}));
  EXPECT_TRUE(back.has_frame());
  EXPECT_EQ(back.frame(), "");
  EXPECT_EQ(RenderResponse().SerializeAsString(), "");
  EXPECT_FALSE(decode<RenderResponse>("").has_frame());
}

// 0x78 is tag 15 as a varint, the last tag that fits in a one-byte key. Setting one timing must
// not make another look set.
TEST(EnvWire, TimingZeroKeepsPresence) {
  JoinResponse r;
  r.set_queue_ns(0);
  EXPECT_EQ(r.SerializeAsString(), wire({0x78, 0x00}));
  auto back = decode<JoinResponse>(wire({0x78, 0x00}));
  EXPECT_TRUE(back.has_queue_ns());
  EXPECT_FALSE(back.has_user_ns());
}

// Code 7 is kept as a number through decoding and encoding, and the text form prints the number in
// place of a name.
TEST(EnvWire, UnknownErrorCodeSurvivesAndShowsAsNumber) {
  auto error = decode<EnvError>(wire({0x08, 0x07}));
  EXPECT_EQ(static_cast<int>(error.code()), 7);
  EXPECT_EQ(error.SerializeAsString(), wire({0x08, 0x07}));
  EXPECT_NE(error.DebugString().find("code: 7"), std::string::npos) << error.DebugString();
}

// Packed form has one key (tag 3, 0x1A), a length of 3 and then the values: 00 for 0 and AC 02 for
// 300, since 0x2C + 2 * 128 = 300. Unpacked form repeats the key 0x18 before each value, and both
// must give the same message.
TEST(EnvWire, LaneIndicesArePackedAndAcceptedUnpacked) {
  StepRequest step;
  step.add_env_indices(0);
  step.add_env_indices(300);
  EXPECT_EQ(step.SerializeAsString(), wire({0x1A, 0x03, 0x00, 0xAC, 0x02}));
  auto unpacked = decode<StepRequest>(wire({0x18, 0x00, 0x18, 0xAC, 0x02}));
  EXPECT_TRUE(same_message(unpacked, step));
}

TEST(EnvWire, RewardsKeepNegativeZero) {
  StepResponse step;
  step.add_rewards(-0.0);
  auto back = decode<StepResponse>(step.SerializeAsString());
  ASSERT_EQ(back.rewards_size(), 1);
  // -0.0 == 0.0 is true, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(back.rewards(0)));
  // Unpacked rewards decode as well.
  auto unpacked = decode<StepResponse>(wire({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // 0x11 is tag 2 as a fixed eight-byte value without a length. The bytes are little-endian, so F0
  // 3F at the end are the top bytes of the double 1.0.
  ASSERT_EQ(unpacked.rewards_size(), 1);
  EXPECT_EQ(unpacked.rewards(0), 1.0);
  EXPECT_FALSE(decodes<StepResponse>(wire({0x12, 0x03, 0, 0, 0})));  // packed length not a multiple of 8
}

// 0x18 is tag 3 as a varint holding 2^32 + 1; the bits above 32 are dropped and lane 1 is left.
TEST(EnvWire, EnvIndexKeepsTheLow32Bits) {
  auto e = decode<EpisodeMetadata>(wire({0x18, 0x81, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(e.env_index(), 1u);
}

// A fault at any of these depths must fail the outermost parse, so a caller does not get a
// half-read message. In the last case the action announces five bytes (0x0A 0x05) while only two
// are left inside the step.
TEST(EnvWire, FaultsInsideAMemberRefuseTheWholeRequest) {
  // A reset whose episode id is not UTF-8.
  std::string reset = record("\x2A", wire({0xFF, 0xFE}));
  EXPECT_FALSE(decodes<JoinRequest>(record("\x0A", reset)));
  // A completed episode whose id is not UTF-8, inside a step answer.
  std::string ep = record("\x0A", wire({0xC3}));
  // From the outside in: the step answer (tag 2), a completed episode (tag 6) and its id (tag 1).
  // C3 opens a two-byte UTF-8 character whose second byte is absent.
  EXPECT_FALSE(decodes<JoinResponse>(record("\x12", record("\x32", ep))));
  // A contract whose render mode is not UTF-8, inside a handshake answer.
  EXPECT_FALSE(decodes<HandshakeResponse>(record("\x12", record("\x1A", wire({0x80})))));
  // A step whose action is cut short.
  EXPECT_FALSE(decodes<JoinRequest>(record("\x12", wire({0x0A, 0x05, 0x0A, 0x03}))));
}

}  // namespace
