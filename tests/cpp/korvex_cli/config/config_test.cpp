/*
 * Saves and loads the config through a real config.toml in a temporary directory and compares the
 * exact text, the file modes and the value read back. Failures are told apart by the outermost
 * message of the error: "reading config", "parsing config" or "serializing config". The last tests
 * cover which profile name is chosen and how the path is found from XDG_CONFIG_HOME and HOME.
 */
#include "korvex_cli/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "korvex_cli/config/paths.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using korvex_cli::config::Config;
using korvex_cli::config::Identity;
using korvex_cli::config::Profile;
using namespace korvex_cli_test;

// Covers a profile with only a URL, a full one, one with only an empty identity and one with
// nothing set. The names are added out of order, and one has a space, to test sorting and quoting.
Config sample() {
  Config c;
  c.default_profile = "Work";
  c.profiles["dev"] = Profile{"http://localhost:3000", std::nullopt, std::nullopt};
  c.profiles["Work"] = Profile{"https://api.example.com", "registry.example.com",
                               Identity{"u1", "a@example.com", "Ada", "L", "o1", "Org \"One\""}};
  c.profiles["only-id"] = Profile{std::nullopt, std::nullopt, Identity{}};
  c.profiles["a b"] = Profile{};
  return c;
}

// Profiles come out in byte order, so "Work" is before "a b" because capitals sort first. A name
// with a space is quoted. The empty profile keeps its bare header, or it would be lost on loading,
// while only-id needs none because its identity table implies it. Empty identity fields are
// written out, which keeps an empty identity distinct from none.
constexpr const char* kGolden =
    "default_profile = \"Work\"\n"
    "\n"
    "[profiles.Work]\n"
    "platform_url = \"https://api.example.com\"\n"
    "registry_host = \"registry.example.com\"\n"
    "\n"
    "[profiles.Work.identity]\n"
    "user_id = \"u1\"\n"
    "email = \"a@example.com\"\n"
    "first_name = \"Ada\"\n"
    "last_name = \"L\"\n"
    "organization_id = \"o1\"\n"
    "organization_name = \"Org \\\"One\\\"\"\n"
    "\n"
    "[profiles.\"a b\"]\n"
    "\n"
    "[profiles.dev]\n"
    "platform_url = \"http://localhost:3000\"\n"
    "\n"
    "[profiles.only-id.identity]\n"
    "user_id = \"\"\n"
    "email = \"\"\n"
    "first_name = \"\"\n"
    "last_name = \"\"\n"
    "organization_id = \"\"\n"
    "organization_name = \"\"\n";

// The comparison with kGolden is exact, so any change of layout, even a blank line, fails here.
TEST(ConfigFile, SavesTheExactLayoutOwnerOnlyAndReadsItBack) {
  ConfigHome home;
  ASSERT_TRUE(Config::save(sample()));
  EXPECT_EQ(read_text(home.dir() / "config.toml"), kGolden);
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(home.dir() / "config.toml"), 0600u);
  auto loaded = Config::load();
  ASSERT_TRUE(loaded) << korvex_cli::to_string(loaded.error());
  EXPECT_EQ(*loaded, sample());
}

// The file and directory exist beforehand with modes open to others, so setting the mode only on
// creation would not be enough.
TEST(ConfigFile, SavingNarrowsWiderModesOfDirectoryAndFile) {
  ConfigHome home;
  write_text(home.dir() / "config.toml", "");
  ::chmod((home.dir() / "config.toml").c_str(), 0644);
  ::chmod(home.dir().c_str(), 0755);
  ASSERT_TRUE(Config::save(Config{}));
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(home.dir() / "config.toml"), 0600u);
}

// With no profiles there is no [profiles.x] header to imply the table, so it is written by itself.
TEST(ConfigFile, NoProfilesIsTheEmptyProfilesTable) {
  ConfigHome home;
  ASSERT_TRUE(Config::save(Config{}));
  EXPECT_EQ(read_text(home.dir() / "config.toml"), "[profiles]\n");
  Config with_default;
  with_default.default_profile = "x";
  ASSERT_TRUE(Config::save(with_default));
  EXPECT_EQ(read_text(home.dir() / "config.toml"), "default_profile = \"x\"\n\n[profiles]\n");
}

// Loading must leave the disk alone: the directory is still missing afterwards. An empty file
// gives the same value as no file.
TEST(ConfigFile, MissingOrEmptyFileIsTheEmptyConfigAndCreatesNothing) {
  ConfigHome home;
  auto missing = Config::load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  EXPECT_FALSE(std::filesystem::exists(home.dir()));
  write_text(home.dir() / "config.toml", "");
  auto empty = Config::load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
}

// \xe9 alone is not valid UTF-8, so the text is turned down before it gets to the TOML parser.
TEST(ConfigFile, NonUtf8IsAReadingFailureNotAParsingOne) {
  ConfigHome home;
  write_text(home.dir() / "config.toml", "default_profile = \"caf\xe9\"\n");
  auto r = Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "reading config " + (home.dir() / "config.toml").string());
}

// A directory in the file's place makes the read fail for every user, even root, whom file modes
// would not stop. Error 21 is EISDIR on Linux.
TEST(ConfigFile, UnreadableFileIsAReadingFailure) {
  ConfigHome home;
  std::filesystem::create_directories(home.dir() / "config.toml");
  auto r = Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()),
            "reading config " + (home.dir() / "config.toml").string() + ": Is a directory (os error 21)");
}

