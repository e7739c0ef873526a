/*
 * Pins the exact text that the message helpers produce for paths, key lists, encodings, accept
 * sets, integer lists and ranges. Each expectation compares a whole string, so a change in
 * quoting, spacing or number form shows up here.
 */
#include "korvex_adapters/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

using namespace korvex_adapters;
using spec::AcceptSet;
using spec::RotationEncoding;

// Builds the set through the JSON reader, which keeps names such as foo that match no encoding.
// The result is dereferenced unchecked, so names must form a list the reader accepts.
AcceptSet<RotationEncoding> set_of(const std::vector<std::string>& names) {
  korvex_base::json::Array items;
  for (const auto& n : names) items.emplace_back(n);
  return *AcceptSet<RotationEncoding>::read(korvex_base::json::Value(std::move(items)));
}

TEST(MessageForms, QuotedPathsListsAndEncodings) {
  EXPECT_EQ(quoted_path(NodePath()), "\"<root>\"");
  EXPECT_EQ(quoted_path(NodePath().push_key("obs").push_key("a\"b")), "\"obs.a\\\"b\"");
  EXPECT_EQ(quoted_keys(std::map<std::string, int>{{"image/wrist", 1}, {"image/primary", 2}}),
            "[\"image/primary\", \"image/wrist\"]");
  EXPECT_EQ(quoted_keys(std::map<std::string, int>{}), "[]");
  EXPECT_EQ(quoted_encoding(std::nullopt), "None");
  EXPECT_EQ(quoted_encoding(RotationEncoding::QuatXyzw), "\"quat_xyzw\"");
  EXPECT_EQ(quoted_accept_set(nullptr), "None");
  const auto one = set_of({"rot6d"});
  EXPECT_EQ(quoted_accept_set(&one), "\"rot6d\"");
  const auto two = set_of({"foo", "quat_wxyz"});
  EXPECT_EQ(quoted_accept_set(&two), "[\"foo\", \"quat_wxyz\"]");
  const std::vector<std::int32_t> offsets{-3, -2, -1, 0};
  EXPECT_EQ(int_list(offsets), "[-3, -2, -1, 0]");
}

TEST(MessageForms, PairsUseTheExactFloatForm) {
  // Comparing text lets the NaN row work, since NaN never equals itself.
  const struct {
    spec::Range range;
    const char* text;
  } cases[] = {{{0, 1}, "(0.0, 1.0)"},   {{-1, 255}, "(-1.0, 255.0)"}, {{1e-7, 2.5e16}, "(1e-7, 2.5e16)"},
               {{0.0001, 0.5}, "(0.0001, 0.5)"}, {{NAN, 1}, "(NaN, 1.0)"}};
  for (const auto& c : cases) EXPECT_EQ(pair_text(c.range), c.text);
}

}  // namespace
