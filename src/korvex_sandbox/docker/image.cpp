/*
 * Turns a sandbox spec into the id of a local docker image. ensure_image looks the spec's tag up
 * and returns at once when it is there; otherwise build fills a temporary directory, runs docker
 * on it and asks for the id under the same tag. The build memory setting chooses the path: no
 * bound runs plain docker build, a bound runs buildx on a builder named after it. The generated
 * shell and Dockerfile text has to agree with the directory names build creates, because the COPY
 * lines refer to them.
 */
#include "korvex_sandbox/docker/image.hpp"

#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/docker/command.hpp"
#include "korvex_sandbox/docker/container.hpp"
#include "korvex_sandbox/hf_materialize.hpp"
#include "korvex_sandbox/internal/process.hpp"
#include "korvex_sandbox/shell_quote.hpp"

namespace korvex_sandbox::docker {
namespace {

namespace fs = std::filesystem;
using korvex_base::trim;

// The ull suffix carries into products such as 12 * kGiB, which would overflow 32-bit arithmetic.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Works on ASCII alone and ignores the locale, so bytes of multi-byte characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view t) {
  std::string out(t);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Removed with everything in it when the build returns, whatever the outcome.
class BuildContext {
 public:
  static tl::expected<BuildContext, StepError> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return tl::unexpected(StepError::with_cause("failed to create sandbox build context", StepError::os(ec)));
    std::string tmpl = (base / "korvex-sandbox-build-XXXXXX").string();
    // mkdtemp creates the directory and writes its final name over the X characters in place, so
    // it needs a writable buffer and tmpl holds the real path only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr)
      return tl::unexpected(StepError::with_cause("failed to create sandbox build context",
                                                  StepError::os({errno, std::system_category()})));
    return BuildContext(fs::path(tmpl));
  }
  // create returns by value through tl::expected, which moves the object. Clearing the source path
  // keeps the moved-from destructor from deleting the directory its successor still uses.
  BuildContext(BuildContext&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  BuildContext& operator=(BuildContext&&) = delete;
  ~BuildContext() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do; a
    // directory that cannot be removed is left behind silently.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit BuildContext(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A docker size: a decimal number above zero, then an optional unit k, m, g
// or t, then an optional b; read on the lower-cased text.
bool is_docker_size(std::string_view lower) {
  // The suffixes come off from the right, b before the unit: "20gb" becomes "20g", then "20". A
  // text of units alone, such as "gb", ends up empty and is refused.
  if (lower.ends_with('b')) lower.remove_suffix(1);
  if (!lower.empty() && (lower.back() == 'k' || lower.back() == 'm' || lower.back() == 'g' || lower.back() == 't'))
    lower.remove_suffix(1);
  // std::from_chars accepts no leading plus sign, so it is taken off first.
  if (lower.starts_with('+')) lower.remove_prefix(1);
  if (lower.empty()) return false;
  double v = 0;
  // The parse ignores the locale and has to consume the whole text: "20x" stops at the x and is
  // refused, while "1.5" and "1e3" pass.
  auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), v, std::chars_format::general);
  // Infinity and NaN read as numbers but are no size docker takes.
  return ec == std::errc() && end == lower.data() + lower.size() && std::isfinite(v) && v > 0;
}

// One check after close covers a failed open, a failed write and a failed flush, since each leaves
// the stream in a failed state. Testing before close would miss data still in the buffer.
tl::expected<void, StepError> write_file(const fs::path& p, const std::string& text, const char* failure) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return tl::unexpected(StepError::with_cause(failure, StepError::msg("write error")));
  return {};
}

// A legacy build that fails keeps the images of the steps before the one
// that failed, untagged (`docker images` lists the last as <none>). Removing
// the last removes the others with it, down to the first that another image
// or a container still uses. Only an untagged image goes: the id comes from
// output a step's own commands could have written into.
void remove_failed_build_image(std::string_view output) {
  // Cleanup is best effort: nothing here is reported, so the caller's build failure remains the
  // error the user sees.
  const std::optional<std::string> last = last_new_step_image(output);
  if (!last) return;
  auto tags = run_docker({{"image", "inspect", "--format", "{{len .RepoTags}}", *last}, "failed to inspect docker image"});
  // Anything but a clear answer of zero tags, a failed inspect included, leaves the image in
  // place.
  if (!tags || !tags->success || trim(tags->out) != "0") return;
  (void)run_docker({{"image", "rm", *last}, "failed to remove docker image"});
}

