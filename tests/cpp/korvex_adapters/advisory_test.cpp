/*
 * Checks the order that sort_by_message gives and the names of the two severities.
 */
#include "korvex_adapters/advisory.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_adapters;

TEST(Advisory, SortsByMessageBytesKeepingEqualMessagesInOrder) {
  // The last text starts with byte 0xC3, above all ASCII, so it sorts last only if bytes compare
  // as unsigned.
  std::vector<Advisory> notes{Advisory::info("model b"), Advisory::caution("same"), Advisory::info("Zeta"),
                              Advisory::info("same"), Advisory::info("env feature"), Advisory::info("\xc3\xa9")};
  sort_by_message(notes);
  std::vector<std::string> messages;
  for (const auto& n : notes) messages.push_back(n.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Zeta", "env feature", "model b", "same", "same", "\xc3\xa9"}));
  // Caution went in before Info; an unstable sort could swap them.
  EXPECT_EQ(notes[3].severity, Severity::Caution);
  EXPECT_EQ(notes[4].severity, Severity::Info);
}

TEST(Advisory, SeverityNames) {
  EXPECT_EQ(to_string(Severity::Info), "info");
  EXPECT_EQ(to_string(Severity::Caution), "caution");
}

}  // namespace
