// Wire form of the shared handshake, identity, contract and shutdown messages.
#include <string>

#include <gtest/gtest.h>

#include "korvex/core/v1/core.pb.h"
#include "wire_test_support.hpp"

namespace {

using namespace korvex::core::v1;
using korvex_proto_test::decode;
using korvex_proto_test::record;
using korvex_proto_test::round_trips;
using korvex_proto_test::wire;

// Shared by the request and response round trips. The "empty" entry checks that a map key with an
// empty value is kept.
PeerInfo full_peer() {
  PeerInfo p;
  p.set_component("korvex-env");
  p.set_package_version("0.1.0-rc.10");
  p.set_language("python");
  p.set_language_version("3.12");
  p.set_os("linux");
  p.set_os_version("6.1");
  p.set_arch("x86_64");
  (*p.mutable_framework_versions())["numpy"] = "2.1";
  (*p.mutable_framework_versions())["empty"] = "";
  (*p.mutable_extra())["korvex.build.source"] = "release";
  return p;
}

TEST(CoreWire, EveryMessageRoundTrips) {
  EnvContract contract;
  auto* spec = contract.mutable_spec();
  spec->set_id("CartPole-v1");
  spec->mutable_action_space()->mutable_discrete()->set_n(2);
  spec->mutable_observation_space()->add_shape(4);
  (*spec->mutable_metadata()->mutable_entries())["render_fps"].set_integer(50);
  contract.set_num_envs(8);
  contract.set_render_mode("rgb_array");
  contract.set_autoreset_mode(SAME_STEP);
  EXPECT_TRUE(round_trips(contract));

  HandshakeRequest request;
  request.set_protocol_generation("korvex-wire-v1");
  *request.mutable_peer_info() = full_peer();
  (*request.mutable_capabilities())["history"] = "true";
  request.add_supported_workflow_editions("2026.06-0.1.0-rc.10");
  // An empty string is still an element of a repeated field, so the list must come back with two
  // entries.
  request.add_supported_workflow_editions("");
  EXPECT_TRUE(round_trips(request));

  HandshakeResponse response;
  response.set_compatible(true);
  *response.mutable_peer_info() = full_peer();
  (*response.mutable_capabilities())["off"] = "";
  response.add_supported_workflow_editions("2026.06-0.1.0-rc.10");
  response.set_error_message("protocol generation x not compatible with server korvex-wire-v1");
  EXPECT_TRUE(round_trips(response));

  ShutdownRequest shutdown;
  shutdown.set_reason("maintenance");
  EXPECT_TRUE(round_trips(shutdown));
  ShutdownResponse answer;
  answer.set_accepted(true);
  answer.set_message("shutdown accepted: maintenance");
  EXPECT_TRUE(round_trips(answer));
}

// 0x0A is tag 1 with a length (1 << 3 | 2) and 0x00 is that length, so a spec with nothing in it
// still costs two bytes and reads back as present. 0x10 0x01 is num_envs, tag 2 as a varint.
TEST(CoreWire, PresentEmptySpecIsWritten) {
  EnvContract contract;
  contract.mutable_spec();
  EXPECT_EQ(contract.SerializeAsString(), wire({0x0A, 0x00}));
  contract.set_num_envs(1);
  EXPECT_EQ(contract.SerializeAsString(), wire({0x0A, 0x00, 0x10, 0x01}));
  auto back = decode<EnvContract>(wire({0x0A, 0x00, 0x10, 0x01}));
  EXPECT_TRUE(back.has_spec());
  EXPECT_EQ(back.num_envs(), 1u);
  EXPECT_FALSE(decode<EnvContract>("").has_spec());
}

// An empty EnvSpec writes nothing at all, while touching metadata writes tag 4 (0x22) with length
// 0. The reader can therefore tell empty metadata from none.
TEST(CoreWire, PresentEmptyMetadataDiffersFromAbsent) {
  EnvSpec spec;
  EXPECT_EQ(spec.SerializeAsString(), "");
  spec.mutable_metadata();
  EXPECT_EQ(spec.SerializeAsString(), wire({0x22, 0x00}));
  auto back = decode<EnvSpec>(wire({0x22, 0x00}));
  EXPECT_TRUE(back.has_metadata());
  EXPECT_TRUE(back.metadata().entries().empty());
  EXPECT_FALSE(decode<EnvSpec>("").has_metadata());
}

// compatible has no presence: false is the default and is left off the wire, so a bare refusal is
// zero bytes long. error_message does track presence, so even an empty text is written, as tag 5
// (0x2A) with length 0.
TEST(CoreWire, ErrorMessageKeepsPresence) {
  HandshakeResponse refused;
  refused.set_compatible(false);
  EXPECT_EQ(refused.SerializeAsString(), "");
  refused.set_error_message("");
  EXPECT_EQ(refused.SerializeAsString(), wire({0x2A, 0x00}));
  auto back = decode<HandshakeResponse>(wire({0x2A, 0x00}));
  EXPECT_TRUE(back.has_error_message());
  EXPECT_EQ(back.error_message(), "");
  EXPECT_FALSE(decode<HandshakeResponse>("").has_error_message());
}

// Enums are open in proto3: a number without a name is stored as it is and written again
// unchanged. -1 covers the negative case, which takes a ten-byte varint.
TEST(CoreWire, UnknownAutoresetModesDecodeAndSurvive) {
  for (int mode : {4, -1, 99}) {
    EnvContract contract;
    contract.set_autoreset_mode(static_cast<AutoresetMode>(mode));
    auto back = decode<EnvContract>(contract.SerializeAsString());
    EXPECT_EQ(static_cast<int>(back.autoreset_mode()), mode);
    EXPECT_EQ(back.SerializeAsString(), contract.SerializeAsString());
  }
}

// Each varint byte carries seven bits, lowest first: 0x81 gives 1 and the fifth byte gives 0x10 <<
// 28 = 2^32. The field is 32 bits wide, so the upper part is dropped without an error and 1
// remains.
TEST(CoreWire, NumEnvsKeepsTheLow32Bits) {
  // 4294967297 = 2^32 + 1
  auto contract = decode<EnvContract>(wire({0x10, 0x81, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(contract.num_envs(), 1u);
}

TEST(CoreWire, PeerInfoFromANewerPeerSkipsUnusedTags) {
  std::string bytes = record("\x0A", "korvex-env");
  // Tags 9 to 14 with a length give the keys 0x4A to 0x72, each still a single byte; from tag 16
  // on a key needs two.
  for (int tag = 9; tag <= 14; ++tag) bytes += record(std::string(1, static_cast<char>(tag << 3 | 2)), "future");
  // A known field placed after the unknown ones shows that parsing resumes at the right byte.
  bytes += record("\x2A", "linux");
  auto peer = decode<PeerInfo>(bytes);
  EXPECT_EQ(peer.component(), "korvex-env");
  EXPECT_EQ(peer.os(), "linux");
}

TEST(CoreWire, CapabilityWithoutValueIsOff) {
  // Entry holding only its key.
  auto request = decode<HandshakeRequest>(record("\x1A", record("\x0A", "history")));
  // A map entry without its value field takes the default value, so the key is present with an
  // empty string rather than missing.
  ASSERT_EQ(request.capabilities().count("history"), 1u);
  EXPECT_EQ(request.capabilities().at("history"), "");
}

// protobuf merges a singular message that occurs twice: scalars set later win (os), those absent
// from the second record stay (component), and map entries are combined.
TEST(CoreWire, RepeatedPeerInfoRecordsMerge) {
  PeerInfo first;
  first.set_component("korvex-env");
  first.set_os("linux");
  (*first.mutable_extra())["a"] = "1";
  PeerInfo second;
  second.set_os("macos");
  (*second.mutable_extra())["b"] = "2";
  std::string bytes = record("\x12", first.SerializeAsString()) + record("\x12", second.SerializeAsString());
  auto request = decode<HandshakeRequest>(bytes);
  EXPECT_EQ(request.peer_info().component(), "korvex-env");
  EXPECT_EQ(request.peer_info().os(), "macos");
  EXPECT_EQ(request.peer_info().extra().size(), 2u);
}

// C0 80 is an overlong form and FF never occurs in UTF-8. The second check puts the bad string one
// level down, where it must fail the outer message as well.
TEST(CoreWire, NonUtf8PeerFieldIsRefused) {
  EXPECT_FALSE(korvex_proto_test::decodes<PeerInfo>(record("\x2A", wire({0xC0, 0x80}))));
  EXPECT_FALSE(korvex_proto_test::decodes<HandshakeRequest>(record("\x12", record("\x2A", wire({0xFF})))));
}

}  // namespace
