// The server end of the Join call against peers that misbehave: bytes that
// are not a JoinRequest, a client that writes without ever reading, and a
// long run of mutated messages.
#include "korvex_grpc/env/join_stream.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "env_server_support.hpp"
#include "korvex_base/chacha.hpp"
#include "korvex_base/log.hpp"

namespace korvex_grpc::env {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace log = korvex_base::log;

// Field 1, length-delimited, claims 5 bytes and carries 2: no message decodes from it.
const std::string kUndecodable("\x0a\x05" "ab", 4);

TEST(JoinStreamTest, UndecodableRequestEndsTheCallWithAnErrorAfterWhatCameBefore) {
  log::testing::Capture capture("warn");
  auto served = Served::start({.num_envs = 1});
  RawJoinClient join(*served.channel);
  ASSERT_TRUE(join.send(reset_request("r")));
  ASSERT_TRUE(join.send(step_request("s1")));
  ASSERT_TRUE(join.send_bytes(kUndecodable));
  join.send(step_request("s2"));
  join.send(step_request("s3"));
  std::vector<pb::JoinResponse> replies;
  const grpc::Status status = join.close(&replies);

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].has_reset());
  EXPECT_EQ(replies[1].request_id(), "s1");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: JoinRequest.kind: buffer underflow");
  // Nothing after the bad message ran.
  ASSERT_NE(served.env->find("step", 0), nullptr);
  EXPECT_EQ(served.env->find("step", 1), nullptr);
  EXPECT_EQ(capture.with_message("ending the Join call: a request could not be decoded").size(), 1u);

  // The endpoint serves the next client as before.
  JoinClient next(*served.stub);
  EXPECT_TRUE(next.call(step_request("after")).has_step());
  EXPECT_TRUE(next.close().ok());
}

std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(JoinStreamTest, MalformedRequestsEndTheCallWithInternalNamingTheFieldAtFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // after "failed to decode Protobuf message: "
  };
  const std::vector<Case> cases = {
      {"request_id as a varint", bytes_of({0x22, 0x00, 0x28, 0x07}),
       "JoinRequest.request_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"request_id not UTF-8", bytes_of({0x22, 0x00, 0x2A, 0x02, 0xC3, 0x28}),
       "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {"step member as a varint", bytes_of({0x10, 0x01}),
       "JoinRequest.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"step timeout length-delimited", bytes_of({0x12, 0x02, 0x12, 0x00}),
       "StepRequest.timeout_ms: JoinRequest.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {"action leaves as varints", bytes_of({0x12, 0x04, 0x0A, 0x02, 0x08, 0x01}),
       "SpaceValue.leaves: StepRequest.action: JoinRequest.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"reset episode id not UTF-8", bytes_of({0x0A, 0x04, 0x2A, 0x02, 0xC3, 0x28}),
       "ResetRequest.episode_ids: JoinRequest.kind: invalid string value: data is not UTF-8 encoded"},
      {"step lanes as 64-bit", bytes_of({0x12, 0x09, 0x19, 1, 0, 0, 0, 0, 0, 0, 0}),
       "StepRequest.env_indices: JoinRequest.kind: invalid wire type: SixtyFourBit (expected Varint)"},
  };
  auto served = Served::start({.num_envs = 1});
  {
    JoinClient first(*served.stub);
    ASSERT_TRUE(first.call(reset_request("r")).has_reset());
    EXPECT_TRUE(first.close().ok());
  }
  for (const auto& c : cases) {
    RawJoinClient join(*served.channel);
    ASSERT_TRUE(join.send(step_request("before")));
    ASSERT_TRUE(join.send_bytes(c.bytes));
    join.send(step_request("after"));
    std::vector<pb::JoinResponse> replies;
    const grpc::Status status = join.close(&replies);
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].request_id(), "before") << c.name;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: " + c.text) << c.name;
  }
}

TEST(JoinStreamTest, FieldsUnknownToTheRequestAreSkipped) {
  auto served = Served::start({.num_envs = 1});
  RawJoinClient join(*served.channel);
  ASSERT_TRUE(join.send(reset_request("r")));
  // A step carrying tag 9 (a varint) inside its StepRequest and tag 20 (a
  // length-delimited record) beside it: both ignored.
  std::string step = step_request("s").SerializeAsString();
  std::string unknown = bytes_of({0xA2, 0x01, 0x02, 'x', 'y'});
  ASSERT_TRUE(join.send_bytes(step + unknown));
  pb::JoinRequest inner = step_request("s2");
  std::string step_body = inner.step().SerializeAsString() + bytes_of({0x48, 0x05});
  std::string framed = bytes_of({0x12, static_cast<int>(step_body.size())}) + step_body +
                       bytes_of({0x2A, 0x02, 's', '2'});
  ASSERT_TRUE(join.send_bytes(framed));
  // A member under a tag the request does not define arrives without kind,
  // and is answered as such.
  ASSERT_TRUE(join.send_bytes(bytes_of({0x3A, 0x00, 0x2A, 0x01, 'e'})));
  std::vector<pb::JoinResponse> replies;
  const grpc::Status status = join.close(&replies);
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[1].has_step()) << replies[1].DebugString();
  EXPECT_EQ(replies[1].request_id(), "s");
  EXPECT_TRUE(replies[2].has_step()) << replies[2].DebugString();
  EXPECT_EQ(replies[2].request_id(), "s2");
  EXPECT_TRUE(replies[3].has_error());
  EXPECT_EQ(replies[3].request_id(), "e");
}

