/*
 * Turns a package text into either a pip requirement or a wheel on the host with its hash and its
 * place in the image. Both "local" and a .whl path end in resolved_wheel_package, so a wheel found
 * in the checkout passes the same checks as one named by the caller. Other texts go to pip
 * unexamined.
 */
#include "korvex_sandbox/package.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/local_wheel.hpp"
#include "korvex_sandbox/sha256.hpp"

namespace korvex_sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageVersion = "0.1.0-rc.10";
constexpr std::string_view kInstallFolder = "/opt/korvex/packages/";

// Rewrites a pre-release mark to its short form; the first mark found ends the search. In
// "0.1.0-rc.10" the mark "-rc." starts at 5 and is 4 long, so "0.1.0", "rc" and "10" join to
// "0.1.0rc10". A version without a mark comes back unchanged.
std::string index_version(std::string_view version) {
  struct Mark {
    std::string_view pre;
    std::string_view short_form;
  };
  for (Mark m : {Mark{"-alpha.", "a"}, Mark{"-beta.", "b"}, Mark{"-rc.", "rc"}}) {
    std::size_t at = version.find(m.pre);
    if (at != std::string_view::npos)
      return fmt::format("{}{}{}", version.substr(0, at), m.short_form, version.substr(at + m.pre.size()));
  }
  return std::string(version);
}

// The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative there,
// fall below 0x20 and count as control characters.
bool has_control_character(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string default_korvex_package() { return "korvex==" + index_version(kPackageVersion); }

korvex_base::json::Value ResolvedKorvexPackage::to_json() const {
  using korvex_base::json::Object;
  if (const auto* pip = std::get_if<PipPackage>(&value)) return Object{{"kind", "pip"}, {"spec", pip->spec}};
  const auto& wheel = std::get<WheelPackage>(value);
  return Object{{"kind", "wheel"},
                {"source_path", wheel.source_path},
                {"install_path", wheel.install_path},
                {"sha256", wheel.sha256}};
}

tl::expected<ResolvedKorvexPackage, StepError> resolve_korvex_package(std::string text, std::string_view base_image) {
  if (text == "local") {
    auto wheel = find_local_korvex_wheel(base_image);
    if (!wheel) return tl::unexpected(std::move(wheel.error()));
    return resolved_wheel_package(wheel->string());
  }
  // A URL stays with pip even when it ends in ".whl".
  if (text.find("://") != std::string::npos) return ResolvedKorvexPackage{PipPackage{std::move(text)}};
  if (fs::path(text).extension() == ".whl") return resolved_wheel_package(text);
  return ResolvedKorvexPackage{PipPackage{std::move(text)}};
}

// Symbolic links are resolved first, so the extension, the name checks and the install path all
// use the real file's name: a link "a.whl" to "b.bin" is refused. canonical also fails when the
// path does not exist. The hash comes last, so a file refused by an earlier check is not read.
tl::expected<ResolvedKorvexPackage, StepError> resolved_wheel_package(std::string_view path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec)
    return tl::unexpected(
        StepError::with_cause(fmt::format("failed to resolve Korvex wheel path {}", path), StepError::os(ec)));
  if (!fs::is_regular_file(canonical, ec))
    return tl::unexpected(StepError::msg(fmt::format("Korvex wheel path must point to a file: {}", canonical.string())));
  if (canonical.extension() != ".whl")
    return tl::unexpected(StepError::msg(fmt::format("Korvex wheel path must end in .whl: {}", canonical.string())));
  std::string file_name = canonical.filename().string();
  if (!korvex_base::is_utf8(file_name))
    return tl::unexpected(StepError::msg("Korvex wheel path must have a UTF-8 filename"));
  // The name is written into the image's Dockerfile; a line break there
  // would end the RUN line and start an instruction of its own.
  if (has_control_character(file_name))
    return tl::unexpected(StepError::msg(fmt::format("Korvex wheel file name must not contain control characters: {}",
                                                     korvex_base::quoted(canonical.string()))));
  auto digest = file_sha256(canonical);
  if (!digest) return tl::unexpected(std::move(digest.error()));
  return ResolvedKorvexPackage{
      WheelPackage{canonical.string(), std::string(kInstallFolder) + file_name, std::move(*digest)}};
}

}  // namespace korvex_sandbox
