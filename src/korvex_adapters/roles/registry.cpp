/*
 * Holds a fixed table of role names, each with a rule for its width, a description and two flags,
 * and answers lookups by exact name. The table is a compile-time constant, so the pointers and
 * spans handed out stay valid for the whole run. Names under the x/ prefix are recognised by
 * spelling alone and need no row. The resolver combines both tests to choose which unmatched roles
 * to mention.
 */
#include "korvex_adapters/roles/registry.hpp"

namespace korvex_adapters::roles {
namespace {

constexpr DimRule kVaries = DimRule::varies();
constexpr DimRule kRotation = DimRule::rotation();
constexpr DimRule kThree = DimRule::fixed(3);

// The array size is written out, so adding a role means raising it too; an extra row otherwise
// fails to compile. No row sets both flags.
constexpr std::array<RoleDef, 26> kRoles{{
    {kVaries, "image/primary", "primary camera frame", false, false},
    {kVaries, "image/secondary", "secondary camera frame", false, false},
    {kVaries, "text/instruction", "natural-language task instruction", false, false},
    {kVaries, "proprio/joint_pos", "joint positions (DoF varies by embodiment)", false, false},
    {kVaries, "proprio/joint_vel", "joint velocities (DoF varies by embodiment)", false, false},
    {kVaries, "action/joint_pos", "commanded joint positions (DoF varies by embodiment)", false, false},
    {kVaries, "action/joint_vel", "commanded joint velocities (DoF varies by embodiment)", false, false},
    {kVaries, "action/joint_pos_2", "second-arm commanded joint positions (DoF varies by embodiment)", false, false},
    {kVaries, "image/wrist", "wrist camera frame", false, false},
    {kVaries, "image/wrist_2", "second-arm wrist camera frame", false, false},
    {kThree, "proprio/eef_pos", "end-effector Cartesian position", true, false},
    {kRotation, "proprio/eef_rot", "end-effector rotation", true, false},
    {kVaries, "proprio/gripper", "gripper width (finger count varies)", false, false},
    {kThree, "proprio/eef_pos_2", "second-arm end-effector position", true, false},
    {kRotation, "proprio/eef_rot_2", "second-arm end-effector rotation", true, false},
    {kVaries, "proprio/gripper_2", "second-arm gripper width", false, false},
    {kThree, "action/delta_eef_pos", "Cartesian end-effector position delta", false, true},
    {kRotation, "action/delta_eef_rot", "end-effector rotation delta", false, true},
    {kVaries, "action/gripper", "gripper command", false, false},
    {kThree, "action/delta_eef_pos_2", "second-arm Cartesian position delta", false, true},
    {kRotation, "action/delta_eef_rot_2", "second-arm rotation delta", false, true},
    {kVaries, "action/gripper_2", "second-arm gripper command", false, false},
    {kThree, "action/eef_pos", "absolute Cartesian end-effector position target", true, false},
    {kRotation, "action/eef_rot", "absolute end-effector rotation target", true, false},
    {kThree, "action/eef_pos_2", "second-arm absolute position target", true, false},
    {kRotation, "action/eef_rot_2", "second-arm absolute rotation target", true, false},
}};

}  // namespace

std::span<const RoleDef> role_table() { return kRoles; }

// Compares whole names, case included, and returns null when no row matches, so callers must test
// the result before using it.
const RoleDef* role_def(std::string_view name) {
  for (const RoleDef& row : kRoles)
    if (row.name == name) return &row;
  return nullptr;
}

// Looks only at the first two characters: "x/" alone and "x/cam" qualify, while "x", "X/cam" and
// "xy/cam" do not.
bool in_escape_namespace(std::string_view name) { return name.size() >= 2 && name.substr(0, 2) == "x/"; }

}  // namespace korvex_adapters::roles
