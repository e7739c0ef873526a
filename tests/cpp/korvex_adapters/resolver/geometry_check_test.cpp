/*
 * Pins how the frame or reference that an env declares for a role is reconciled with what the
 * model declares. A table runs check_geometry over agreeing, one-sided, conflicting and
 * unrecognized values, and a second test fixes the severity and text of the note left when the
 * model alone declares one.
 */
#include "korvex_adapters/resolver/geometry_check.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex_adapters;
using namespace korvex_adapters::resolver;

TEST(GeometryCheck, AgreementVocabularyAndNotes) {
  using Opt = std::optional<std::string>;
  const struct Case {
    GeometryKind kind;
    Opt env, model;
    std::string expected;
    std::size_t notes;
  } cases[] = {
      {GeometryKind::Frame, "world", "world", "world", 0},
      {GeometryKind::Frame, "world", std::nullopt, "world", 0},
      {GeometryKind::Frame, std::nullopt, std::nullopt, "none", 0},
      {GeometryKind::Frame, std::nullopt, "robot_base", "robot_base", 1},
      {GeometryKind::Frame, "world", "robot_base",
       "role \"r\": the model expects frame \"robot_base\" but the env declares \"world\"", 0},
      {GeometryKind::Frame, "base", "world",
       "role \"r\": the env declares unrecognized frame \"base\"; this core knows [\"world\", \"robot_base\"]", 0},
      {GeometryKind::Frame, "world", "base",
       "role \"r\": the model declares unrecognized frame \"base\"; this core knows [\"world\", \"robot_base\"]", 0},
      {GeometryKind::Reference, std::nullopt, "later",
       "role \"r\": the model declares unrecognized reference \"later\"; this core knows [\"current\", \"target\"]", 0},
      {GeometryKind::Reference, "target", "target", "target", 0},
  };
  for (const Case& c : cases) {
    // Fresh per case, so the count checked below can't pick up notes from an earlier row. Of these
    // rows, the model-only robot_base leaves one note; the env-only world leaves none.
    std::vector<Advisory> notes;
    auto r = check_geometry(c.kind, "r", c.env, c.model, notes);
    // Three outcomes share one expected string: the agreed value, "none" for a success where
    // neither side declared anything, or the error text.
    EXPECT_EQ(r ? r->value_or("none") : r.error(), c.expected);
    EXPECT_EQ(notes.size(), c.notes) << c.expected;
  }
}

TEST(GeometryCheck, UnverifiedValueIsACaution) {
  std::vector<Advisory> notes;
  ASSERT_TRUE(check_geometry(GeometryKind::Reference, "action/eef_pos", std::nullopt, "current", notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, Severity::Caution);
  EXPECT_EQ(notes[0].message,
            "role \"action/eef_pos\": the model declares reference \"current\" but the env declares none, so the "
            "reference it was trained against cannot be verified -- declare it on the env to silence this");
}

}  // namespace
