/*
 * Checks base64 against fixed input and output pairs that cover both padding lengths, the empty
 * input and the two symbols outside letters and digits, quoting the input on failure.
 */
#include "korvex_viewer/graphics/base64.hpp"

#include <gtest/gtest.h>

namespace korvex_viewer::graphics {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(korvex_spaces::as_byte_span(in)), out) << in;
}

}  // namespace
}  // namespace korvex_viewer::graphics
