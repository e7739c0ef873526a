/*
 * Exercises the small readers that turn one JSON value into a byte, string, bool, float or variant
 * index, along with the message texts they produce. The tables parse a JSON snippet, pass it to a
 * reader and flatten the result to a string, so success and failure are compared in the same way.
 */
#include "korvex_adapters/spec/internal/fields.hpp"

#include <gtest/gtest.h>

#include <array>

#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

// The compile-time branch is needed because std::to_string has no overload for strings; with a
// plain `if` the string case would not compile.
template <typename T>
std::string outcome(const Read<T>& r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else return std::to_string(*r);
}

TEST(LeafFields, BytesRefuseOutOfRangeIntegersAndFloats) {
  // Narrowing before the range check would turn 256 into 0, and both -1 and 18446744073709551615
  // into 255, so these rows prove that the full value is judged first.
  const struct {
    const char* json;
    std::string outcome;
  } cases[] = {
      {"0", "0"},
      {"255", "255"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {"null", "invalid type: null, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(internal::de_u8(parse(c.json))), c.outcome) << c.json;
}

TEST(LeafFields, UnitVariantsByNameOrOneKeyMap) {
  constexpr std::array<std::string_view, 3> kNames{"a", "b", "c"};
  // Success yields the position of the name in kNames, so "b" gives 1 and the map form of "c"
  // gives 2. The map must hold one key with a null value; an empty map and a non-null value have
  // messages of their own.
  const struct {
    const char* json;
    std::string outcome;
  } cases[] = {
      {R"("b")", "1"},
      {R"({"c":null})", "2"},
      {R"("B")", "unknown variant `B`, expected one of `a`, `b`, `c`"},
      {R"({"d":null})", "unknown variant `d`, expected one of `a`, `b`, `c`"},
      {R"({"a":[]})", "invalid type: sequence, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(["a"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(internal::de_unit_variant(parse(c.json), kNames)), c.outcome) << c.json;
}

TEST(LeafFields, PlainTypesNameWhatTheyExpect) {
  EXPECT_EQ(outcome(internal::de_string(parse("1"))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome(internal::de_bool(parse("null"))), "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome(internal::de_f64(parse("\"1\""))), "invalid type: string \"1\", expected f64");
  // An integer is accepted where a float is expected, but a quoted number is not.
  EXPECT_EQ(internal::de_f64(parse("-3")).value(), -3.0);
  EXPECT_EQ(internal::de_opt_string(parse("null")).value(), std::nullopt);
  // The upper bound comes before the offending value in the argument list; swapping the two would
  // still compile.
  EXPECT_EQ(internal::between_message("stack", 64, 0), "stack must be between 1 and 64, got 0");
}

}  // namespace
