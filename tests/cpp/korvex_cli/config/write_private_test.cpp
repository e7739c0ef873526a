/*
 * Checks how a private file is written: missing folders are created, the text goes to a temporary
 * file beside the target, and a rename puts it in place. The temporary name contains the process
 * id, so tests can work it out and plant obstacles there. Failures are recognized by the outermost
 * context, which names the step that failed.
 */
#include "korvex_cli/config/write_private.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvex_cli/test_support.hpp"

namespace {

using korvex_cli::config::temporary_path;
using korvex_cli::config::write_private;
using namespace korvex_cli_test;

TEST(WritePrivate, TemporaryNameReplacesTheExtensionWithTheProcessId) {
  // Only the last extension is replaced; a name without one gets the suffix appended, as in
  // "plain.tmp-7".
  EXPECT_EQ(temporary_path("/d/config.toml", 4242), "/d/config.tmp-4242");
  EXPECT_EQ(temporary_path("/d/credentials.json", 4242), "/d/credentials.tmp-4242");
  EXPECT_EQ(temporary_path("/d/plain", 7), "/d/plain.tmp-7");
}

TEST(WritePrivate, CreatesMissingFoldersAndLeavesOwnerOnlyModes) {
  TempDir tmp;
  auto path = tmp.path() / "a" / "b" / "secret.json";
  ASSERT_TRUE(write_private(path, "one"));
  // The second write covers replacing a file that already exists.
  ASSERT_TRUE(write_private(path, "two"));
  EXPECT_EQ(read_text(path), "two");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(temporary_path(path, ::getpid())));
}

TEST(WritePrivate, ALeftoverWiderTemporaryFileIsReusedButNarrowed) {
  TempDir tmp;
  auto path = tmp.path() / "config.toml";
  auto leftover = temporary_path(path, ::getpid());
  // Longer than the new text, so leftover bytes would show in the result if the file were not
  // truncated.
  write_text(leftover, "stale stale stale");
  ::chmod(leftover.c_str(), 0666);
  ASSERT_TRUE(write_private(path, "new"));
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WritePrivate, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir tmp;
  auto path = tmp.path() / "credentials.json";
  auto target = tmp.path() / "elsewhere";
  write_text(target, "untouched");
  // Following this link would put the secret into the target file; the write has to fail at
  // opening instead.
  std::filesystem::create_symlink(target, temporary_path(path, ::getpid()));
  auto r = write_private(path, "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "opening temporary file " + temporary_path(path, ::getpid()).string());
  EXPECT_EQ(read_text(target), "untouched");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WritePrivate, FailuresNameTheirStep) {
  // A bare file name has an empty parent path, which is refused instead of being taken as the
  // current directory.
  EXPECT_EQ(write_private("config.toml", "x").error().outermost(), "file has no parent directory");
  TempDir tmp;
  write_text(tmp.path() / "file", "");
  // "file" is a regular file, so no folder can be created beneath it.
  auto r = write_private(tmp.path() / "file" / "sub" / "config.toml", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "creating config directory " + (tmp.path() / "file" / "sub").string());
  // A directory in the target's place makes the final rename fail; the old content stays.
  std::filesystem::create_directories(tmp.path() / "d" / "config.toml");
  auto rename = write_private(tmp.path() / "d" / "config.toml", "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().outermost(), "writing " + (tmp.path() / "d" / "config.toml").string());
}

}  // namespace
