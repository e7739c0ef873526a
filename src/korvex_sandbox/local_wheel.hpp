// "local" as the package text: the wheel built in the source checkout the
// caller stands in, chosen among its built wheels for the base image's Python
// version and C library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

using PythonVersion = std::pair<std::uint32_t, std::uint32_t>;  // major, minor

struct WheelTarget {
  PythonVersion python;
  bool musl = false;

  friend bool operator==(const WheelTarget&, const WheelTarget&) = default;
};

// "3.11-slim" gives (3, 11); "3", "latest" and ".11" give nothing.
std::optional<PythonVersion> parse_version_prefix(std::string_view text);
// The digits of a wheel's Python tag: "311" gives (3, 11), "3" nothing.
std::optional<PythonVersion> parse_cp_version(std::string_view digits);

// The Python version and C library a base image text names ("python:3.12-alpine"
// is (3, 12) on musl).
tl::expected<WheelTarget, StepError> wheel_target_of(std::string_view base_image);

// The nearest directory at or above `start` holding both checkout markers.
std::optional<std::filesystem::path> find_checkout_root(const std::filesystem::path& start);

// The best wheel of this package in `folder` for `target`: a manylinux or
// musllinux wheel before a plain linux one, an ABI-stable wheel before an
// exact one, then the smallest file name.
tl::expected<std::filesystem::path, StepError> select_local_korvex_wheel(const std::filesystem::path& folder,
                                                                         const WheelTarget& target);

// The chosen wheel's path for the base image, from the current directory's
// checkout. When none fits, the message goes on to name the base image's
// Python and C library, the wheels found and the tags that would fit.
tl::expected<std::filesystem::path, StepError> find_local_korvex_wheel(std::string_view base_image);

}  // namespace korvex_sandbox
