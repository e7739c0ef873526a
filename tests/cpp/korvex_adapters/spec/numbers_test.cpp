/*
 * Tests the numeric readers for counts, plain numbers, frame offsets, reshape dimensions, ranges
 * and sizes. A table row holds JSON text and the expected string; `check` parses the text, runs
 * the reader and compares either the printed value or the error message. Several rows contain two
 * mistakes at once, which fixes the order in which a reader makes its checks as well as their
 * wording.
 */
#include "korvex_adapters/spec/numbers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

// One string column serves both results, so accepted and refused inputs can share a table.
struct Case {
  const char* json;
  std::string expected;  // the value printed, or the message
};

// Callers name T explicitly. That lets a captureless lambda convert to the `show` function
// pointer, a conversion that template deduction would not consider.
template <typename T, typename F>
void check(F reader, const Case& c, std::string (*show)(const T&)) {
  auto r = reader(parse(c.json));
  EXPECT_EQ(r ? show(*r) : r.error(), c.expected) << c.json;
}

TEST(SpecNumbers, CountsTakeIntegersUpTo2To24) {
  // The limit 16777216 is 2 to the power 24 and is itself accepted. A larger integer gets the
  // message that names the limit, while negatives and anything written as a float get the shorter
  // one, even 3.0 and 1e3. The value 18446744073709551616 is one past the unsigned 64-bit range,
  // so it is handled as a float and printed rounded.
  const Case cases[] = {
      {"0", "0"},
      {"16777216", "16777216"},
      {"16777217", "must be a non-negative integer no larger than 16777216, got 16777217"},
      {"-1", "must be a non-negative integer, got -1"},
      {"3.0", "must be a non-negative integer, got 3"},
      {"2.0", "must be a non-negative integer, got 2"},
      {"-0", "must be a non-negative integer, got -0"},
      {"0.5", "must be a non-negative integer, got 0.5"},
      {"1e3", "must be a non-negative integer, got 1000"},
      {"18446744073709551616", "must be a non-negative integer, got 18446744073709552000"},
      {"\"3\"", "invalid type: string \"3\", expected a non-negative integer"},
      {"null", "invalid type: null, expected a non-negative integer"},
  };
  for (const auto& c : cases) check<std::uint32_t>(de_count, c, [](const std::uint32_t& v) { return std::to_string(v); });
}

