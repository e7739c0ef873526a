/*
 * Checks that roles are found by exact name and that the table's rows obey its rules. A lookup
 * returns a pointer to the row in the shared table, so repeated lookups of one name give the same
 * address; null means no such role.
 */
#include "korvex_adapters/roles/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace korvex_adapters::roles;

TEST(RoleRegistry, FindsRowsByExactName) {
  const RoleDef* primary = role_def("image/primary");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary, &role_table()[0]);
  EXPECT_EQ(primary->dim_rule, DimRule::varies());
  EXPECT_FALSE(primary->needs_frame);
  EXPECT_FALSE(primary->needs_reference);
  EXPECT_EQ(primary->description, "primary camera frame");

  const RoleDef* pos = role_def("proprio/eef_pos");
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->dim_rule, DimRule::fixed(3));
  EXPECT_TRUE(pos->needs_frame);
  EXPECT_FALSE(pos->needs_reference);

  const RoleDef* delta = role_def("action/delta_eef_rot");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->dim_rule, DimRule::rotation());
  EXPECT_FALSE(delta->needs_frame);
  EXPECT_TRUE(delta->needs_reference);
}

// No trimming, case folding or prefix match takes place, and the names tried from the x/ namespace
// have no row either.
TEST(RoleRegistry, AnythingButAnExactNameIsNoRole) {
  for (const char* name : {"Image/primary", "image/primary ", "image/prim", "image", "x/anything", "x/", "x",
                           "action/joint_vel_2", ""})
    EXPECT_EQ(role_def(name), nullptr) << name;
}

// The count and the last name are pinned, so a new row means updating them here.
TEST(RoleRegistry, TableHasTwentySixUniqueRowsNeedingAtMostFrameOrReference) {
  ASSERT_EQ(role_table().size(), 26u);
  EXPECT_EQ(role_table().back().name, "action/eef_rot_2");
  std::set<std::string_view> names;
  for (const RoleDef& row : role_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.needs_frame && row.needs_reference) << row.name;
    EXPECT_FALSE(in_escape_namespace(row.name)) << row.name;
    EXPECT_EQ(role_def(row.name), &row);
  }
}

// The bare "x/" counts, "x" without the slash does not, and "image/x/" shows that the position
// matters.
TEST(RoleRegistry, EscapeNamespaceIsTheXSlashPrefix) {
  EXPECT_TRUE(in_escape_namespace("x/tactile"));
  EXPECT_TRUE(in_escape_namespace("x/"));
  EXPECT_FALSE(in_escape_namespace("x"));
  EXPECT_FALSE(in_escape_namespace("X/tactile"));
  EXPECT_FALSE(in_escape_namespace(""));
  EXPECT_FALSE(in_escape_namespace("image/x/"));
}

}  // namespace
