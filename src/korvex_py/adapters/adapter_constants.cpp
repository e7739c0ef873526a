/*
 * Fills the Python module with constants read from the adapter library, so that Python and C++
 * code share one set of spellings. Text goes through py_str, and fixed name tables become lists
 * through name_list. Role names are paired by position with the local table of Python names, while
 * the rotation widths are gathered, sorted and then put in a dict. A Python error on the way
 * leaves as an exception, with the attributes set so far still on the module.
 */
#include "korvex_py/adapters/adapter_constants.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex_adapters/metadata_keys.hpp"
#include "korvex_adapters/roles/registry.hpp"
#include "korvex_adapters/spec/image.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"

namespace korvex_py {

namespace ka = korvex_adapters;

namespace {

// The Python name of each registry role, in registry order.
constexpr std::array<std::string_view, 26> kRoleConstantNames{
    "IMAGE_PRIMARY",    "IMAGE_SECONDARY",    "INSTRUCTION",       "JOINT_POS",        "JOINT_VEL",
    "ACTION_JOINT_POS", "ACTION_JOINT_VEL",   "ACTION_JOINT_POS_2", "IMAGE_WRIST",     "IMAGE_WRIST_2",
    "EEF_POS",          "EEF_ROT",            "GRIPPER_POS",       "EEF_POS_2",        "EEF_ROT_2",
    "GRIPPER_POS_2",    "ACTION_DELTA_POS",   "ACTION_DELTA_ROT",  "ACTION_GRIPPER",   "ACTION_DELTA_POS_2",
    "ACTION_DELTA_ROT_2", "ACTION_GRIPPER_2", "ACTION_EEF_POS",    "ACTION_EEF_ROT",   "ACTION_EEF_POS_2",
    "ACTION_EEF_ROT_2"};

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

template <std::size_t N>
nb::list name_list(const std::array<std::string_view, N>& names) {
  nb::list out;
  for (std::string_view n : names) out.append(py_str(n));
  return out;
}

}  // namespace

void register_adapter_constants(nb::module_& m) {
  m.attr("ENV_METADATA_KEY") = py_str(ka::kEnvTagsMetadataKey);
  m.attr("ENV_BRANCH_METADATA_KEY") = py_str(ka::kEnvBranchMetadataKey);
  m.attr("MODEL_METADATA_KEY") = py_str(ka::kModelSpecMetadataKey);
  m.attr("ENV_RESET_OPTIONS_KEY") = py_str(ka::kEnvResetOptionsKey);
  m.attr("DESCRIBE_METADATA_KEY") = py_str(ka::kDescribeMetadataKey);

  const auto roles = ka::roles::role_table();
  // Pairing by index needs equal lengths; a role added on one side alone stops here, before an
  // index can run past the names. Equal lengths in a different order would pass, so keep both
  // tables in step.
  if (roles.size() != kRoleConstantNames.size()) {
    PyErr_SetString(PyExc_SystemError, "role registry and role constants differ in length");
    throw nb::python_error();
  }
  // data() passes no length, which works because the names are string literals and so end in a
  // null character.
  for (std::size_t i = 0; i < roles.size(); ++i) m.attr(kRoleConstantNames[i].data()) = py_str(roles[i].name);

  // Sorted by name, so dict order does not depend on the enum's order.
  std::vector<std::pair<std::string_view, std::size_t>> widths;
  for (std::string_view name : ka::spec::kRotationEncodingNames) {
    // The dereference relies on each listed name being one that rotation_encoding_from_wire
    // accepts.
    widths.emplace_back(name, ka::spec::width(*ka::spec::rotation_encoding_from_wire(name)));
  }
  std::sort(widths.begin(), widths.end());
  nb::dict rotation_dims;
  for (const auto& [name, width] : widths) rotation_dims[py_str(name)] = width;
  m.attr("ROTATION_DIMS") = rotation_dims;

  m.attr("IMAGE_LAYOUTS") = name_list(ka::spec::kImageLayoutNames);
  m.attr("RESAMPLES") = name_list(ka::spec::kResampleNames);
  m.attr("CROP_MODES") = name_list(ka::spec::kCropModeNames);
  m.attr("CHANNEL_ORDERS") = name_list(ka::spec::kChannelOrderNames);
  m.attr("DESCRIBE_SCHEMA_VERSION") = ka::kDescribeSchemaVersion;
}

}  // namespace korvex_py
