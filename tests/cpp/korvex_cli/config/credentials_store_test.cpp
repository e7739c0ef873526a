/*
 * Drives CredentialsStore against an in-memory keychain and a JSON file in a temporary directory,
 * and checks which of the two holds a profile's tokens after saves, lookups and removals. A save
 * tries the keychain first and uses the file when that is refused; a lookup with tokens in both
 * places goes by modification time. A store remembers what it has looked up, so tests build a
 * second store over the same file and keychain to see what was really persisted. The last test
 * runs the same cycle against the system's keychain.
 */
#include "korvex_cli/config/credentials_store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <cstdlib>

#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli::config;
using namespace korvex_cli_test;
using std::chrono::seconds;

// The keychain is held by shared pointer, so a test can flip a failure switch after a store is
// built and that store still sees it.
class CredentialsStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return tmp.path() / "korvex" / "credentials.json"; }
  // Returns a new store with nothing cached, so its first lookup has to go to the keychain or the
  // file.
  CredentialsStore store() { return CredentialsStore(file(), keychain); }

  TempDir tmp;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
};

TEST_F(CredentialsStoreTest, KeychainTakesTheCompactSecretAndTheFileMemberGoes) {
  write_text(file(), R"({"work":{"access_token":"old","refresh_token":"old"}})");
  auto s = store();
  auto saved = s.save("work", {"a", "r"});
  ASSERT_TRUE(saved);
  // A successful save holds an empty optional when the keychain took the tokens, and the file's
  // path when they went there.
  EXPECT_FALSE(saved->has_value());
  EXPECT_EQ(keychain->items.at("work").secret, R"({"access_token":"a","refresh_token":"r"})");
  // "work" was the only member, so dropping it removes the whole file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CredentialsStoreTest, RefusedKeychainWriteFallsBackToASortedPrivateFile) {
  // Seeds an entry that the fallback must delete, or outdated tokens would stay beside the file's.
  keychain->items["work"] = {R"(["stale","stale"])", keychain->now};
  keychain->write_fails = true;
  auto s = store();
  ASSERT_TRUE(s.save("work", {"a2", "r2"}));
  // Saved second but written first: names sort by byte, and "A" (0x41) comes before "w" (0x77).
  auto saved = s.save("Alpha", {"a1", "r1"});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, file());
  EXPECT_EQ(read_text(file()),
            "{\n  \"Alpha\": {\n    \"access_token\": \"a1\",\n    \"refresh_token\": \"r1\"\n  },\n"
            "  \"work\": {\n    \"access_token\": \"a2\",\n    \"refresh_token\": \"r2\"\n  }\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_TRUE(keychain->items.empty());
  auto fresh = store();
  EXPECT_EQ(*fresh.get("work"), (Credentials{"a2", "r2"}));
}

TEST_F(CredentialsStoreTest, UnopenableKeychainUsesOnlyTheFile) {
  keychain->open_fails = true;
  auto s = store();
  EXPECT_EQ(**s.save("p", {"a", "r"}), file());
  auto again = store();
  EXPECT_EQ(*again.get("p"), (Credentials{"a", "r"}));
  // Opening failed, so there was never an entry to read from.
  EXPECT_EQ(keychain->reads, 0);
}

TEST_F(CredentialsStoreTest, ASecretThatIsNotJsonMeansNoTokensEvenWithAFileMember) {
  // Dated 100 seconds back while the utime call below stamps the file with the current time. The
  // file is newer, yet its tokens are still not returned.
  keychain->items["p"] = {"not json", keychain->now - seconds(100)};
  write_text(file(), R"({"p":["a","r"]})");
  ::utime(file().c_str(), nullptr);
  auto s = store();
  auto r = s.get("p");
  ASSERT_TRUE(r);
  // The lookup succeeds with no tokens; a malformed secret is not an error, unlike a malformed
  // file.
  EXPECT_FALSE(r->has_value());
}

TEST_F(CredentialsStoreTest, FileTokensAreCachedAfterTheFirstLookup) {
  write_text(file(), R"({"p":{"access_token":"a","refresh_token":"r","note":1}})");
  auto s = store();
  EXPECT_EQ(*s.get("p"), (Credentials{"a", "r"}));
  // Parsing this text would fail, so the equal result below can only come from the store's memory.
  write_text(file(), "garbage");
  EXPECT_EQ(*s.get("p"), (Credentials{"a", "r"}));
  // One read in total: the first lookup asked the keychain, the second did not.
  EXPECT_EQ(keychain->reads, 1);
  auto fresh = store();
  auto broken = fresh.get("p");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outermost(), "parsing credential file " + file().string());
}

