#include "korvex_base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kb = korvex_base;

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"line\nnext", R"("line\nnext")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"tab\there", R"("tab\there")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\x80", R"("\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::quoted(c.in), c.out);
}

TEST(QuotedIfNeeded, LeavesPlainTextBareAndQuotesAnythingThatCouldBreakALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"korvex-python", "korvex-python"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"line\nforged", R"("line\nforged")"},
      {"a=b", R"("a=b")"},
      {"\x80", R"("\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::quoted_if_needed(c.in), c.out);
}

TEST(ParseInt, ReportsEachFailureWithItsText) {
  auto err = [](auto r) { return kb::to_string(r.error()); };
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("")), "cannot parse integer from empty string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("12a")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>(" 12")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("-1")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("+")), "invalid digit found in string");
  EXPECT_EQ(err(kb::parse_int<std::uint16_t>("65536")), "number too large to fit in target type");
  EXPECT_EQ(err(kb::parse_int<std::int8_t>("-129")), "number too small to fit in target type");
  EXPECT_EQ(err(kb::parse_int<std::int64_t>("99999999999999999999x")), "number too large to fit in target type");
  EXPECT_EQ(*kb::parse_int<std::uint16_t>("+7000"), 7000);
  EXPECT_EQ(*kb::parse_int<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(*kb::parse_int<std::int8_t>("-128"), -128);
  EXPECT_EQ(*kb::parse_int<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*kb::parse_int<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(kb::trim("  a b \t\n"), "a b");
  EXPECT_EQ(kb::trim("\xc2\xa0x\xe3\x80\x80"), "x");       // NBSP, ideographic space
  EXPECT_EQ(kb::trim("\xe2\x80\xa8x\xc2\x85"), "x");       // line separator, NEL
  EXPECT_EQ(kb::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");   // zero-width space is not White_Space
  EXPECT_EQ(kb::trim(""), "");
  EXPECT_EQ(kb::trim(" \xff "), "\xff");
}

TEST(Utf8, ReportsWhereAndHowASequenceIsInvalid) {
  struct Case {
    std::string in;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {"plain", ""},
      {"\xe2\x82\xac", ""},
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    auto r = kb::validate_utf8(c.in);
    if (c.err.empty())
      EXPECT_TRUE(r.has_value());
    else
      EXPECT_EQ(kb::to_string(r.error()), c.err);
  }
  EXPECT_EQ(kb::count_code_points("caf\xc3\xa9"), 4u);
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},
      {"x\xc3\xa9y", "x\xc3\xa9y"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(kb::decode_utf8_lossy(c.bytes), c.text);
}

}  // namespace
