/*
 * Checks that a bare errno number, a system-category code and a generic errc each become Linux's
 * message text followed by the number in brackets.
 */
#include "korvex_base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(korvex_base::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(korvex_base::os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(korvex_base::os_error_text(std::make_error_code(std::errc::address_in_use)),
            "Address already in use (os error 98)");
}

}  // namespace
