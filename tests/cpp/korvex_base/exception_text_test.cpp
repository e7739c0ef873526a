// The text of a caught exception, whatever was thrown.
#include "korvex_base/exception_text.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(ExceptionText, IsWhatOrAPlaceholder) {
  EXPECT_EQ(korvex_base::exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(korvex_base::exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
