/*
 * Picks a prebuilt wheel for a base image out of the source checkout around the current directory.
 * find_local_korvex_wheel climbs to the checkout root, reads a Python version and C library out of
 * the image text, then has select_in rate the names in the wheel folder and take the lowest by
 * rank, exactness and name. Wheels are judged by file name alone and are not opened here. A
 * Selection carries the outcome back, so that the "none fits" case can get a longer message than a
 * folder that could not be read.
 */
#include "korvex_sandbox/local_wheel.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_sandbox {

using korvex_base::escaped_in_place;
namespace {

namespace fs = std::filesystem;

// The files that mark the root of a source checkout; the first is the build
// manifest at the repository root.
constexpr const char* kCheckoutMarkers[] = {"CMakeLists.txt", "python/korvex/pyproject.toml"};
constexpr const char* kWheelFolder = "python/korvex/dist";
constexpr std::string_view kDistribution = "korvex";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  auto v = korvex_base::parse_int<std::uint32_t>(digits);
  return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
}

// Tries two readings in turn. An image whose last path part is "python" or "pypy" gives the
// version at the start of its tag. Otherwise, or when that tag has none, the whole text is cut
// into runs of letters, digits and dots, and the first run such as "python3.12" or "py3.11"
// decides: "team/base:py3.11-gpu" has the runs "team", "base", "py3.11" and "gpu", and gives (3,
// 11).
std::optional<PythonVersion> python_version_of(std::string_view base_image) {
  std::size_t colon = base_image.rfind(':');
  std::string_view name = colon == std::string_view::npos ? base_image : base_image.substr(0, colon);
  std::string_view tag = colon == std::string_view::npos ? std::string_view() : base_image.substr(colon + 1);
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if ((last == "python" || last == "pypy") && !tag.empty()) {
    if (auto v = parse_version_prefix(tag)) return v;
  }
  std::size_t i = 0;
  while (i < base_image.size()) {
    if (!is_ascii_alnum(base_image[i]) && base_image[i] != '.') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < base_image.size() && (is_ascii_alnum(base_image[i]) || base_image[i] == '.')) ++i;
    std::string_view token = base_image.substr(start, i - start);
    std::optional<PythonVersion> v;
    // A bare "python" leaves an empty rest, which has no version, so the scan moves on to the next
    // run.
    if (token.size() >= 6 && token.starts_with("python")) v = parse_version_prefix(token.substr(6));
    if (!v && token.starts_with("py")) v = parse_version_prefix(token.substr(2));
    if (v) return v;
  }
  return std::nullopt;
}

// Compares whole pieces between separators: "python:3.12-alpine" splits into "python", "3", "12"
// and "alpine". The loop runs one step past the end so that the last piece is compared too.
bool is_musl(std::string_view base_image) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= base_image.size(); ++i) {
    if (i == base_image.size() || std::string_view("-/.:_").find(base_image[i]) != std::string_view::npos) {
      std::string_view piece = base_image.substr(start, i - start);
      if (piece == "musl" || piece == "alpine") return true;
      start = i + 1;
    }
  }
  return false;
}

// The parts are views into `s`, so its text must outlive them. At the last part `dash` is npos,
// and substr cuts the oversized length down to what is left. An empty text gives one empty part.
std::vector<std::string_view> split_dashes(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts;
}

// A wheel that fits the target; lower numbers win. Rank is 0 for manylinux or musllinux and 1 for
// plain linux; exactness is 0 for abi3 and 1 for an exact Python match.
struct Candidate {
  int rank;
  int exactness;
  std::string name;
};

// Rank and exactness of a wheel file name for the target, or none when it does not fit.
std::optional<Candidate> rate(const std::string& name, const WheelTarget& target) {
  if (!korvex_base::is_utf8(name) || !name.ends_with(".whl")) return std::nullopt;
  auto parts = split_dashes(std::string_view(name).substr(0, name.size() - 4));
  // "korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl" has five parts. An optional build tag after
  // the version makes six, which is why the three tags are counted from the back.
  if (parts.size() < 5 || parts.front() != kDistribution) return std::nullopt;
  std::string_view py = parts[parts.size() - 3];
  std::string_view abi = parts[parts.size() - 2];
  std::string_view platform = parts.back();
  if (!(py.starts_with("cp") || py.starts_with("pp"))) return std::nullopt;
  auto tag_version = parse_cp_version(py.substr(2));
  if (!tag_version) return std::nullopt;
  int exactness;
  // An abi3 wheel serves its tagged Python and later ones. The pairs compare as numbers, major
  // first, so a cp39 wheel fits a (3, 12) target, while a cp313 one does not.
  if (abi == "abi3" && target.python >= *tag_version) {
    exactness = 0;
  } else if (abi == py && target.python == *tag_version) {
    exactness = 1;
  } else {
    return std::nullopt;
  }
  if (platform.find("x86_64") == std::string_view::npos) return std::nullopt;
  int rank;
  // A musl target takes musllinux wheels only. The plain linux tag names no C library and is
  // accepted for glibc targets alone, behind manylinux.
  if (target.musl) {
    if (!platform.starts_with("musllinux")) return std::nullopt;
    rank = 0;
  } else if (platform.starts_with("manylinux")) {
    rank = 0;
  } else if (platform.starts_with("linux_")) {
    rank = 1;
  } else {
    return std::nullopt;
  }
  return Candidate{rank, exactness, name};
}

}  // namespace