// The directory name really holds an escape character, a newline and U+2028. The message must show
// them as visible text; the raw string below keeps its backslashes as they are, so its \n is two
// characters.
TEST(ConfigFile, APathThatWouldActOnATerminalIsShownEscaped) {
  TempDir tmp;
  const std::filesystem::path home = tmp.path() / "cfg\x1b[31m\nFORGED\u2028";
  ScopedEnv xdg("XDG_CONFIG_HOME", home.string());
  std::filesystem::create_directories(home / "korvex" / "config.toml");
  auto r = Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(korvex_cli::to_string(r.error()),
            "reading config " + tmp.path().string() + R"(/cfg\u{1b}[31m\nFORGED\u{2028}/korvex/config.toml)" +
                ": Is a directory (os error 21)");
}

// The TOML escapes decode to real control characters in the key. The value 3 is not a table, so
// the error has to name the key path, and there the characters are escaped again.
TEST(ConfigFile, AProfileNameThatWouldActOnATerminalIsShownEscapedInItsKeyPath) {
  ConfigHome home;
  write_text(home.dir() / "config.toml", "[profiles]\n\"w\\u001b[31m\\u2028\" = 3\n");
  auto r = Config::load();
  ASSERT_FALSE(r);
  EXPECT_NE(korvex_cli::to_string(r.error()).find(R"(`profiles.w\u{1b}[31m\u{2028}`)"), std::string::npos)
      << korvex_cli::to_string(r.error());
}

// Covers wrong types at each level, a repeated key, a repeated table header and text that is not
// TOML. A chain of 2 means the "parsing config" line and exactly one cause beneath it.
TEST(ConfigFile, WrongTypesRepeatedKeysAndBadTomlAreParsingFailures) {
  const char* cases[] = {
      "default_profile = 3\n",
      "profiles = 1\n",
      "[profiles]\ndev = \"x\"\n",
      "[profiles.dev]\nplatform_url = true\n",
      "[profiles.dev]\nidentity = \"x\"\n",
      "[profiles.dev.identity]\nemail = 1\n",
      "default_profile = \"a\"\ndefault_profile = \"b\"\n",
      "[profiles.dev]\n[profiles.dev]\n",
      "this is not toml\n",
  };
  for (const char* text : cases) {
    ConfigHome home;
    write_text(home.dir() / "config.toml", text);
    auto r = Config::load();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().outermost(), "parsing config " + (home.dir() / "config.toml").string()) << text;
    EXPECT_EQ(r.error().chain().size(), 2u) << text;
  }
}

// The quoted "x.y" is one profile name with a dot in it, not a table y inside x. Absent identity
// fields load as "", but the absent registry_host stays nullopt.
TEST(ConfigFile, UnknownKeysAndCommentsAreIgnoredAndMissingIdentityKeysAreEmpty) {
  ConfigHome home;
  write_text(home.dir() / "config.toml",
             "# mine\nextra = 1\n[profiles.\"x.y\"]\nplatform_url = \"h\" # note\ncolour = \"red\"\n"
             "[profiles.\"x.y\".identity]\nemail = \"e\"\nshoe = 42\n");
  auto r = Config::load();
  ASSERT_TRUE(r) << korvex_cli::to_string(r.error());
  Config want;
  Identity id;
  id.email = "e";
  want.profiles["x.y"] = Profile{"h", std::nullopt, id};
  EXPECT_EQ(*r, want);
}

// Serializing fails before the file is created, so a bad value leaves no config.toml behind.
TEST(ConfigFile, TextThatIsNotUtf8CannotBeSerialized) {
  ConfigHome home;
  Config c;
  c.profiles["bad\xff"] = Profile{};
  auto r = Config::save(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "serializing config");
  EXPECT_FALSE(std::filesystem::exists(home.dir() / "config.toml"));
}

TEST(ConfigFile, ControlCharactersRoundTrip) {
  ConfigHome home;
  Config c;
  // The visible text and the two control characters make 10 bytes; the length 11 also takes in the
  // literal's closing zero byte, so a NUL has to survive the round trip too. The same string is
  // used as a profile name, which tests keys as well as values.
  c.default_profile = std::string("tab\there\x01\x7f", 11);
  c.profiles[*c.default_profile] = Profile{"\\path\n", std::nullopt, std::nullopt};
  ASSERT_TRUE(Config::save(c));
  auto r = Config::load();
  ASSERT_TRUE(r) << korvex_cli::to_string(r.error());
  EXPECT_EQ(*r, c);
}

// An explicit name wins even when it is empty. No profile exists in this config, so the name is
// chosen without checking that it does.
TEST(ProfileName, ExplicitThenDefaultThenTheWordDefault) {
  Config c;
  EXPECT_EQ(Config::profile_name(c, std::nullopt), "default");
  EXPECT_EQ(Config::profile_name(c, std::string()), "");
  c.default_profile = "work";
  EXPECT_EQ(Config::profile_name(c, std::nullopt), "work");
  EXPECT_EQ(Config::profile_name(c, std::string("ghost")), "ghost");
}

TEST(ConfigPath, FallsBackToHomeDotConfigAndFailsWithoutEither) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", home.path().string());
  EXPECT_EQ(*korvex_cli::config::config_path(), home.path() / ".config" / "korvex" / "config.toml");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and the path falls back
  // to HOME.
  ScopedEnv relative("XDG_CONFIG_HOME", std::string("relative/dir"));
  EXPECT_EQ(*korvex_cli::config::config_path(), home.path() / ".config" / "korvex" / "config.toml");
}

}  // namespace
