/*
 * Checks the text the JSON writer produces for floats, strings and whole values. Float layouts and
 * string escapes are tested on their own functions, and the compact and indented forms on a value
 * parsed by the reader, so that test depends on both sides.
 */
#include "korvex_base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvex_base/json/reader.hpp"

namespace {

using korvex_base::json::Value;

TEST(JsonWriter, FloatLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // The positional layout covers 0.00001 and 1e15, while 0.000001 and 1e16 get an exponent, with a
  // plus sign when it is positive. 1234567890123456.7 is stored as 1234567890123456.75, since
  // doubles there are 0.25 apart, and is written with .8. JSON has no infinity or NaN, so they
  // become null.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex_base::json::float_json_text(c.v), c.text) << c.v;
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const struct {
    // A std::string built with an explicit length can carry the leading zero byte of the
    // control-character row.
    std::string in;
    const char* text;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    korvex_base::json::write_string(out, c.in);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, CompactAndIndentedForms) {
  korvex_base::json::Reader r(R"({"b":[1,-2,2.5,"x",{}],"a":{"z":null,"y":[]},"c":true})");
  auto v = r.read_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(korvex_base::json::to_compact(*v), R"({"b":[1,-2,2.5,"x",{}],"a":{"z":null,"y":[]},"c":true})");
  // Sorting reaches nested objects, but array elements keep their order.
  EXPECT_EQ(korvex_base::json::to_compact(*v, korvex_base::json::KeyOrder::Sorted),
            R"({"a":{"y":[],"z":null},"b":[1,-2,2.5,"x",{}],"c":true})");
  // The indented form sorts keys without being asked, and empty containers stay on one line.
  EXPECT_EQ(korvex_base::json::to_indented(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": [],\n"
            "    \"z\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": true\n"
            "}");
  EXPECT_EQ(korvex_base::json::to_indented(Value(std::uint64_t{7})), "7");
}

TEST(JsonWriter, SortsKeysByUnsignedBytes) {
  korvex_base::json::Object o;
  o.push_back({"\xc3\xa9", Value(1)});
  o.push_back({"Z", Value(2)});
  o.push_back({"a", Value(3)});
  // With signed char, 0xc3 would be negative and sort first; as unsigned bytes the order is 0x5a,
  // 0x61, 0xc3.
  EXPECT_EQ(korvex_base::json::to_compact(Value(o), korvex_base::json::KeyOrder::Sorted),
            "{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}");
}

}  // namespace
