/*
 * Checks that a status code is rendered as its number and standard phrase, with a fixed
 * placeholder for a code such as 599.
 */
#include "korvex_cli/helpers/reason_phrase.hpp"

#include <gtest/gtest.h>

namespace {

using korvex_cli::helpers::status_text;

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(status_text(413), "413 Content Too Large");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