tl::expected<std::string, StepError> build(const EffectiveSandboxSpec& spec, const std::string& tag) {
  // The context must outlive the docker call, and its destructor runs on each return below, so no
  // error path needs its own cleanup.
  auto context = BuildContext::create();
  if (!context) return tl::unexpected(std::move(context.error()));
  const fs::path& dir = context->path();

  // The wheel keeps its filename under packages, which the Dockerfile copies to
  // /opt/korvex/packages. The pip step installs install_path, so that path has to name this copy.
  if (const auto* wheel = std::get_if<WheelPackage>(&spec.korvex_package.value)) {
    fs::path source(wheel->source_path);
    // A path ending in a slash has no filename, and the copy target would then be the packages
    // directory itself.
    if (!source.has_filename()) return tl::unexpected(StepError::msg("Korvex wheel path must have a filename"));
    std::error_code ec;
    fs::create_directories(dir / "packages", ec);
    if (ec) return tl::unexpected(StepError::with_cause("failed to create sandbox package build context", StepError::os(ec)));
    fs::copy_file(source, dir / "packages" / source.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec)
      return tl::unexpected(
          StepError::with_cause(fmt::format("failed to copy Korvex wheel {}", wheel->source_path), StepError::os(ec)));
  }
  // The repository comes from the requested source and the revision from the resolved one, so both
  // variants must hold the Hugging Face kind.
  if (const auto* resolved = std::get_if<ResolvedHfSource>(&spec.resolved.value)) {
    const auto* requested = std::get_if<HfSource>(&spec.source.value);
    if (requested == nullptr) return tl::unexpected(StepError::msg("resolved HF source did not match requested source"));
    if (auto r = materialize_source(requested->repo, resolved->resolved_revision, dir / "source"); !r)
      return tl::unexpected(std::move(r.error()));
  }
  // The base image goes into the FROM line unquoted, where a newline would begin another
  // Dockerfile instruction. The check therefore comes before the file is written.
  if (spec.base_image.find_first_of("\n\r") != std::string::npos)
    return tl::unexpected(StepError::msg("base_image must not contain newlines"));
  if (auto r = write_file(dir / "Dockerfile", dockerfile_text(spec), "failed to write generated Dockerfile"); !r)
    return tl::unexpected(std::move(r.error()));

  // Two layers: the outer one carries a bad setting as an error, the inner one is empty when the
  // build is to run without a bound.
  auto bound = resolve_build_memory(spec.build_memory);
  if (!bound) return tl::unexpected(std::move(bound.error()));
  DockerCall call{{}, "", kBuildLimit, dir};
  if (!*bound) {
    // The legacy builder keeps a failed step's container unless told to
    // remove it whatever the outcome; BuildKit leaves none and accepts the
    // flags.
    call.args = {"build", "--rm", "--force-rm", "-t", tag, "."};
    call.cannot_start = "failed to invoke docker build";
  } else {
    auto builder = ensure_bounded_builder(**bound);
    if (!builder) return tl::unexpected(std::move(builder.error()));
    // A docker-container builder keeps its result to itself; --load brings the image into the
    // local store, where the lookup by tag below can find it.
    call.args = {"buildx", "build", "--builder", *builder, "--load", "-t", tag, "."};
    call.cannot_start = "failed to invoke docker buildx build";
  }
  auto r = run_docker(call);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->success) {
    // Only the unbounded path can leave step images in the local store, so a failed buildx build
    // skips this cleanup.
    if (!*bound) remove_failed_build_image(r->out);
    return tl::unexpected(StepError::msg(fmt::format("docker build failed:\n{}", command_output(*r))));
  }

  // Asking by tag gives the id in the same form for both build commands, without reading it out of
  // their differing output.
  auto id = inspect_image_id(tag);
  if (!id) return tl::unexpected(std::move(id.error()));
  if (!*id) return tl::unexpected(StepError::msg("docker build completed but image id was not found"));
  return std::move(**id);
}

}  // namespace

