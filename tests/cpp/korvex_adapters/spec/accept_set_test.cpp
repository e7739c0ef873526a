/*
 * Reads a preference, either one word or a list of words, into an AcceptSet and checks what is
 * kept, refused and written back. A word outside the enum is stored as an UnknownWord and not
 * refused, so later code can still name it in a message.
 */
#include "korvex_adapters/spec/accept_set.hpp"

#include <gtest/gtest.h>

#include "korvex_adapters/spec/fit_mode.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_adapters/spec/test_json.hpp"

namespace {

using namespace korvex_adapters::spec;
using korvex_adapters::testing::parse;

TEST(AcceptSet, KeepsUnknownWordsAndDropsRepeats) {
  auto one = AcceptSet<FitMode>::read(parse(R"("crop")"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->entries().size(), 1u);
  EXPECT_EQ(std::get<FitMode>(one->entries()[0]), FitMode::Crop);

  // "Crop" differs from "crop" by case, so it stays as an unknown word; the second "pad" is
  // dropped, which leaves 2 of 3 entries.
  auto set = AcceptSet<FitMode>::read(parse(R"(["pad", "Crop", "pad"])"));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->entries().size(), 2u);
  EXPECT_EQ(std::get<FitMode>(set->entries()[0]), FitMode::Pad);
  EXPECT_EQ(std::get<UnknownWord>(set->entries()[1]).text, "Crop");

  auto empty_text = AcceptSet<FitMode>::read(parse(R"("")"));
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(std::get<UnknownWord>(empty_text->entries()[0]).text, "");
}

TEST(AcceptSet, RefusesEmptyListsAndOtherTypes) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"[]", "an encoding preference list must name at least one encoding"},
      {"[3]", "invalid type: integer `3`, expected a string"},
      {R"(["pad", null])", "invalid type: null, expected a string"},
      {"3", "invalid type: integer `3`, expected an encoding name or a non-empty list of encoding names"},
      {"{}", "invalid type: map, expected an encoding name or a non-empty list of encoding names"},
  };
  // Both word types must give the same text, so the messages speak of encodings even for fit
  // modes.
  for (const auto& c : cases) {
    auto fit = AcceptSet<FitMode>::read(parse(c.json));
    ASSERT_FALSE(fit) << c.json;
    EXPECT_EQ(fit.error(), c.message);
    auto rot = AcceptSet<RotationEncoding>::read(parse(c.json));
    ASSERT_FALSE(rot) << c.json;
    EXPECT_EQ(rot.error(), c.message);
  }
}

TEST(AcceptSet, WireNamesFollowEntryOrder) {
  auto set = AcceptSet<RotationEncoding>::read(parse(R"(["rot6d", "my_enc", "QUAT_XYZW", "quat_wxyz"])"));
  ASSERT_TRUE(set);
  // Unknown words come back in their original spelling and in their original place among the known
  // ones.
  EXPECT_EQ(set->wire_names(), (std::vector<std::string>{"rot6d", "my_enc", "QUAT_XYZW", "quat_wxyz"}));
  auto two = AcceptSet<RotationEncoding>::read(parse(R"(["rot6d", "my_enc"])"));
  EXPECT_EQ(two->wire_names(), (std::vector<std::string>{"rot6d", "my_enc"}));
}

TEST(AcceptSet, FitModeNamesMatchExactly) {
  EXPECT_EQ(fit_mode_from_wire("stretch"), FitMode::Stretch);
  EXPECT_EQ(fit_mode_from_wire("pad"), FitMode::Pad);
  EXPECT_EQ(fit_mode_from_wire(" pad"), std::nullopt);
  EXPECT_EQ(wire_name(FitMode::Crop), "crop");
}

}  // namespace
