/*
 * Checks the SHA-256 helpers: known digests in lower-case hex, a file's digest against that of the
 * same bytes in memory, and the error for an unreadable file.
 */
#include "korvex_sandbox/sha256.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestEqualsTheDigestOfItsBytes) {
  testkit::TempDir dir;
  std::string bytes(200000, '\0');
  // Because 7 and 256 share no factor, each run of 256 bytes holds every byte value once, zero
  // included.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  testkit::write_file(dir.path() / "w.whl", bytes);
  auto d = file_sha256(dir.path() / "w.whl");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256_hex(bytes));
}

TEST(Sha256, UnreadableFileNamesThePath) {
  auto d = file_sha256("/nonexistent/korvex.whl");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().outermost(), "failed to read Korvex wheel /nonexistent/korvex.whl");
  EXPECT_EQ(d.error().full_text(), "failed to read Korvex wheel /nonexistent/korvex.whl: No such file or directory (os error 2)");
}

}  // namespace
