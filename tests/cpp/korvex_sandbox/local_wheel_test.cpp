/*
 * Checks how a local Korvex wheel gets chosen: version texts are parsed, a base image name is
 * turned into a Python version plus a C library flavour, and a folder of wheel files is searched
 * for the best match. The table tests compare versions as text through show(), so a parsed version
 * and a missing one share one column. The folder tests run on WheelFolder, where add() fills a
 * temporary directory and pick() turns either outcome of the selection into a string. The closing
 * tests cover a folder that cannot be read and the upward search for the checkout root.
 */
#include "korvex_sandbox/local_wheel.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
namespace fs = std::filesystem;

// An absent version becomes "none", which cannot be mistaken for a parsed one, since those contain
// a dot: {3, 11} gives "3.11".
std::string show(const std::optional<PythonVersion>& v) {
  return v ? std::to_string(v->first) + "." + std::to_string(v->second) : "none";
}

TEST(LocalWheel, VersionPrefixes) {
  struct Case {
    const char* text;
    const char* version;
  };
  // Just the leading major.minor counts: "3.12.1" gives 3.12, and "3.11-slim" loses its suffix.
  // Both numbers need at least one digit. The major number may go up to 4294967295; one more
  // yields no version instead of wrapping round to 0.
  const Case cases[] = {
      {"3.11-slim", "3.11"}, {"3.12.1", "3.12"},  {"3", "none"},      {"latest", "none"},
      {".11", "none"},       {"3.", "none"},      {"3.x", "none"},    {"4294967295.0", "4294967295.0"},
      {"4294967296.0", "none"}, {"", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_version_prefix(c.text)), c.version) << c.text;
}

TEST(LocalWheel, WheelPythonTagDigits) {
  struct Case {
    const char* digits;
    const char* version;
  };
  // The first digit is the major version and the rest the minor, so "311" is 3.11 and "39" is 3.9.
  // A lone digit leaves no minor, and the last case leaves a minor of eleven nines, far above
  // 4294967295.
  const Case cases[] = {
      {"311", "3.11"}, {"39", "3.9"}, {"3", "none"}, {"", "none"}, {"3a", "none"}, {"399999999999", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_cp_version(c.digits)), c.version) << c.digits;
}

TEST(LocalWheel, TargetFromTheBaseImage) {
  struct Case {
    const char* image;
    const char* target;  // "3.11 glibc", or the error
  };
  // Follows the quoted image name in the message, hence the closing quote at its start.
  const std::string no_version_tail =
      "' for korvex_package='local'; use an official python:X.Y image or pass an explicit wheel path";
  // The version comes from the tag, either at its start or after "python" or "py". In the case
  // with a registry port, the colon before 5000 must not be taken for the one that starts the tag.
  // Tags with "alpine" or "musl" give musl, the others here glibc. "ubuntu:22.04" also has a
  // major.minor number but does not name Python, and it gives no target.
  const Case cases[] = {
      {"python:3.11-slim", "3.11 glibc"},
      {"python:3.12-alpine", "3.12 musl"},
      {"docker.io/library/python:3.10", "3.10 glibc"},
      {"pypy:3.9-slim", "3.9 glibc"},
      {"registry.local:5000/tools:python3.12-bookworm-slim", "3.12 glibc"},
      {"acme/runner:py3.8-musl", "3.8 musl"},
      {"python:latest", nullptr},
      {"python", nullptr},
      {"ubuntu:22.04", nullptr},
  };
  for (const Case& c : cases) {
    auto t = wheel_target_of(c.image);
    if (c.target == nullptr) {
      // ASSERT stops the test here, because t.error() may be read only when t holds no value.
      ASSERT_FALSE(t) << c.image;
      EXPECT_EQ(t.error().full_text(), "could not determine the Python version of base image '" +
                                           std::string(c.image) + no_version_tail);
    } else {
      ASSERT_TRUE(t) << c.image;
      EXPECT_EQ(show(t->python) + (t->musl ? " musl" : " glibc"), c.target) << c.image;
    }
  }
}

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with a directory of
// its own.
class WheelFolder : public ::testing::Test {
 protected:
  // The files share the same content, so a choice between them can rest on the name alone.
  void add(const std::string& name) { testkit::write_file(dir.path() / name, "wheel"); }
  // Returns the bare file name on success and the full error text on failure, which lets one
  // EXPECT_EQ check both outcomes.
  std::string pick(WheelTarget target) {
    auto r = select_local_korvex_wheel(dir.path(), target);
    return r ? r->filename().string() : r.error().full_text();
  }
  testkit::TempDir dir;
};