std::optional<std::string> last_new_step_image(std::string_view output) {
  // Color codes would defeat the prefix tests below. The views in the loop point into this local
  // copy, which is why the result is stored as an owned string.
  const std::string text = korvex_base::without_terminal_sequences(output);
  std::optional<std::string> last;
  // The image a FROM step names, or one the cache gave, is not the build's.
  bool not_new = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Step ")) {
      const std::size_t colon = line.find(" : ");
      std::string_view instruction = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 3);
      // Each Step line sets the flag afresh, so a cached or FROM step does not affect the one
      // after it. The first five characters are enough: "FROM python" gives "from ".
      not_new = ascii_lowered(instruction.substr(0, 5)) == "from ";
      continue;
    }
    if (line == " ---> Using cache") {
      not_new = true;
      continue;
    }
    if (!line.starts_with(" ---> ")) continue;
    // The prefix is six characters long. " ---> Running in 0123456789ab" leaves text that is not
    // hexadecimal and is passed over, while " ---> 0123456789ab" leaves a bare id.
    const std::string_view id = line.substr(6);
    const bool hex = id.size() >= 12 && id.size() <= 64 &&
                     id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!hex) continue;
    // A cached step prints "Using cache" and then its id; that id is skipped and the flag cleared,
    // so last still names the latest image built before it.
    if (!not_new) last = std::string(id);
    not_new = false;
  }
  return last;
}

// Joining with && makes the first failing pip command fail the whole RUN step, instead of leaving
// an image with packages missing.
std::string run_command(const EffectiveSandboxSpec& spec) {
  std::string package;
  // std::get throws when the variant holds neither kind, so a further package kind needs its own
  // branch here.
  if (const auto* pip = std::get_if<PipPackage>(&spec.korvex_package.value))
    package = pip->spec;
  else
    package = std::get<WheelPackage>(spec.korvex_package.value).install_path;
  std::string cmd = "python -m pip install --no-cache-dir --upgrade pip";
  cmd += " && python -m pip install --no-cache-dir " + shell_quote(package);
  cmd += " && python -m pip install --no-cache-dir gymnasium";
  // Whether the source has a requirements file is tested inside the container. An if whose
  // condition is false exits with zero, so the chain goes on without the file.
  if (std::holds_alternative<ResolvedHfSource>(spec.resolved.value))
    cmd +=
        " && if [ -f /opt/korvex/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
        "/opt/korvex/source/requirements.txt; fi";
  if (!spec.packages.empty()) {
    cmd += " && python -m pip install --no-cache-dir";
    // Each entry is quoted by itself to stay one shell word; unquoted, "numpy<2" would be read as
    // an input redirection.
    for (const std::string& p : spec.packages) cmd += " " + shell_quote(p);
  }
  return cmd;
}

std::string dockerfile_text(const EffectiveSandboxSpec& spec) {
  // Docker honors the syntax directive only at the top of the file, so nothing may be put before
  // it.
  std::string text = fmt::format(
      "# syntax=docker/dockerfile:1.7\n\nFROM {}\n\nENV KORVEX_PORT={}\nENV PYTHONUNBUFFERED=1\n\nWORKDIR /opt/korvex\n",
      spec.base_image, kContainerPort);
  // These conditions mirror the ones in build that create the directories, since COPY fails on a
  // missing path. Both copies precede RUN because pip reads from them.
  if (std::holds_alternative<ResolvedHfSource>(spec.resolved.value)) text += "COPY source /opt/korvex/source\n";
  if (std::holds_alternative<WheelPackage>(spec.korvex_package.value)) text += "COPY packages /opt/korvex/packages\n";
  // The command is quoted a second time so that the outer shell passes it to sh -lc as one
  // argument; otherwise it would split at the first &&.
  text += fmt::format("\nRUN sh -lc {}\n\nEXPOSE {}\n", shell_quote(run_command(spec)), kContainerPort);
  text += "ENTRYPOINT [\"python\", \"-m\", \"korvex._bootstrap.sandbox_env\"]\n";
  return text;
}

