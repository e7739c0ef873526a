/*
 * Exercises the bearer-token helpers on both ends of a call: attaching a token to a client call,
 * reading a presented one, and comparing it with the expected one. The outgoing check is stricter
 * than the reading side. A tab is refused when sending, yet presented_token passes it through. An
 * unusable presented value becomes the empty string, which matches only when no token is
 * configured.
 */
#include "korvex_grpc/helpers/auth.hpp"

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>

namespace {

using namespace korvex_grpc::helpers::auth;

TEST(BearerTokenMatches, EmptyExpectedTokenAcceptsEveryone) {
  EXPECT_TRUE(bearer_token_matches("", ""));
  EXPECT_TRUE(bearer_token_matches("", "anything"));
}

TEST(BearerTokenMatches, ConfiguredTokenNeedsTheSameBytes) {
  EXPECT_TRUE(bearer_token_matches("s3cret", "s3cret"));
  EXPECT_FALSE(bearer_token_matches("s3cret", ""));
  EXPECT_FALSE(bearer_token_matches("s3cret", "s3cre"));
  EXPECT_FALSE(bearer_token_matches("s3cret", "s3crets"));
  EXPECT_FALSE(bearer_token_matches("s3cret", "s3creT"));
  EXPECT_FALSE(bearer_token_matches("s3cret", "Bearer s3cret"));
  // The explicit length 3 keeps the NUL inside the string. A comparison that stopped at NUL would
  // see "a" twice and wrongly match.
  EXPECT_FALSE(bearer_token_matches(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(CheckTokenForMetadata, RejectsTokenWithBytesMetadataCannotCarry) {
  for (std::string bad : {std::string("tab\there"), std::string("nl\n"), std::string("nul\0x", 5),
                          std::string("del\x7f"), std::string("caf\xc3\xa9"), std::string("\x80"),
                          std::string("\x1b[0m")}) {
    auto r = check_token_for_metadata(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(korvex_grpc::error::to_string(r.error()), "transport error: invalid address: invalid token");
  }
}

TEST(CheckTokenForMetadata, AcceptsPrintableAscii) {
  EXPECT_TRUE(check_token_for_metadata(""));
  EXPECT_TRUE(check_token_for_metadata("abc-DEF_123.~ !\"#$%&'()*+,/:;<=>?@[\\]^`{|}"));
}

TEST(AttachToken, RefusesBeforeTouchingTheCallAndNeverAborts) {
  grpc::ClientContext ctx;
  // 0xff is outside printable ASCII. The refusal comes back as an error value, and the same
  // context still accepts a good token afterwards.
  EXPECT_FALSE(attach_token(ctx, "bad\xff").has_value());
  EXPECT_FALSE(attach_token(ctx, "bad\t").has_value());
  EXPECT_TRUE(attach_token(ctx, "good").has_value());
  EXPECT_TRUE(attach_token(ctx, "").has_value());
}

TEST(PresentedToken, BadMetadataValueCountsAsNoToken) {
  EXPECT_EQ(presented_token(std::nullopt), "");
  EXPECT_EQ(presented_token("tok"), "tok");
  EXPECT_EQ(presented_token("a\tb"), "a\tb");
  EXPECT_EQ(presented_token("a\nb"), "");
  EXPECT_EQ(presented_token("\xc3\xa9"), "");
}

}  // namespace