TEST_F(WheelFolder, RanksPlatformThenAbiStabilityThenName) {
  add("korvex-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-linux_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-musllinux_1_2_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-manylinux_2_28_aarch64.whl");
  add("korvex-0.1.0-cp38-abi3-manylinux_2_17_x86_64.whl");
  add("other-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  add("korvex-cp39-abi3-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.WHL");
  struct Case {
    WheelTarget target;
    const char* chosen;
  };
  // For 3.11 three manylinux x86_64 wheels fit: the stable-ABI ones go before the exact cp311, and
  // of those two "cp38" sorts before "cp39". For 3.8 only the cp38 wheel is old enough. No case
  // expects the aarch64 wheel, the one of another project, the one without a version field or the
  // one ending in ".WHL".
  const Case cases[] = {
      {{{3, 11}, false}, "korvex-0.1.0-cp38-abi3-manylinux_2_17_x86_64.whl"},
      {{{3, 9}, false}, "korvex-0.1.0-cp38-abi3-manylinux_2_17_x86_64.whl"},
      {{{3, 8}, false}, "korvex-0.1.0-cp38-abi3-manylinux_2_17_x86_64.whl"},
      {{{3, 12}, true}, "korvex-0.1.0-cp39-abi3-musllinux_1_2_x86_64.whl"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(c.target), c.chosen);
}

TEST_F(WheelFolder, AbiStableBeforeExactAndNeitherBelowItsVersion) {
  add("korvex-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  // An abi3 wheel serves its own version and later ones, so cp39-abi3 fits 3.11 and wins over the
  // exact match. Python 3.8 is below both tags, which leaves nothing to pick.
  EXPECT_EQ(pick({{3, 11}, false}), "korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  EXPECT_EQ(pick({{3, 8}, false}),
            "korvex_package='local' could not find a compatible Linux Korvex wheel in " + dir.path().string() +
                "; build one on a Linux host with `mise run release:python:wheels:linux` or pass an explicit wheel "
                "path");
}

TEST_F(WheelFolder, ManylinuxBeforePlainLinuxAndExactOnlyForItsVersion) {
  add("korvex-0.1.0-cp311-cp311-linux_x86_64.whl");
  add("korvex-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp312-cp312-manylinux_2_28_x86_64.whl");
  // Both cp311 wheels fit, and the platform decides before the name does: by name alone "linux"
  // would sort ahead of "manylinux".
  EXPECT_EQ(pick({{3, 11}, false}), "korvex-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl");
  EXPECT_EQ(pick({{3, 12}, false}), "korvex-0.1.0-cp312-cp312-manylinux_2_28_x86_64.whl");
  // A musl target takes no glibc wheel, even with a matching cp311 tag.
  EXPECT_TRUE(pick({{3, 11}, true}).starts_with("korvex_package='local' could not find"));
}

// What `make wheel` leaves: a wheel per version below 3.12 and one stable-ABI
// wheel for 3.12 on; each container Python gets its own, a later one the
// stable-ABI wheel, and an older one or a musl image none.
TEST_F(WheelFolder, TheReleaseWheelsServeEachPythonTheirTagsName) {
  add("korvex-0.1.0rc10-cp310-cp310-manylinux_2_35_x86_64.whl");
  add("korvex-0.1.0rc10-cp311-cp311-manylinux_2_35_x86_64.whl");
  add("korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl");
  struct Case {
    WheelTarget target;
    const char* chosen;  // nullptr: none fits
  };
  // Versions compare by major first, then minor: 4.0 counts as later than 3.12 although its minor
  // is smaller, so the abi3 wheel still serves it.
  const Case cases[] = {
      {{{3, 9}, false}, nullptr},
      {{{3, 10}, false}, "korvex-0.1.0rc10-cp310-cp310-manylinux_2_35_x86_64.whl"},
      {{{3, 11}, false}, "korvex-0.1.0rc10-cp311-cp311-manylinux_2_35_x86_64.whl"},
      {{{3, 12}, false}, "korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl"},
      {{{3, 13}, false}, "korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl"},
      {{{3, 14}, false}, "korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl"},
      {{{4, 0}, false}, "korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl"},
      {{{3, 13}, true}, nullptr},
  };
  for (const Case& c : cases) {
    // Several cases expect the same text, so the label has to say which target failed.
    std::string label = show(c.target.python) + (c.target.musl ? " musl" : " glibc");
    // The null test has to come first, since a std::string must not be built from a null pointer.
    EXPECT_EQ(pick(c.target), c.chosen ? std::string(c.chosen)
                                       : "korvex_package='local' could not find a compatible Linux Korvex wheel in " +
                                             dir.path().string() +
                                             "; build one on a Linux host with `mise run "
                                             "release:python:wheels:linux` or pass an explicit wheel path")
        << label;
  }
}

TEST_F(WheelFolder, EqualRankGoesToTheSmallestName) {
  // The tags are the same, so the file name decides, and it is compared as plain text: the smaller
  // name wins, which here is the lower version 0.1.0.
  add("korvex-0.2.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  add("korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  EXPECT_EQ(pick({{3, 11}, false}), "korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
}

TEST(LocalWheel, UnreadableFolderNamesIt) {
  auto r = select_local_korvex_wheel("/nonexistent/dist", {{3, 11}, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to read Korvex wheel directory /nonexistent/dist");
}

TEST(LocalWheel, CheckoutIsFoundFromAnyFolderBelowIt) {
  testkit::TempDir dir;
  fs::path root = dir.path() / "checkout";
  // Both marker files are empty: their presence is enough to make the folder a checkout root.
  testkit::write_file(root / "CMakeLists.txt", "");
  testkit::write_file(root / "python/korvex/pyproject.toml", "");
  fs::create_directories(root / "src/deep/er");
  EXPECT_EQ(find_checkout_root(root / "src/deep/er"), root);
  EXPECT_EQ(find_checkout_root(root), root);
  // Only one marker: not a checkout.
  testkit::write_file(dir.path() / "half/CMakeLists.txt", "");
  EXPECT_EQ(find_checkout_root(dir.path() / "half"), std::nullopt);
}

}  // namespace
