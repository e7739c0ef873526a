#include "korvex_cli/auth/browser.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_cli::auth;

TEST(Browser, OnlyHttpsAndLoopbackHttpUrlsAreHandedToTheOpener) {
  EXPECT_TRUE(is_openable_url("https://id.example/device?c=AB"));
  EXPECT_TRUE(is_openable_url("http://127.0.0.1:8080/x"));
  EXPECT_FALSE(is_openable_url("http://id.example/x"));
  EXPECT_FALSE(is_openable_url("--help"));
  EXPECT_FALSE(is_openable_url("-https://x"));
  EXPECT_FALSE(is_openable_url("https://x y"));
  EXPECT_FALSE(is_openable_url("file:///etc/passwd"));
  EXPECT_FALSE(try_open_browser("--version"));
}

}  // namespace
