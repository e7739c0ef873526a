/*
 * Checks the wording of errors raised when JSON does not fit the expected record: how a found
 * value is described, how names and counts are listed, and where a type error is placed. Unlike
 * the other helpers, invalid_type_error takes the reader, describes the value that comes next in
 * it and adds the position.
 */
#include "korvex_base/json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace korvex_base::json;

TEST(JsonRecord, DescribesFoundValues) {
  const struct {
    const char* text;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"2.0", "floating point `2.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.5", "floating point `0.5`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // Numbers are described by their parsed kind, so "-0" is reported as a floating point value.
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_value();
    ASSERT_TRUE(v);
    EXPECT_EQ(found_text(*v), c.found) << c.text;
  }
}

TEST(JsonRecord, MessageTexts) {
  constexpr std::array<std::string_view, 1> one{"dim"};
  constexpr std::array<std::string_view, 2> two{"components", "clip"};
  constexpr std::array<std::string_view, 4> four{"base", "name", "from_base", "to_base"};
  EXPECT_EQ(expected_names(one), "`dim`");
  // Two names are joined by "or", while four are listed after "one of".
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `components` or `clip`");
  EXPECT_EQ(unknown_field("x", four), "unknown field `x`, expected one of `base`, `name`, `from_base`, `to_base`");
  EXPECT_EQ(unknown_variant("Q", one), "unknown variant `Q`, expected `dim`");
  EXPECT_EQ(missing_field("dim"), "missing field `dim`");
  EXPECT_EQ(duplicate_field("dim"), "duplicate field `dim`");
  EXPECT_EQ(invalid_type("null", "f64"), "invalid type: null, expected f64");
  EXPECT_EQ(invalid_value("integer `-1`", "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(0, struct_with_elements("ActionWire", 2)),
            "invalid length 0, expected struct ActionWire with 2 elements");
  EXPECT_EQ(struct_with_elements("MeSubject", 1), "struct MeSubject with 1 element");
}

TEST(JsonRecord, InvalidTypeErrorsCarryThePosition) {
  {
    Reader r("[\n  \"abc\"]");
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    // A scalar is read first, so the column is that of its closing quote, 7.
    EXPECT_EQ(to_string(invalid_type_error(r, "u64")), "invalid type: string \"abc\", expected u64 at line 2 column 7");
  }
  {
    Reader r(" {\"a\": [1, 2]}");
    // A map is reported at its opening brace, column 2, not at its end.
    EXPECT_EQ(to_string(invalid_type_error(r, "a string")), "invalid type: map, expected a string at line 1 column 2");
  }
  {
    Reader r("tru");
    // A value that cannot be read gives its own syntax error in place of the type message.
    EXPECT_EQ(to_string(invalid_type_error(r, "a string")), "EOF while parsing a value at line 1 column 3");
  }
}

}  // namespace
