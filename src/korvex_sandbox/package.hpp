// Which build of this system's Python package goes into a sandbox image: a
// pip requirement installed from the package index, or a wheel file from the
// host that the image build copies in.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "korvex_base/json/value.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

struct PipPackage {
  std::string spec;  // handed to pip unchanged

  friend bool operator==(const PipPackage&, const PipPackage&) = default;
};

struct WheelPackage {
  std::string source_path;   // canonical absolute path on the host
  std::string install_path;  // "/opt/korvex/packages/{file name}"
  std::string sha256;        // of the file's bytes

  friend bool operator==(const WheelPackage&, const WheelPackage&) = default;
};

struct ResolvedKorvexPackage {
  std::variant<PipPackage, WheelPackage> value;

  // {"kind":"pip","spec":...} or {"kind":"wheel","source_path":...,
  // "install_path":...,"sha256":...}, members in that order.
  korvex_base::json::Value to_json() const;

  friend bool operator==(const ResolvedKorvexPackage&, const ResolvedKorvexPackage&) = default;
};

// "korvex==0.1.0rc10": this package's version in the package index's form.
std::string default_korvex_package();

// "local", a URL requirement (pip), a path with the extension "whl", or any
// other pip requirement. `text` is trimmed and not empty.
tl::expected<ResolvedKorvexPackage, StepError> resolve_korvex_package(std::string text, std::string_view base_image);

// The wheel at `path` (relative to the current directory), canonical and hashed.
tl::expected<ResolvedKorvexPackage, StepError> resolved_wheel_package(std::string_view path);

}  // namespace korvex_sandbox
