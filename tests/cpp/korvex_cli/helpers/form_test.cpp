/*
 * Checks form encoding for request bodies, first for single components and then for whole field
 * lists joined with "&".
 */
#include "korvex_cli/helpers/form.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace korvex_cli::helpers;

TEST(FormEncoding, KeepsOnlyUnreservedBytesAndSpacesBecomePlus) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Encoding works byte by byte, so the two UTF-8 bytes of "é" give two escapes. "~" is escaped as
  // well, while "*" is kept.
  const Case cases[] = {
      {"a:b", "a%3Ab"}, {"c d", "c+d"}, {"~", "%7E"}, {"*-._", "*-._"}, {"Az09", "Az09"},
      {"+&=/", "%2B%26%3D%2F"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_form_component(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FormEncoding, AbsentFieldsProduceNoPair) {
  // An absent value drops its pair, but an empty one is still sent as "empty=".
  const std::array<FormField, 4> fields{{{"grant_type", "refresh_token"},
                                         {"scope", std::nullopt},
                                         {"refresh_token", "r t"},
                                         {"empty", ""}}};
  EXPECT_EQ(encode_form(fields), "grant_type=refresh_token&refresh_token=r+t&empty=");
}

}  // namespace
