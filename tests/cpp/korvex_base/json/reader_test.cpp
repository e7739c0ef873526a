/*
 * Drives the JSON reader in two ways: whole documents through read_value and finish, and step by
 * step through the pull calls for objects, arrays and scalars. The helper read_all folds a result
 * or an error into one string, so a check can pin the exact message and position. Pull calls must
 * follow the document's order, since each one continues where the last one stopped.
 */
#include "korvex_base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvex_base/json/writer.hpp"

namespace {

using korvex_base::json::DuplicateKeys;
using korvex_base::json::Kind;
using korvex_base::json::Reader;
using korvex_base::json::Value;

// The whole document as compact JSON, or "error: " and the error's text.
std::string read_all(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::LastWins,
                     std::size_t budget = 128) {
  Reader r(text, budget);
  auto v = r.read_value(duplicates);
  if (!v) return "error: " + to_string(v.error());
  // read_value stops after one value, so without finish the text "1 2" would pass as 1.
  if (auto end = r.finish(); !end) return "error: " + to_string(end.error());
  return korvex_base::json::to_compact(*v);
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(JsonReader, ReadsDocumentsAndReportsEveryFailureWithItsPosition) {
  // Columns count from 1 and give the byte where the failure was noticed, or the last byte read
  // when the text ends early: "[1,]" fails at column 4, "[1" at column 2, and empty text at column
  // 0. The UTF-8 rows refuse an overlong form (c0 80), an encoded surrogate (ed a0 80) and a cut
  // sequence (e2 82), each reported at its first byte.
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":"x"})", R"({"b":1,"a":[true,false,null],"c":"x"})"},
      {" \t\r\n[ ] ", "[]"},
      {"[1,\n 2,\n x]", "error: expected value at line 3 column 2"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
      {"\"ab", "error: EOF while parsing a string at line 1 column 3"},
      {"1 2", "error: trailing characters at line 1 column 3"},
      {"{}\n\n  x", "error: trailing characters at line 3 column 3"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"nulx", "error: expected ident at line 1 column 4"},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.e3", "error: invalid number at line 1 column 3"},
      {"1e", "error: EOF while parsing a value at line 1 column 2"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\udc00")", "error: lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\ude00\/\b\f\n\r\t\"\\\u00e9")", "\"\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\xC3\xA9\""},
      {"\"a\xff\"", "error: invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc0\x80\"", "error: invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "error: invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "error: invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
      {"\xef\xbb\xbf{}", "error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.text), c.expected) << c.text;
}

TEST(JsonReader, SortsNumbersIntoThreeKinds) {
  struct NumberCase {
    std::string text;
    Kind kind;
    std::string written;
  };
  // An integer that fits no 64-bit type becomes a double: 18446744073709551616 is one above the
  // unsigned maximum and -9223372036854775809 one below the signed minimum. "-0" is a double too,
  // as an integer cannot keep the sign of zero.
  const NumberCase cases[] = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
      {"-1", Kind::Int, "-1"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
      {"-0", Kind::Float, "-0.0"},
      {"2.0", Kind::Float, "2.0"},
      {"1E3", Kind::Float, "1000.0"},
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"0." + std::string(400, '0') + "1", Kind::Float, "0.0"},
      {"0." + std::string(300, '0') + "1", Kind::Float, "1e-301"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_number();
    ASSERT_TRUE(v) << c.text << ": " << to_string(v.error());
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(korvex_base::json::to_compact(*v), c.written) << c.text;
  }
  // Negative zero compares equal to zero, so the sign bit has to be checked.
  EXPECT_TRUE(std::signbit(std::get<double>(Reader("-0").read_number()->data)));
  // Overflow, unlike underflow, is an error, placed at the last character of the number.
  EXPECT_EQ(read_all("1e400"), "error: number out of range at line 1 column 5");
  EXPECT_EQ(read_all("[-1e400]"), "error: number out of range at line 1 column 7");
  EXPECT_EQ(read_all("1" + std::string(400, '0')), "error: number out of range at line 1 column 401");
}

TEST(JsonReader, NestingBudgetAllowsOneLevelLessThanItsSize) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_all(nested(127)), nested(127));
  // The 128th bracket would use up the budget of 128, so it is refused at its own column.
  EXPECT_EQ(read_all(nested(128)), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects spend the budget as arrays do: 127 of them still fit.
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(read_all(objects), objects);
  EXPECT_EQ(read_all("[[[1]]]", DuplicateKeys::LastWins, 4), "[[[1]]]");
  EXPECT_EQ(read_all("[[[[1]]]]", DuplicateKeys::LastWins, 4), "error: recursion limit exceeded at line 1 column 4");
  // Closing gives the budget back: siblings do not add up.
  EXPECT_EQ(read_all("[[[1]],[[2]],[[3]]]", DuplicateKeys::LastWins, 4), "[[[1]],[[2]],[[3]]]");
}

TEST(JsonReader, RepeatedKeysFollowTheObjectsPolicy) {
  // With LastWins the later value replaces the first in its old place, so "a" stays ahead of "b".
  const std::string text = R"({"a":1,"b":2,"a":{"c":3,"c":4}})";
  EXPECT_EQ(read_all(text, DuplicateKeys::LastWins), R"({"a":{"c":4},"b":2})");
  // Column 16 is the closing quote of the repeated key.
  EXPECT_EQ(read_all(text, DuplicateKeys::Error), "error: duplicate field `a` at line 1 column 16");
  EXPECT_EQ(read_all(R"({"a":{"c":3,"c":4}})", DuplicateKeys::Error),
            "error: duplicate field `c` at line 1 column 15");

  // The policy is chosen per object: the outer one refuses, the inner keeps the last.
  Reader r(R"({"x":{"k":1,"k":2},"x":0})");
  ASSERT_TRUE(r.begin_object(DuplicateKeys::Error));
  auto key = r.next_key();
  // next_key can fail, report the end of the object, or give a key, hence the two dereferences.
  ASSERT_TRUE(key && *key && **key == "x");
  auto inner = r.read_value(DuplicateKeys::LastWins);
  ASSERT_TRUE(inner);
  EXPECT_EQ(korvex_base::json::to_compact(*inner), R"({"k":2})");
  // Reading the inner object must not disturb the outer one's seen keys or its policy.
  auto again = r.next_key();
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "duplicate field `x` at line 1 column 22");
}

TEST(JsonReader, PullsKeysInDocumentOrder) {
  Reader r(R"( {"z": [1, "s"], "a": null} )");
  ASSERT_EQ(*r.peek(), korvex_base::json::Token::Object);
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(**r.next_key(), "z");
  ASSERT_TRUE(r.begin_array());
  // next_element only says whether an element follows; the value is then read by its own call.
  EXPECT_TRUE(*r.next_element());
  EXPECT_EQ(std::get<std::uint64_t>(r.read_number()->data), 1u);
  EXPECT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_string(), "s");
  EXPECT_FALSE(*r.next_element());
  // The false from next_element has already closed the array, so the reader is back in the object.
  EXPECT_EQ(**r.next_key(), "a");
  EXPECT_TRUE(r.read_null());
  // An empty optional inside a successful result marks the end of the object.
  EXPECT_FALSE(r.next_key()->has_value());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, TypedReadsRefuseAnotherType) {
  Reader r("[1]");
  auto s = r.read_string();
  ASSERT_FALSE(s);
  // A type mismatch is placed at the start of the value, here the bracket.
  EXPECT_EQ(to_string(s.error()), "expected a string at line 1 column 1");
}

}  // namespace