// "20g" and "20G" both give "korvex-build-20g" and so share a builder; "1.5g" gives
// "korvex-build-1-5g".
std::string builder_name(std::string_view bound) {
  std::string name = "korvex-build-";
  for (std::size_t i = 0; i < bound.size();) {
    unsigned char c = static_cast<unsigned char>(bound[i]);
    if (c < 0x80) {
      bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      name += keep ? ascii_lower(static_cast<char>(c)) : '-';
      ++i;
      continue;
    }
    // One '-' per character, whatever its length in bytes.
    name += '-';
    // Steps over the lead byte, then over the UTF-8 continuation bytes (binary 10xxxxxx), so a
    // two-byte character adds one dash.
    ++i;
    while (i < bound.size() && (static_cast<unsigned char>(bound[i]) & 0xC0) == 0x80) ++i;
  }
  return name;
}

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo) {
  while (!meminfo.empty()) {
    std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo = end == std::string_view::npos ? std::string_view() : meminfo.substr(end + 1);
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:" is nine characters. From "MemTotal: 16777216 kB" the word is 16777216, and the
    // result is 17179869184 bytes.
    std::string_view rest = trim(line.substr(9));
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    auto kib = korvex_base::parse_int<std::uint64_t>(word);
    // The first MemTotal line decides, even when unreadable. The limit is checked before
    // multiplying, as the product would otherwise wrap.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_memory_bytes() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto total = meminfo_total_bytes(text.str())) return total;
  }
  // Reached when the file is absent or has no usable total; the value read here is already in
  // bytes.
  internal::Command sysctl("sysctl", {"-n", "hw.memsize"});
  sysctl.time_limit = kQueryLimit;
  auto r = internal::run(sysctl);
  if (!r || !r->success) return std::nullopt;
  auto bytes = korvex_base::parse_int<std::uint64_t>(trim(r->out));
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::uint64_t automatic_build_memory(std::optional<std::uint64_t> total) {
  std::uint64_t t = total.value_or(12 * kGiB);
  // The comparison guards the unsigned subtraction from wrapping. A 32 GiB host gets 24 GiB; a 10
  // GiB host would get 2 and is raised to 4, which is also the result for an unknown total.
  std::uint64_t bound = t > 8 * kGiB ? t - 8 * kGiB : 0;
  return bound < 4 * kGiB ? 4 * kGiB : bound;
}

tl::expected<std::optional<std::string>, StepError> resolve_build_memory(const std::optional<std::string>& text,
                                                                         std::optional<std::uint64_t> (*total)()) {
  if (!text) return std::optional<std::string>();
  std::string_view trimmed = trim(*text);
  std::string lower = ascii_lowered(trimmed);
  if (lower == "unbounded" || lower == "none" || lower == "off") return std::optional<std::string>();
  // The size is passed on as a plain byte count: 32 GiB of memory gives "25769803776".
  if (lower == "auto") return std::optional<std::string>(std::to_string(automatic_build_memory(total())));
  if (!is_docker_size(lower))
    return tl::unexpected(StepError::msg(fmt::format(
        "build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got {}", korvex_base::quoted(trimmed))));
  // Lower-casing serves the checks only; the caller gets its own spelling without the outer
  // blanks, so " 20G " yields "20G".
  return std::optional<std::string>(std::string(trimmed));
}

tl::expected<std::optional<std::string>, StepError> inspect_image_id(std::string_view tag) {
  auto r = run_docker({{"image", "inspect", "--format", "{{.Id}}", std::string(tag)}, "failed to inspect docker image id"});
  if (!r) return tl::unexpected(std::move(r.error()));
  // A docker command that ran and failed means no image, which sends ensure_image on to build;
  // only an error from run_docker itself is passed up.
  if (!r->success) return std::optional<std::string>();
  std::string_view id = trim(r->out);
  // The id goes back to docker as the last argument of `docker run`.
  if (id.empty() || id.starts_with('-')) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

tl::expected<bool, StepError> builder_exists(std::string_view name) {
  auto r = run_docker({{"buildx", "inspect", std::string(name)}, "failed to inspect docker buildx builder"});
  if (!r) return tl::unexpected(std::move(r.error()));
  return r->success;
}

tl::expected<std::string, StepError> ensure_bounded_builder(std::string_view bound) {
  std::string name = builder_name(bound);
  auto exists = builder_exists(name);
  if (!exists) return tl::unexpected(std::move(exists.error()));
  // A builder is reused by name alone. Changing the options below without changing the name would
  // leave existing builders as they are.
  if (*exists) return name;
  // Docker counts memory-swap as memory plus swap, so equal values leave the build no swap to grow
  // into.
  auto r = run_docker({{"buildx", "create", "--name", name, "--driver", "docker-container", "--driver-opt",
                        fmt::format("memory={}", bound), "--driver-opt", fmt::format("memory-swap={}", bound)},
                       "failed to create bounded docker buildx builder"});
  if (!r) return tl::unexpected(std::move(r.error()));
  if (r->success) return name;
  // Another process may have made it meanwhile.
  auto now = builder_exists(name);
  if (!now) return tl::unexpected(std::move(now.error()));
  if (*now) return name;
  // Reports what the create command printed, not the second lookup, because that output holds the
  // reason.
  return tl::unexpected(
      StepError::msg(fmt::format("failed to create bounded docker buildx builder:\n{}", command_output(*r))));
}

tl::expected<std::string, StepError> ensure_image(const EffectiveSandboxSpec& spec) {
  // The tag is the only key for reuse, so a spec change that should alter the image has to alter
  // the tag as well.
  std::string tag = spec.image_tag();
  auto existing = inspect_image_id(tag);
  if (!existing) return tl::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  return build(spec, tag);
}

}  // namespace korvex_sandbox::docker
