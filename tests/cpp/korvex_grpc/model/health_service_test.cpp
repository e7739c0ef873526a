/*
 * Checks the hand-written health codec against literal protobuf bytes.
 */
#include "korvex_grpc/model/health_service.hpp"

#include <gtest/gtest.h>

namespace korvex_grpc::model {
namespace {

TEST(HealthWire, DecodesTheServiceFieldAndSkipsOthers) {
  EXPECT_EQ(decode_health_request(""), "");
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x03 escape.
  EXPECT_EQ(decode_health_request(std::string("\x0a\x03" "abc", 5)), "abc");
  EXPECT_EQ(decode_health_request(std::string("\x10\x05\x0a\x01z", 5)), "z");
  EXPECT_FALSE(decode_health_request(std::string("\x0a\x05" "ab", 4)));
  EXPECT_EQ(decode_health_request(std::string("\x19" "12345678" "\x0a\x01y", 12)), "y");
  EXPECT_FALSE(decode_health_request(std::string("\x0b", 1)));  // a group
  EXPECT_EQ(encode_health_response(ServingStatus::Serving), std::string("\x08\x01", 2));
}

}  // namespace
}  // namespace korvex_grpc::model
