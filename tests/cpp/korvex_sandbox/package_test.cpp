/*
 * Checks how a package text becomes either a pip requirement or a wheel file with its digest. A
 * wheel path is made canonical and checked, while "local" climbs from the current directory to a
 * checkout and picks a wheel for the base image from python/korvex/dist. The tests that depend on
 * the current directory build a tree in a TempDir and enter it with ScopedCwd, which is declared
 * after the TempDir so that the directory is left before its owner is destroyed. The helper
 * resolved() turns success and failure alike into one string.
 */
#include "korvex_sandbox/package.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_sandbox/sha256.hpp"
#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
namespace fs = std::filesystem;

// Changes the current directory until the end of the scope.
class ScopedCwd {
 public:
  // The initialiser runs before the body, so old_ holds the directory from before the change. The
  // current directory belongs to the whole process, so tests using this class must not run in
  // parallel threads.
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  // The old directory has to outlive the scope: this call throws when it cannot enter a directory,
  // and an exception leaving a destructor ends the process.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A folder with both checkout markers; returns its canonical path.
fs::path make_checkout(const fs::path& dir) {
  // A temporary directory may lie behind a symbolic link. With the link resolved here, paths built
  // from root equal the canonical ones that the wheel lookup reports. The folder must already
  // exist, or canonical throws.
  fs::path root = fs::canonical(dir);
  testkit::write_file(root / "CMakeLists.txt", "");
  testkit::write_file(root / "python/korvex/pyproject.toml", "");
  return root;
}

std::string resolved(std::string text, std::string_view base = "python:3.11-slim") {
  auto r = resolve_korvex_package(std::move(text), base);
  // Just the outermost message is kept, without the causes below it. The "error: " prefix cannot
  // be confused with a success, which is a JSON object starting with a brace.
  if (!r) return "error: " + r.error().outermost();
  return korvex_base::json::to_compact(r->to_json());
}

TEST(Package, DefaultIsThePipRequirementOfThisVersion) {
  EXPECT_EQ(default_korvex_package(), "korvex==0.1.0rc10");
}

TEST(Package, TextsThatStayPipRequirements) {
  // The ".whl" ending alone does not make a path: a text with a URL scheme stays a requirement,
  // and so does a bare ".whl" with no name before it. The ending is matched with its case, so
  // "korvex.WHL" is no wheel path either.
  for (const char* text : {"korvex==0.1.0rc10", "https://example.com/korvex-0.1.0-cp39-abi3-linux_x86_64.whl",
                           "korvex.WHL", ".whl", "korvex[extra]>=0.1"}) {
    EXPECT_EQ(resolved(text), std::string(R"({"kind":"pip","spec":)") + korvex_base::quoted(text) + "}") << text;
  }
}

TEST(Package, WheelPathIsStoredCanonicalWithItsDigest) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "sub/korvex-0.1.0-cp39-abi3-linux_x86_64.whl", "wheel bytes");
  ScopedCwd cwd(dir.path());
  // The relative path is resolved against the directory entered above, and "sub/../sub" shrinks to
  // "sub" in the stored path.
  auto r = resolve_korvex_package("sub/../sub/korvex-0.1.0-cp39-abi3-linux_x86_64.whl", "python:3.11-slim");
  ASSERT_TRUE(r) << r.error().full_text();
  const auto& wheel = std::get<WheelPackage>(r->value);
  EXPECT_EQ(wheel.source_path, fs::canonical(dir.path()).string() + "/sub/korvex-0.1.0-cp39-abi3-linux_x86_64.whl");
  // Only the file name is carried over into the image; the folders of the source path are dropped.
  EXPECT_EQ(wheel.install_path, "/opt/korvex/packages/korvex-0.1.0-cp39-abi3-linux_x86_64.whl");
  EXPECT_EQ(wheel.sha256, sha256_hex("wheel bytes"));
  EXPECT_EQ(korvex_base::json::to_compact(r->to_json()),
            R"({"kind":"wheel","source_path":")" + wheel.source_path +
                R"(","install_path":"/opt/korvex/packages/korvex-0.1.0-cp39-abi3-linux_x86_64.whl","sha256":")" +
                wheel.sha256 + "\"}");
}