TEST(JoinStreamTest, ClientThatNeverReadsGetsOnlyBoundedWorkReadAndItsWaitingStepsDieWithItsCall) {
  auto served = Served::start({.num_envs = 1, .steps_lanes = true});
  RawJoinClient join(*served.channel);
  ASSERT_TRUE(join.send(reset_request("r")));
  ASSERT_TRUE(join.receive().has_value());
  served.env->step_delay_ms = 100;

  // More than the server takes ahead and gRPC's flow-control windows hold
  // together: the windows grow with the round trip gRPC measures, which a
  // loaded machine lengthens (over 200 requests of these were written by
  // then on one).
  constexpr int kSteps = 400;
  const std::string padding(256 * 1024, 'p');
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      auto request = step_request("s" + std::to_string(i), {0});
      request.mutable_step()->add_episode_ids(padding);
      if (!join.send(request)) return;
      ++written;
    }
  });
  std::this_thread::sleep_for(1500ms);
  // The server stopped taking requests: the rest wait in the client.
  EXPECT_LT(written.load(), kSteps);
  join.context().TryCancel();
  writer.join();
  const auto cancelled_at = Clock::now();

  // Steps still waiting for the lane when the call ended never run, so the
  // next client is admitted and answered at once.
  bool answered = false;
  while (!answered && Clock::now() - cancelled_at < 2s) {
    JoinClient next(*served.stub);
    answered = next.send(step_request("next", {0})) && next.receive().has_value();
    next.close();
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
  int steps_run = 0;
  for (const auto& r : served.env->records()) steps_run += r.kind == "step" ? 1 : 0;
  EXPECT_LT(steps_run, 30);
}

// Bytes of valid requests of every kind, to mutate.
std::vector<std::string> seed_messages() {
  std::vector<pb::JoinRequest> requests = {reset_request("a"), reset_request("b", {0}, {"ep"}),
                                           step_request("c"),  step_request("d", {1}, 5),
                                           render_request("e"), close_request("f")};
  pb::JoinRequest configure;
  configure.set_request_id("g");
  configure.mutable_configure()->set_selected_workflow_edition("2026.06-0.1.0-rc.10");
  requests.push_back(configure);
  pb::JoinRequest empty;
  empty.set_request_id("h");
  requests.push_back(empty);
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.SerializeAsString());
  return out;
}

std::string mutate(std::string bytes, korvex_base::ChaCha12& rng) {
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int e = 0; e < edits; ++e) {
    const auto at = bytes.empty() ? 0 : static_cast<std::size_t>(rng.below(bytes.size()));
    const auto byte = static_cast<char>(rng.below(256));
    switch (rng.below(5)) {
      case 0: if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng.below(8))); break;
      case 1: if (!bytes.empty()) bytes[at] = byte; break;
      case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 3: if (!bytes.empty()) bytes.erase(at, 1); break;
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

TEST(JoinStreamTest, ThousandsOfMutatedRequestsLeaveTheServerAnsweringACorrectStep) {
  log::testing::Capture quiet("off");
  google::protobuf::LogSilencer no_parse_noise;
  auto served = Served::start({.num_envs = 2, .steps_lanes = true});
  const auto seeds = seed_messages();
  auto rng = korvex_base::ChaCha12::from_seed(15);
  constexpr int kMessages = 3000;
  std::size_t answered = 0;
  std::size_t refused = 0;
  for (int i = 0; i < kMessages; ++i) {
    // One mutated message, then a correct one: answered when the first
    // decoded, never reached when it did not.
    RawJoinClient join(*served.channel, 10s);
    if (join.send_bytes(mutate(seeds[rng.below(seeds.size())], rng))) join.send(step_request("check"));
    std::vector<pb::JoinResponse> replies;
    const grpc::Status status = join.close(&replies);
    answered += replies.size();
    refused += status.error_code() == grpc::StatusCode::INTERNAL ? 1 : 0;
    // Every call ends on its own: cleanly, or refused for what it sent.
    ASSERT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "message " << i;
  }
  // Both kinds of outcome were exercised many times.
  EXPECT_GT(answered, 500u);
  EXPECT_GT(refused, 500u);
  JoinClient join(*served.stub);
  ASSERT_TRUE(join.call(reset_request("r")).has_reset());
  EXPECT_TRUE(join.call(step_request("s")).has_step());
  EXPECT_TRUE(join.close().ok());
}

}  // namespace
}  // namespace korvex_grpc::env
