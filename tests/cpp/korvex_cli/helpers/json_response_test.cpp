/*
 * Pins down how an HTTP reply becomes either a parsed document or a readable error. The cases run
 * from picking a message out of an error body and cutting it to length, through deciding success
 * by status and wrapping parse failures, to the sorted form of a parsed document. They work on
 * literal strings and HttpResponse values, so no server is involved.
 */
#include "korvex_cli/helpers/json_response.hpp"

#include <gtest/gtest.h>

#include "korvex_base/json/writer.hpp"

#include "korvex_base/json/reader.hpp"

namespace {

using namespace korvex_cli::helpers;
namespace json = korvex_base::json;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ErrorMessage, TakesTheErrorShapesMessageOrTheWholeBody) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The message is used when the whole body parses and error.message is a non-empty string. An
  // empty or null message, trailing text or a repeated "error" key gives back the body instead.
  // The last row shows the byte 0xff replaced by U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {R"({"error":{"message":"quota exceeded","code":7},"id":1})", "quota exceeded"},
      {R"({"error":{"message":"  spaced "}})", "  spaced "},
      {R"({"error":{"message":""}})", R"({"error":{"message":""}})"},
      {R"({"error":"boom"})", R"({"error":"boom"})"},
      {R"({"message":"top"})", R"({"message":"top"})"},
      {R"({"error":{"message":null}})", R"({"error":{"message":null}})"},
      {R"({"error":{"message":"a"}} x)", R"({"error":{"message":"a"}} x)"},
      {R"({"error":{"message":"a"},"error":{"message":"b"}})", R"({"error":{"message":"a"},"error":{"message":"b"}})"},
      {"", ""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message(c.body), c.message) << c.body;
}

TEST(ErrorMessage, KeepsAtMost300CharactersAndNeverSplitsOne) {
  EXPECT_EQ(error_message(repeat("x", 1000)), repeat("x", 300));
  // This character takes two bytes, so 299 of them are 598 bytes and must still come back whole:
  // the limit counts characters, not bytes.
  EXPECT_EQ(error_message(repeat("\xc3\xa9", 299)), repeat("\xc3\xa9", 299));
  EXPECT_EQ(error_message(repeat("\xc3\xa9", 301)), repeat("\xc3\xa9", 300));
  // The cut applies to the extracted message, 400 characters down to 300, and not to the JSON
  // around it.
  std::string long_message = R"({"error":{"message":")" + repeat("\xe2\x82\xac", 400) + "\"}}";
  EXPECT_EQ(error_message(long_message), repeat("\xe2\x82\xac", 300));
}

TEST(ExpectJson, TwoHundredToTwoNinetyNineIsSuccess) {
  struct Case {
    long status;
    bool ok;
  };
  const Case cases[] = {{199, false}, {200, true}, {299, true}, {300, false}, {404, false}};
  for (const Case& c : cases) {
    auto r = expect_json(HttpResponse{c.status, R"({"a":1})"}, "GET /x");
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
  }
  auto r = expect_json(HttpResponse{300, "moved"}, "GET /x");
  EXPECT_EQ(korvex_cli::to_string(r.error()), "GET /x failed with HTTP 300 Multiple Choices: moved");
}

TEST(ExpectJson, AnEmptyReplyIsAParsingFailure) {
  auto r = expect_json(HttpResponse{204, ""}, "fetching identity");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "parsing fetching identity response");
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(ExpectJson, AFailureWithAnEmptyBodyEndsInAColonAndBlank) {
  auto r = expect_json(HttpResponse{502, ""}, "GET /v1/info");
  EXPECT_EQ(korvex_cli::to_string(r.error()), "GET /v1/info failed with HTTP 502 Bad Gateway: ");
  // There is no parse error beneath this one, whereas the empty 204 reply above yields a chain of
  // two.
  EXPECT_EQ(r.error().chain().size(), 1u);
}

TEST(ExpectJson, TypedReadersSeeTheBody) {
  auto parse_name = [](std::string_view text) -> tl::expected<std::string, json::Error> {
    json::Reader r(text);
    return r.read_string();
  };
  EXPECT_EQ(*expect_json(HttpResponse{200, R"("ok")"}, "x", parse_name), "ok");
  auto bad = expect_json(HttpResponse{200, "1"}, "x", parse_name);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outermost(), "parsing x response");
}

TEST(Canonical, SortsMembersAtEveryLevelAndKeepsTheLastDuplicate) {
  // The second "b" wins with -3, the object inside the array is sorted too, and 1e2 is written as
  // 100.0.
  auto doc = parse_json_document(R"({"b":1,"a":{"z":1e2,"y":[{"d":1,"c":2}]},"b":-3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(korvex_base::json::to_compact(canonical(*doc)), R"({"a":{"y":[{"c":2,"d":1}],"z":100.0},"b":-3})");
}

}  // namespace
