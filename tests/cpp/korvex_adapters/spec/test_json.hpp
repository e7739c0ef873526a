// Parses JSON text for the adapter tests; a parse failure fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "korvex_base/json/reader.hpp"

namespace korvex_adapters::testing {

inline korvex_base::json::Value parse(std::string_view text) {
  korvex_base::json::Reader r(text);
  auto v = r.read_value();
  EXPECT_TRUE(v) << text << ": " << (v ? std::string() : to_string(v.error()));
  return v ? *v : korvex_base::json::Value();
}

}  // namespace korvex_adapters::testing
