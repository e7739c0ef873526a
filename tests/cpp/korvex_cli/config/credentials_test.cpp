/*
 * Pins down the JSON forms of credentials: the compact text for one token pair and the indented
 * file that maps profile names to pairs. Reading is looser than writing, since a pair may also be
 * an array of two strings and unknown members are skipped. Error texts are compared word for word,
 * so rewording one breaks these tests.
 */
#include "korvex_cli/config/credentials.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_cli::config;

TEST(CredentialsJson, CompactFormHasAccessThenRefreshAndNoBlanks) {
  EXPECT_EQ(to_compact_json(Credentials{"a\"1", "r 2"}), R"({"access_token":"a\"1","refresh_token":"r 2"})");
}

TEST(CredentialsJson, ReadsObjectsAndTwoStringArrays) {
  struct Case {
    const char* text;
    Credentials want;
  };
  // Member order does not matter in an object, but an array is read as access token, then refresh
  // token. Empty strings are accepted here.
  const Case cases[] = {
      {R"({"refresh_token":"r","access_token":"a"})", {"a", "r"}},
      {R"( {"access_token":"a","refresh_token":"r","extra":[1,{}]} )", {"a", "r"}},
      {R"(["a","r"])", {"a", "r"}},
      {R"({"access_token":"","refresh_token":""})", {"", ""}},
  };
  for (const Case& c : cases) {
    auto r = parse_credentials(c.text);
    ASSERT_TRUE(r) << c.text << ": " << korvex_base::json::to_string(r.error());
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(CredentialsJson, RefusesRepeatedMissingAndMistypedMembers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Too few and too many array elements give different messages: one element is reported against
  // the expected 2, three as a surplus. Text after a complete value is refused too.
  const Case cases[] = {
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", "duplicate field `access_token`"},
      {R"({"access_token":"a"})", "missing field `refresh_token`"},
      {R"({"access_token":1,"refresh_token":"r"})", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct Credentials with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"("token")", "invalid type: string \"token\", expected struct Credentials"},
      {R"({"access_token":"a","refresh_token":"r"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = parse_credentials(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(CredentialsFile, IndentedSortedWithoutFinalLineFeed) {
  // Given with "work" first to show that the output order comes from sorting.
  CredentialsMap map{{"work", {"a2", "r2"}}, {"Alpha", {"a1", "r1"}}};
  EXPECT_EQ(to_credentials_file(map),
            "{\n"
            "  \"Alpha\": {\n"
            "    \"access_token\": \"a1\",\n"
            "    \"refresh_token\": \"r1\"\n"
            "  },\n"
            "  \"work\": {\n"
            "    \"access_token\": \"a2\",\n"
            "    \"refresh_token\": \"r2\"\n"
            "  }\n"
            "}");
  auto back = parse_credentials_file(to_credentials_file(map));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
}

TEST(CredentialsFile, EmptyObjectReadsEmptyAndARepeatedProfileKeepsItsLastValue) {
  EXPECT_TRUE(parse_credentials_file("{}")->empty());
  // A repeated profile name is allowed and the later pair wins, whereas a repeated token field
  // inside one pair is an error.
  auto r = parse_credentials_file(R"({"p":["a","b"],"p":["c","d"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("p"), (Credentials{"c", "d"}));
  // The array form is valid for a single pair, not for the file as a whole.
  EXPECT_FALSE(parse_credentials_file("[]"));
  // One incomplete profile makes the whole file fail to parse.
  EXPECT_FALSE(parse_credentials_file(R"({"p":{"access_token":"a"}})"));
}

}  // namespace