TEST(Package, ChangedWheelBytesChangeTheDigest) {
  testkit::TempDir dir;
  fs::path w = dir.path() / "k.whl";
  testkit::write_file(w, "one");
  auto a = resolved_wheel_package(w.string());
  auto b = resolved_wheel_package(w.string());
  // The path stays the same and just the bytes change, so a digest remembered per path would make
  // the last check fail.
  testkit::write_file(w, "two");
  auto c = resolved_wheel_package(w.string());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(std::get<WheelPackage>(a->value).sha256, std::get<WheelPackage>(c->value).sha256);
}

TEST(Package, WheelPathFailures) {
  testkit::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  testkit::write_file(root / "plain.zip", "z");
  // The link's own name ends in .whl but its target's does not, which shows which of the two names
  // gets checked.
  fs::create_symlink(root / "plain.zip", root / "link.whl");
  fs::create_directories(root / "folder.whl");
  testkit::write_file(root / "bad\nname.whl", "x");
  testkit::write_file(root / "esc\x1b.whl", "x");
  testkit::write_file(root / "nl\n.whl", "x");
  fs::create_symlink(root / "nl\n.whl", root / "innocent.whl");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(root / "missing.whl").string(), "failed to resolve Korvex wheel path " + (root / "missing.whl").string()},
      {(root / "link.whl").string(), "Korvex wheel path must end in .whl: " + (root / "plain.zip").string()},
      {(root / "folder.whl").string(), "Korvex wheel path must point to a file: " + (root / "folder.whl").string()},
      {(root / "bad\nname.whl").string(), "Korvex wheel file name must not contain control characters: \"" +
                                               root.string() + "/bad\\nname.whl\""},
      {(root / "esc\x1b.whl").string(), "Korvex wheel file name must not contain control characters: \"" +
                                            root.string() + "/esc\\u{1b}.whl\""},
      // The name that counts is the link's target: it is what the image gets.
      {(root / "innocent.whl").string(), "Korvex wheel file name must not contain control characters: \"" +
                                             root.string() + "/nl\\n.whl\""},
  };
  for (const Case& c : cases) {
    auto r = resolved_wheel_package(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().outermost(), c.error);
  }
}

TEST(Package, LocalOutsideACheckoutFailsAfterWalkingToTheRoot) {
  testkit::TempDir dir;
  // No marker files are created, so the climb finds nothing on its way up. This relies on no
  // parent of the temporary directory being a checkout.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(resolved("local"),
            "error: korvex_package='local' must be run from inside a Korvex checkout or use an explicit wheel path");
}

TEST(Package, LocalPicksTheCheckoutsWheelForTheBaseImage) {
  testkit::TempDir dir;
  fs::path root = make_checkout(dir.path());
  // The two files differ in content, so a digest is enough to tell which of them was picked.
  testkit::write_file(root / "python/korvex/dist/korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl", "glibc");
  testkit::write_file(root / "python/korvex/dist/korvex-0.1.0-cp39-abi3-musllinux_1_2_x86_64.whl", "musl");
  fs::create_directories(root / "src/inner");
  // Starting two levels below the root makes the lookup climb before it can find the dist folder.
  ScopedCwd cwd(root / "src/inner");

  auto glibc = resolve_korvex_package("local", "python:3.11-slim");
  ASSERT_TRUE(glibc) << glibc.error().full_text();
  EXPECT_EQ(std::get<WheelPackage>(glibc->value).source_path,
            (root / "python/korvex/dist/korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl").string());
  auto musl = resolve_korvex_package("local", "python:3.12-alpine");
  ASSERT_TRUE(musl);
  EXPECT_EQ(std::get<WheelPackage>(musl->value).sha256, sha256_hex("musl"));
  // Both wheels are in place, but "latest" gives no Python version to match them against, so the
  // lookup fails on the image name.
  EXPECT_EQ(resolved("local", "python:latest"),
            "error: could not determine the Python version of base image 'python:latest' for korvex_package='local'; "
            "use an official python:X.Y image or pass an explicit wheel path");
}

