/*
 * Feeds JSON texts to the parsers for platform and registry replies and checks the records or the
 * exact error messages. The parsers share one set of rules: a struct may come as an object or as
 * an array of its values in order, unknown keys are skipped, and a missing key is an error unless
 * the field is optional or has a default. The first test covers rejected input, the other two what
 * is accepted and which values fill the gaps.
 */
#include "korvex_cli/auth/platform_records.hpp"

#include <gtest/gtest.h>

#include "korvex_cli/registry/registry_info.hpp"

namespace {

using namespace korvex_cli::auth;
namespace json = korvex_base::json;

// Turns any parser's result into text, so results of different types fit in one table. Success
// becomes "ok", which matches no expected message, so input that is wrongly accepted shows up as a
// plain mismatch.
template <typename T>
std::string error_of(const tl::expected<T, json::Error>& r) {
  return r ? std::string("ok") : json::to_string(r.error());
}

TEST(PlatformRecords, ReaderMessagesNameKeyTypeAndPosition) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Columns count from 1 and point at the last character read. In the first case null fills
  // columns 49 to 52, so 52 is reported; a missing field is reported at the closing brace, a
  // duplicate at the end of the second key. The short membership array has two values yet reports
  // length 3, because the third has a default and the fourth, which is required, is where reading
  // stops.
  const Case cases[] = {
      {"null for a string", error_of(parse_platform_info(R"({"auth":{"cli":{"clientId":"c"},"tokenEndpoint":null}})")),
       "invalid type: null, expected a string at line 1 column 52"},
      {"-1 for u64",
       error_of(parse_device_authorization(
           R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600,"interval":-1})")),
       "invalid value: integer `-1`, expected u64 at line 1 column 88"},
      {"float for u64",
       error_of(parse_device_authorization(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600.0})")),
       "invalid type: floating point `600.0`, expected u64 at line 1 column 76"},
      {"string for u64",
       error_of(parse_device_authorization(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":"6"})")),
       "invalid type: string \"6\", expected u64 at line 1 column 74"},
      {"[] for a one-element struct", error_of(parse_me_response(R"({"subject":[]})")),
       "invalid length 0, expected struct MeSubject with 1 element at line 1 column 13"},
      {"short membership array", error_of(parse_me_organizations(R"({"organizations":[["n","p"]]})")),
       "invalid length 3, expected struct MeMembership with 4 elements at line 1 column 27"},
      {"trailing text", error_of(parse_token_denial(R"({} x)")), "trailing characters at line 1 column 4"},
      {"duplicate known key", error_of(parse_me_response(R"({"subject":{"id":"a"},"subject":{"id":"b"}})")),
       "duplicate field `subject` at line 1 column 31"},
      {"key differing in case is unknown", error_of(parse_me_response(R"({"Subject":{"id":"a"}})")),
       "missing field `subject` at line 1 column 22"},
      {"empty cli", error_of(parse_platform_info(R"({"auth":{"cli":{}}})")),
       "missing field `clientId` at line 1 column 17"},
      {"missing active", error_of(parse_me_organizations(R"({"organizations":[{"providerId":"p"}]})")),
       "missing field `active` at line 1 column 36"},
      {"null registry namespace",
       error_of(parse_me_organizations(R"({"organizations":[{"providerId":"p","active":true,"registryNamespace":null}]})")),
       "invalid type: null, expected a string at line 1 column 74"},
      {"null namespaces", error_of(korvex_cli::registry::parse_registry_info(R"({"host":"h","namespaces":null})")),
       "invalid type: null, expected a sequence at line 1 column 29"},
      {"array for a struct field", error_of(parse_platform_info(R"({"auth":"x"})")),
       "invalid type: string \"x\", expected struct AuthConfig at line 1 column 11"},
      {"too many values", error_of(parse_me_response(R"([["a"],null,1])")), "trailing characters at line 1 column 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PlatformRecords, UnknownKeysAnywhereAreSkippedEvenWhenRepeated) {
  // Repeating urls is harmless because the key is unknown, whereas a repeated known key is an
  // error. clientId2 checks that keys are matched whole, not by prefix.
  auto info = parse_platform_info(
      R"({"urls":{"a":1},"urls":[],"auth":{"x":null,"cli":{"clientId":"client_1","clientId2":true}}})");
  ASSERT_TRUE(info) << json::to_string(info.error());
  EXPECT_EQ(info->auth.cli.client_id, "client_1");
  // Neither endpoint is in the input, so both take their fallback values.
  EXPECT_EQ(info->auth.device_authorization_endpoint, fallback_device_authorization_endpoint());
  EXPECT_EQ(info->auth.token_endpoint, fallback_token_endpoint());
  EXPECT_TRUE(fallback_token_endpoint().starts_with("https://"));
  EXPECT_TRUE(fallback_token_endpoint().ends_with("/user_management/authenticate"));
}

TEST(PlatformRecords, OptionalNullAndAbsentAreNoneAndDefaultsApplyToAbsentKeysOnly) {
  auto me = parse_me_response(R"({"subject":{"id":"u"},"organization":null})");
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->organization);
  // An empty organization object differs from null: the organization is present, its optional id
  // is unset and its provider_id is the empty default. The subject is given in array form here.
  auto empty_org = parse_me_response(R"({"subject":["u"],"organization":{}})");
  ASSERT_TRUE(empty_org);
  ASSERT_TRUE(empty_org->organization);
  EXPECT_FALSE(empty_org->organization->id);
  EXPECT_EQ(empty_org->organization->provider_id, "");

  // Values are taken by position: null leaves the fourth, verification_uri_complete, unset, 900
  // becomes expires_in, and the array ends before interval, which stays unset.
  auto device = parse_device_authorization(R"(["d","u","v",null,900])");
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->verification_uri_complete);
  EXPECT_EQ(device->expires_in, 900u);
  EXPECT_FALSE(device->interval);

  auto token = parse_token_response(R"({"access_token":"a","user":{"id":"u"}})");
  ASSERT_TRUE(token);
  // A missing refresh token gives an empty string, not an error, so a caller that needs one has to
  // test for empty.
  EXPECT_EQ(token->refresh_token, "");
  EXPECT_FALSE(token->organization_id);

  // Even an empty object parses as a denial, with an empty error code.
  auto denial = parse_token_denial("{}");
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->error, "");

  // Leaving namespaces out gives an empty list, though an explicit null is rejected in the table
  // above: the default stands in for an absent key, not for a null value.
  auto registry = korvex_cli::registry::parse_registry_info(R"({"host":"r.example"})");
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->namespaces.empty());
  auto orgs = parse_me_organizations(R"({"organizations":[]})");
  ASSERT_TRUE(orgs);
  EXPECT_TRUE(orgs->organizations.empty());
}

}  // namespace
