// Helpers for the wire schema tests: byte strings from hex literals, strict
// decoding and semantic message equality.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace korvex_proto_test {

inline std::string wire(std::initializer_list<int> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (int b : bytes) out.push_back(static_cast<char>(static_cast<std::uint8_t>(b)));
  return out;
}

// A length-delimited record: key byte(s), varint length, payload.
inline std::string record(const std::string& key, const std::string& payload) {
  std::string out = key;
  std::uint64_t len = payload.size();
  while (len >= 0x80) {
    out.push_back(static_cast<char>((len & 0x7F) | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<char>(len));
  return out + payload;
}

template <typename M>
M decode(const std::string& bytes) {
  M message;
  EXPECT_TRUE(message.ParseFromString(bytes)) << "failed to decode " << M::descriptor()->full_name();
  return message;
}

template <typename M>
bool decodes(const std::string& bytes) {
  M message;
  return message.ParseFromString(bytes);
}

// Field-by-field equality; map order and field order on the wire are ignored.
inline ::testing::AssertionResult same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (google::protobuf::util::MessageDifferencer::Equals(a, b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.ShortDebugString() << "\n  differs from\n" << b.ShortDebugString();
}

// Encodes, decodes the bytes into a fresh message and compares.
template <typename M>
::testing::AssertionResult round_trips(const M& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return ::testing::AssertionFailure() << "encoding failed";
  if (bytes.size() != message.ByteSizeLong()) return ::testing::AssertionFailure() << "encoded length differs from ByteSizeLong";
  M back;
  if (!back.ParseFromString(bytes)) return ::testing::AssertionFailure() << "decoding failed";
  return same_message(message, back);
}

}  // namespace korvex_proto_test