TEST_F(CredentialsStoreTest, AStaleKeychainEntryDoesNotHideNewerFileTokens) {
  // A fallback save whose keychain write and delete both failed leaves the old entry behind.
  keychain->items["p"] = {R"(["old","old"])", keychain->now - seconds(60)};
  // Writing and deleting both fail, so "p" ends up in both places. The entry is 60 seconds older
  // than the fake's clock and the file has just been written, so the file wins.
  keychain->write_fails = true;
  keychain->delete_fails = true;
  ASSERT_TRUE(store().save("p", {"new", "new"}));
  ASSERT_EQ(keychain->items.count("p"), 1u);
  EXPECT_EQ(*store().get("p"), (Credentials{"new", "new"}));
}

TEST_F(CredentialsStoreTest, ANewerKeychainEntryWinsOverAnOlderFileMember) {
  write_text(file(), R"({"p":["old","old"]})");
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 seconds after the
  // epoch, far older than the keychain entry.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, file().c_str(), times, 0);
  keychain->items["p"] = {R"(["new","new"])", keychain->now};
  EXPECT_EQ(*store().get("p"), (Credentials{"new", "new"}));
}

TEST_F(CredentialsStoreTest, DeleteReportsWhetherAnythingWasStored) {
  auto s = store();
  EXPECT_FALSE(*s.remove("nobody"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  write_text(file(), R"({"a":["1","2"],"b":["3","4"]})");
  EXPECT_TRUE(*s.remove("a"));
  // The file held two-string arrays; the member that stays is rewritten in the object form.
  EXPECT_EQ(read_text(file()), "{\n  \"b\": {\n    \"access_token\": \"3\",\n    \"refresh_token\": \"4\"\n  }\n}");
  EXPECT_TRUE(*s.remove("b"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The secret is not valid JSON, but removal still counts the entry as stored.
  keychain->items["k"] = {"x", keychain->now};
  EXPECT_TRUE(*s.remove("k"));
  EXPECT_TRUE(keychain->items.empty());
}

TEST_F(CredentialsStoreTest, AFailedKeychainDeleteIsReportedAfterTheFileMemberGoes) {
  write_text(file(), R"({"work":["a","r"]})");
  // The fake refuses before it looks for an item, so removal fails although the keychain holds
  // nothing for "work".
  keychain->delete_fails = true;
  auto s = store();
  auto r = s.remove("work");
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()), "deleting keychain credentials for profile \"work\": keychain locked");
  // The file member is gone despite the error, so a failed removal can still have changed the
  // file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CredentialsStoreTest, AnEmptyFileObjectIsReplacedAndNotRewrittenOnRemoval) {
  write_text(file(), "{}");
  auto s = store();
  EXPECT_FALSE(*s.remove("p"));
  // Nothing was removed, so the file keeps its bytes and is not deleted for being empty.
  EXPECT_EQ(read_text(file()), "{}");
  keychain->open_fails = true;
  ASSERT_TRUE(s.save("p", {"a", "r"}));
  EXPECT_EQ(*parse_credentials_file(read_text(file())), (CredentialsMap{{"p", {"a", "r"}}}));
}

TEST_F(CredentialsStoreTest, ADamagedFileFailsTheSaveAfterTheKeychainTookTheTokens) {
  // An unfinished object. The keychain write succeeds, then the save fails on reading the file,
  // where it would drop an older member for "p".
  write_text(file(), "{");
  auto s = store();
  auto r = s.save("p", {"a", "r"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "parsing credential file " + file().string());
  // The keychain write is not rolled back, so a failed save may still have stored the new tokens.
  EXPECT_EQ(keychain->items.count("p"), 1u);
}

// Runs only where a session bus with a Secret Service (such as gnome-keyring) answers.
TEST(SystemKeychain, SavesReadsAndDeletesARealEntry) {
  TempDir tmp;
  auto keychain = system_keychain();
  auto probe = keychain->open(kKeychainService, "korvex-test-probe");
  if (!probe) GTEST_SKIP() << "no Secret Service: " << korvex_cli::to_string(probe.error());
  // The process id keeps concurrent runs from sharing an entry in the real keychain.
  std::string profile = "korvex-test-" + std::to_string(::getpid());
  CredentialsStore s(tmp.path() / "credentials.json", keychain);
  auto saved = s.save(profile, {"access", "refresh"});
  ASSERT_TRUE(saved) << korvex_cli::to_string(saved.error());
  // A service can open an entry and still refuse to write it; the tokens then went to the file and
  // there is nothing to check here.
  if (saved->has_value()) GTEST_SKIP() << "the Secret Service refused the write";
  CredentialsStore fresh(tmp.path() / "credentials.json", keychain);
  EXPECT_EQ(*fresh.get(profile), (Credentials{"access", "refresh"}));
  EXPECT_TRUE(*fresh.remove(profile));
  CredentialsStore after(tmp.path() / "credentials.json", keychain);
  EXPECT_FALSE(after.get(profile)->has_value());
}

}  // namespace
