// The process-wide peer-info override as Python installs it. The override is
// replaced whole on every call, so a field left out falls back to the
// detected value again.
#include "korvex_py/env_client/peer_info.hpp"

#include <map>
#include <string>
#include <utility>

#include "korvex_proto/peer_info.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

// Gathers seven optional keyword arguments from Python into one override and hands it to
// korvex_proto. None becomes an empty string for a text field and an empty map for the framework
// versions, so absent and empty look the same from there on. The hand-over is the last step, after
// all arguments have been read.
std::string opt_text(nb::handle obj, const char* name) { return arg_opt_str(obj, name).value_or(std::string()); }

std::map<std::string, std::string> opt_text_map(nb::handle obj, const char* name) {
  std::map<std::string, std::string> out;
  if (obj.is_none()) return out;
  with_param_note(name, [&] {
    if (!PyDict_Check(obj.ptr())) raise_not_instance(obj, "dict");
    // PyDict_Next lends its references, so nothing is released here, and the dict must not change
    // during the loop. `pos` has to start at 0 and belongs to the iteration from then on.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
      // Key and value are copied into C++ strings. The std::map sorts by key, so the order of the
      // Python dict is not kept.
      std::string k = extract_str(key);
      out.insert_or_assign(std::move(k), extract_str(value));
    }
  });
  return out;
}

void set_python_peer_info(nb::handle language, nb::handle language_version, nb::handle package_version,
                          nb::handle os, nb::handle os_version, nb::handle arch, nb::handle framework_versions) {
  // Every argument is read before anything is installed, so a bad one leaves
  // the earlier override in force.
  korvex_proto::PeerInfoOverride info;
  info.language = opt_text(language, "language");
  info.language_version = opt_text(language_version, "language_version");
  info.package_version = opt_text(package_version, "package_version");
  info.os = opt_text(os, "os");
  info.os_version = opt_text(os_version, "os_version");
  info.arch = opt_text(arch, "arch");
  info.framework_versions = opt_text_map(framework_versions, "framework_versions");
  korvex_proto::set_peer_info_override(std::move(info));
}

constexpr const char* kDoc =
    "Install the process-wide handshake peer-info override.\n"
    "\n"
    "Every argument is optional and best-effort: empty or absent values fall\n"
    "back to the detected defaults during the merge. The korvex package passes\n"
    "the values gathered by its own peer-info collector.";

}  // namespace

void register_peer_info(nb::module_& m) {
  // None is the default and also accepted when passed, so a caller can hand over a field it has no
  // value for.
  auto arg = [](const char* name) { return nb::arg(name).none() = nb::none(); };
  m.def("_set_python_peer_info", &set_python_peer_info, nb::kw_only(), arg("language"), arg("language_version"),
        arg("package_version"), arg("os"), arg("os_version"), arg("arch"), arg("framework_versions"),
        nb::sig("def _set_python_peer_info(*, language=None, language_version=None, package_version=None, "
                "os=None, os_version=None, arch=None, framework_versions=None)"),
        kDoc);
}

}  // namespace korvex_py