TEST(Package, LocalWithNoWheelForTheBaseImagesPythonNamesThatPythonAndTheWheelsFound) {
  testkit::TempDir dir;
  fs::path root = make_checkout(dir.path());
  fs::path dist = root / "python/korvex/dist";
  // The files are created out of order, while the message lists them sorted by name and leaves out
  // notes.txt.
  testkit::write_file(dist / "korvex-0.1.0rc10-cp311-cp311-manylinux_2_35_x86_64.whl", "311");
  testkit::write_file(dist / "korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl", "abi3");
  testkit::write_file(dist / "korvex-0.1.0rc10-cp310-cp310-manylinux_2_35_x86_64.whl", "310");
  testkit::write_file(dist / "notes.txt", "");
  // This is a second full checkout nested in the first. The climb stops at the nearest root, so a
  // run from here reports this empty dist folder and not the outer one with its three wheels.
  fs::create_directories(root / "empty/python/korvex/dist");
  testkit::write_file(root / "empty/CMakeLists.txt", "");
  testkit::write_file(root / "empty/python/korvex/pyproject.toml", "");
  const std::string head = "error: korvex_package='local' could not find a compatible Linux Korvex wheel in ";
  const std::string hint =
      "; build one on a Linux host with `mise run release:python:wheels:linux` or pass an explicit wheel path";
  const std::string found =
      "wheels found: korvex-0.1.0rc10-cp310-cp310-manylinux_2_35_x86_64.whl, "
      "korvex-0.1.0rc10-cp311-cp311-manylinux_2_35_x86_64.whl, korvex-0.1.0rc10-cp312-abi3-manylinux_2_35_x86_64.whl";
  // The closing parenthesis ends the one that each expected text below opens before "the base
  // image's Python".
  const std::string builds = " x86_64; `make wheel` in this checkout builds one for each CPython it finds)";
  struct Case {
    fs::path cwd;
    const char* base_image;
    std::string error;
  };
  // For 3.9 each wheel's tag is too new. For 3.13 on musl the cp312-abi3 wheel would fit by
  // version, but it is built for manylinux. The suggested tags follow from the image: 3.13 becomes
  // cp313-cp313, and musl asks for musllinux.
  const Case cases[] = {
      {root, "python:3.9-slim",
       head + dist.string() + hint + " (the base image's Python is 3.9 on glibc; " + found +
           "; one fits when tagged cp39-cp39, or abi3 from a Python 3.9 or older, for manylinux or linux" + builds},
      {root, "python:3.13-alpine",
       head + dist.string() + hint + " (the base image's Python is 3.13 on musl; " + found +
           "; one fits when tagged cp313-cp313, or abi3 from a Python 3.13 or older, for musllinux" + builds},
      {root / "empty", "python:3.12-slim",
       head + (root / "empty/python/korvex/dist").string() + hint +
           " (the base image's Python is 3.12 on glibc; wheels found: none; one fits when tagged cp312-cp312, or abi3 "
           "from a Python 3.12 or older, for manylinux or linux" +
           builds},
  };
  for (const Case& c : cases) {
    ScopedCwd cwd(c.cwd);
    EXPECT_EQ(resolved("local", c.base_image), c.error) << c.base_image;
  }
  // The same folder serves the Pythons it has wheels for.
  ScopedCwd cwd(root);
  // 3.10 and 3.11 get the wheel tagged for exactly their version; 3.13 has none of its own and
  // takes the abi3 wheel, which serves 3.12 and later.
  for (auto [image, chosen] : {std::pair{"python:3.10-slim", "cp310-cp310"}, std::pair{"python:3.11-slim", "cp311-cp311"},
                               std::pair{"python:3.13-slim", "cp312-abi3"}}) {
    auto r = resolve_korvex_package("local", image);
    ASSERT_TRUE(r) << image << ": " << r.error().full_text();
    EXPECT_EQ(std::get<WheelPackage>(r->value).source_path,
              (dist / ("korvex-0.1.0rc10-" + std::string(chosen) + "-manylinux_2_35_x86_64.whl")).string());
  }
}

TEST(Package, LocalChoosingAFolderNamedLikeAWheelFailsAsNotAFile) {
  testkit::TempDir dir;
  fs::path root = make_checkout(dir.path());
  // The selection goes by name, so a folder with a fitting name is chosen like a file. The later
  // check of the chosen path is what refuses it, and the message therefore names the folder.
  fs::create_directories(root / "python/korvex/dist/korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
  ScopedCwd cwd(root);
  EXPECT_EQ(resolved("local"), "error: Korvex wheel path must point to a file: " + root.string() +
                                   "/python/korvex/dist/korvex-0.1.0-cp39-abi3-manylinux_2_28_x86_64.whl");
}

}  // namespace