// Needs digits, a dot and digits at the very start, and ignores what follows. For "3.11-slim" `i`
// stops at 1 and `j` at 4, so the minor is the two characters from index 2. "3.11.4" gives (3, 11)
// as well.
std::optional<PythonVersion> parse_version_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == 0 || i == text.size() || text[i] != '.') return std::nullopt;
  std::size_t j = i + 1;
  while (j < text.size() && is_digit(text[j])) ++j;
  if (j == i + 1) return std::nullopt;
  auto major = parse_u32(text.substr(0, i));
  auto minor = parse_u32(text.substr(i + 1, j - i - 1));
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

// The tag has no separator, so the first digit is taken as the major version and all the others as
// the minor: "39" is (3, 9) and "311" is (3, 11).
std::optional<PythonVersion> parse_cp_version(std::string_view digits) {
  if (digits.size() < 2 || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  auto minor = parse_u32(digits.substr(1));
  if (!minor) return std::nullopt;
  return PythonVersion{static_cast<std::uint32_t>(digits[0] - '0'), *minor};
}

tl::expected<WheelTarget, StepError> wheel_target_of(std::string_view base_image) {
  auto version = python_version_of(base_image);
  if (!version)
    return tl::unexpected(StepError::msg(fmt::format(
        "could not determine the Python version of base image '{}' for korvex_package='local'; use an official "
        "python:X.Y image or pass an explicit wheel path",
        escaped_in_place(base_image))));
  return WheelTarget{*version, is_musl(base_image)};
}

std::optional<fs::path> find_checkout_root(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    bool all = true;
    for (const char* marker : kCheckoutMarkers) {
      std::error_code ec;
      // With an error code passed in, a missing or unreadable path counts as no marker instead of
      // throwing, and the climb goes on.
      if (!fs::is_regular_file(dir / marker, ec)) all = false;
    }
    if (all) return dir;
    fs::path parent = dir.parent_path();
    // The filesystem root is its own parent, and a relative start such as "a/b" ends at an empty
    // parent after "a". Without both tests the loop would not end.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

namespace {

// The outcome of a look through the wheel folder: the chosen wheel, a folder
// that could not be read, or the names of the wheels found when none fits.
struct Selection {
  tl::expected<fs::path, StepError> chosen;
  bool none_fits = false;
  std::vector<std::string> found;
};

Selection select_in(const fs::path& folder, const WheelTarget& target) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return {tl::unexpected(StepError::with_cause(
        fmt::format("failed to read Korvex wheel directory {}", folder.string()), StepError::os(ec))),
            false, {}};
  std::vector<Candidate> kept;
  std::vector<std::string> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".whl") continue;
    found.push_back(path.filename().string());
    if (auto c = rate(path.filename().string(), target)) kept.push_back(std::move(*c));
  }
  if (kept.empty()) {
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(found.begin(), found.end());
    return {tl::unexpected(StepError::msg(fmt::format(
                "korvex_package='local' could not find a compatible Linux Korvex wheel in {}; build one on a Linux "
                "host with `mise run release:python:wheels:linux` or pass an explicit wheel path",
                folder.string()))),
            true, std::move(found)};
  }
  // An abi3 manylinux wheel (0, 0) beats an exact manylinux one (0, 1), which beats an abi3 plain
  // linux one (1, 0). Names within a folder differ, so there are no ties and the listing order has
  // no effect.
  auto best = std::min_element(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.rank, a.exactness, a.name) < std::tie(b.rank, b.exactness, b.name);
  });
  return {folder / best->name, false, {}};
}

// Past this many, the names found are counted rather than listed.
constexpr std::size_t kNamesShown = 12;

// Which Python the base image has, which wheels the folder holds, and what a
// fitting one would be called: a user with a cp311 wheel and a 3.12 image
// sees at once that the build for their Python is missing.
std::string none_fits_detail(const WheelTarget& target, const std::vector<std::string>& found) {
  auto [major, minor] = target.python;
  std::string names;
  if (found.empty()) names = "none";
  for (std::size_t i = 0; i < found.size() && i < kNamesShown; ++i) {
    if (i > 0) names += ", ";
    names += escaped_in_place(found[i]);
  }
  // With 15 wheels, 12 are listed and " and 3 more" follows.
  if (found.size() > kNamesShown) names += fmt::format(" and {} more", found.size() - kNamesShown);
  return fmt::format(
      " (the base image's Python is {0}.{1} on {2}; wheels found: {3}; one fits when tagged cp{0}{1}-cp{0}{1}, or "
      "abi3 from a Python {0}.{1} or older, for {4} x86_64; `make wheel` in this checkout builds one for each "
      "CPython it finds)",
      major, minor, target.musl ? "musl" : "glibc", names, target.musl ? "musllinux" : "manylinux or linux");
}

}  // namespace

tl::expected<fs::path, StepError> select_local_korvex_wheel(const fs::path& folder, const WheelTarget& target) {
  return select_in(folder, target).chosen;
}

// The checkout is looked for before the image text is parsed, so outside a checkout that error
// comes first, whatever the image.
tl::expected<fs::path, StepError> find_local_korvex_wheel(std::string_view base_image) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return tl::unexpected(StepError::with_cause("failed to inspect current directory", StepError::os(ec)));
  auto root = find_checkout_root(cwd);
  if (!root)
    return tl::unexpected(StepError::msg(
        "korvex_package='local' must be run from inside a Korvex checkout or use an explicit wheel path"));
  auto target = wheel_target_of(base_image);
  if (!target) return tl::unexpected(std::move(target.error()));
  Selection selection = select_in(*root / kWheelFolder, *target);
  // Only a folder that was read but held no fitting wheel gets the added detail; a read error
  // passes through with its cause.
  if (selection.none_fits)
    return tl::unexpected(
        StepError::msg(selection.chosen.error().outermost() + none_fits_detail(*target, selection.found)));
  // The move is needed because a member of a local object is not moved implicitly on return.
  return std::move(selection.chosen);
}

}  // namespace korvex_sandbox