TEST(SpecNumbers, NumbersTakeAnyJsonNumber) {
  // std::to_string prints a double with six decimals, hence "3.000000" for the integer 3.
  const Case cases[] = {
      {"3", "3.000000"},
      {"-3", "-3.000000"},
      {"0.5", "0.500000"},
      {"true", "invalid type: boolean `true`, expected a number"},
      {"[1]", "invalid type: sequence, expected a number"},
  };
  for (const auto& c : cases) check<double>(de_number, c, [](const double& v) { return std::to_string(v); });
  auto none = de_opt_number(parse("null"));
  // The two checks look at different layers: first that the read succeeded, then that the optional
  // inside it is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Null prints as "none" and an empty list as an empty string, so the tables can tell an absent
// value from a list without elements.
std::string show_list(const std::optional<std::vector<std::int32_t>>& v) {
  if (!v) return "none";
  std::string out;
  for (auto x : *v) out += std::to_string(x) + ";";
  return out;
}

std::string show_dims(const std::optional<std::vector<std::int64_t>>& v) {
  if (!v) return "none";
  std::string out;
  for (auto x : *v) out += std::to_string(x) + ";";
  return out;
}

TEST(SpecNumbers, FrameOffsetsAreWholeNumbersFitting32Bits) {
  // Offsets pass two limits in turn. 9223372036854775807 fits a signed 64-bit integer and fails at
  // the 32-bit step, while 9223372036854775808 already fails at the first. Both ends of the signed
  // 32-bit range are accepted.
  const Case cases[] = {
      {"null", "none"},
      {"[]", ""},
      {"[-2147483648, 0, 2147483647]", "-2147483648;0;2147483647;"},
      {"[9223372036854775807]", "a frame offset must fit in 32 bits, got 9223372036854775807"},
      {"[9223372036854775808]", "a whole number no larger than 9223372036854775807, got 9223372036854775808"},
      {"[1.5]", "a whole number, got 1.5"},
      {"[-0]", "a whole number, got -0"},
      {"[2147483648]", "a frame offset must fit in 32 bits, got 2147483648"},
      {"[-2147483649]", "a frame offset must fit in 32 bits, got -2147483649"},
      // every element is read before any is judged against 32 bits
      {"[2147483648, 1.5]", "a whole number, got 1.5"},
      {"[\"a\"]", "invalid type: string \"a\", expected a whole number"},
      {"3", "invalid type: integer `3`, expected a sequence"},
  };
  for (const auto& c : cases) check<std::optional<std::vector<std::int32_t>>>(de_offsets, c, show_list);
}

TEST(SpecNumbers, ReshapeDimensionsAllowOneInferredDimension) {
  // The first offending element decides the message. In [-2, -1, -1] the -2 is reported, but in
  // [-1, -1, -2] the second -1 is met first and the duplicate is reported. Zero is an accepted
  // size.
  const Case cases[] = {
      {"null", "none"},
      {"[]", ""},
      {"[-1, 3, 0]", "-1;3;0;"},
      {"[-1, 3, -1]", "reshape allows at most one -1 (infer) dimension"},
      {"[-1, -2]", "a reshape dimension is -1 (infer) or a non-negative size, got -2"},
      {"[-2, -1, -1]", "a reshape dimension is -1 (infer) or a non-negative size, got -2"},
      {"[-1, -1, -2]", "reshape allows at most one -1 (infer) dimension"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) check<std::optional<std::vector<std::int64_t>>>(de_opt_dims, c, show_dims);
}

std::string show_range(const std::optional<Range>& r) {
  return r ? std::to_string(r->min) + "," + std::to_string(r->max) : "none";
}

TEST(SpecNumbers, RangesArePairsWithMinNotAboveMax) {
  // The first two elements are read before the length is judged: ["x"] reports the string, not a
  // length of 1. A third element is not converted, so [1, 2, "x"] reports a length of 3. Equal
  // bounds are accepted.
  const Case cases[] = {
      {"[]", "range must be a pair of numbers [min, max], got 0"},
      {"[1]", "range must be a pair of numbers [min, max], got 1"},
      {"[2, 1, 5]", "range must be a pair of numbers [min, max], got 3"},
      {"[2, 1]", "range [min, max] must have min <= max, got [2, 1]"},
      {"[0.5, -0.25]", "range [min, max] must have min <= max, got [0.5, -0.25]"},
      {"[1, 1]", "1.000000,1.000000"},
      {"[-1, 2.5]", "-1.000000,2.500000"},
      {"[1, \"x\"]", "invalid type: string \"x\", expected a number"},
      {"[\"x\"]", "invalid type: string \"x\", expected a number"},
      {"[1, 2, \"x\"]", "range must be a pair of numbers [min, max], got 3"},
      {"null", "none"},
      {"5", "invalid type: integer `5`, expected a range, a pair of numbers [min, max]"},
  };
  for (const auto& c : cases) check<std::optional<Range>>(de_opt_range, c, show_range);
}

std::string show_pair(const std::optional<Pair>& p) {
  return p ? std::to_string(p->height) + "x" + std::to_string(p->width) : "none";
}

TEST(SpecNumbers, SizesAreOneIntegerOrAHeightWidthPair) {
  // A lone integer stands for both sides, and height is checked first, so 5000 is reported as a
  // height. Elements go through the count check before the 4096 limit, which is why 20000000 names
  // 16777216. A bad element also comes before a wrong length: [1, -2, 3] reports -2, not three
  // elements.
  const Case cases[] = {
      {"null", "none"},
      {"224", "224x224"},
      {"[480, 640]", "480x640"},
      {"[1, 4096]", "1x4096"},
      {"[0, 10]", "height must be between 1 and 4096, got 0"},
      {"[10, 5000]", "width must be between 1 and 4096, got 5000"},
      {"5000", "height must be between 1 and 4096, got 5000"},
      {"0", "height must be between 1 and 4096, got 0"},
      {"[1, 2, 3]", "a size is an integer or a pair [height, width], got 3 element(s)"},
      {"[]", "a size is an integer or a pair [height, width], got 0 element(s)"},
      {"[7]", "a size is an integer or a pair [height, width], got 1 element(s)"},
      {"[1, -2, 3]", "must be a non-negative integer, got -2"},
      {"[1, 20000000]", "must be a non-negative integer no larger than 16777216, got 20000000"},
      {"-3", "must be a non-negative integer, got -3"},
      {"2.0", "must be a non-negative integer, got 2"},
      {"true", "invalid type: boolean `true`, expected a size, an integer or a pair [height, width]"},
      {"\"224\"", "invalid type: string \"224\", expected a size, an integer or a pair [height, width]"},
  };
  for (const auto& c : cases) check<std::optional<Pair>>(de_opt_count_pair, c, show_pair);
}

}  // namespace
