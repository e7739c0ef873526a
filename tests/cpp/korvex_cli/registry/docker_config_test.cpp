/*
 * Checks the pieces behind registry login and the credential helper: reducing an address to a host
 * key, finding Docker's config, editing it in place, looking for the helper on PATH, and the JSON
 * the helper answers with. The editing tests compare whole files, so they also pin member order,
 * indentation and the final newline. Each test works in temporary folders with scoped environment
 * variables, so the user's own Docker config is not touched.
 */
#include "korvex_cli/registry/docker_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "korvex_cli/config/fake_keychain.hpp"
#include "korvex_cli/run_support.hpp"
#include "korvex_cli/test_support.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

TEST(RegistryHostKey, BareLowerCasedHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"  HTTPS://Reg.X:5000/v2?a#b \n", "reg.x:5000"}, {"http://REG.EXAMPLE", "reg.example"},
      {"reg.x/path", "reg.x"},                          {"ftp://h", "ftp:"},
      {"hTTps://", ""},                                 {"   ", ""},
      {"user@Host:1", "user@host:1"},                   {"https://http://x", "http:"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(registry::registry_host_key(address), key) << address;
}

TEST(RegistryUsername, UserIdElseTheDefault) {
  EXPECT_EQ(registry::registry_username(std::nullopt), "korvex");
  config::Identity id;
  EXPECT_EQ(registry::registry_username(id), "korvex");
  // Only a missing user id gives the default; a blank one is passed on untrimmed.
  id.user_id = " ";
  EXPECT_EQ(registry::registry_username(id), " ");
}

TEST(DockerConfigPath, EmptyDockerConfigCountsAsUnset) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    ScopedEnv d("DOCKER_CONFIG", "/etc/dock");
    EXPECT_EQ(*registry::docker_config_path(), "/etc/dock/config.json");
  }
  // An empty value and an unset variable both have to fall back to .docker under HOME.
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv d("DOCKER_CONFIG", v);
    EXPECT_EQ(*registry::docker_config_path(), home.path() / ".docker" / "config.json");
  }
}

// A file made from nothing is readable by its owner alone, since Docker may keep logins in it.
TEST(RegisterCredentialHelper, CreatesTheFileAndItsDirectory) {
  TempDir dir;
  auto path = dir.path() / "new" / "config.json";
  ASSERT_TRUE(registry::register_credential_helper(path, "reg.x:5000"));
  EXPECT_EQ(read_text(path), "{\n  \"credHelpers\": {\n    \"reg.x:5000\": \"korvex\"\n  }\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(RegisterCredentialHelper, KeepsOtherMembersSortedAndTheFilesMode) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  // "auths" appears twice and the later one wins, 1e2 is read as a number and written back as
  // 100.0, and the helper already set for reg.x is replaced while gcr.io keeps its own.
  write_text(path, R"({"psFormat":"x","auths":{"o.io":{"auth":"c2VjcmV0"}},"n":1e2,"credHelpers":{"reg.x":"other","gcr.io":"gcloud"},"auths":{"a.io":{"auth":"YQ=="}}})");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(registry::register_credential_helper(path, "reg.x"));
  EXPECT_EQ(read_text(path), "{\n"
                             "  \"auths\": {\n"
                             "    \"a.io\": {\n"
                             "      \"auth\": \"YQ==\"\n"
                             "    }\n"
                             "  },\n"
                             "  \"credHelpers\": {\n"
                             "    \"gcr.io\": \"gcloud\",\n"
                             "    \"reg.x\": \"korvex\"\n"
                             "  },\n"
                             "  \"n\": 100.0,\n"
                             "  \"psFormat\": \"x\"\n"
                             "}\n");
  EXPECT_EQ(mode_of(path), 0640u);
  // The config is the only entry in the folder, so no temporary file from the write stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RegisterCredentialHelper, RefusesWhatItCannotEditAndLeavesItAlone) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  // The three inputs are a non-object root, a credHelpers that is not an object, and text that
  // does not parse. Each has its own message, and the file must keep its exact bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "docker config " + path.string() + " is not a JSON object"},
      {R"({"credHelpers":"x"})", "credHelpers in docker config " + path.string() + " is not a JSON object"},
      {"", "parsing docker config " + path.string()},
  };
  for (const auto& [text, message] : cases) {
    write_text(path, text);
    auto r = registry::register_credential_helper(path, "reg.x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), message);
    EXPECT_EQ(read_text(path), text);
  }
}

TEST(RegisterCredentialHelper, WritesThroughASymlinkKeepingTheLinkAndTheTargetsMode) {
  TempDir tmp;
  auto dotfiles = tmp.path() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(tmp.path() / ".docker");
  auto target = dotfiles / "docker-config.json";
  write_text(target, R"({"auths":{}})");
  ::chmod(target.c_str(), 0640);
  auto link = tmp.path() / ".docker" / "config.json";
  // The link is relative, so it has to be resolved from the folder that holds it and not from the
  // working directory.
  std::filesystem::create_symlink("../dotfiles/docker-config.json", link);

  ASSERT_TRUE(registry::register_credential_helper(link, "reg.x"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "../dotfiles/docker-config.json");
  // The edit lands in the target. Replacing the path itself would turn the link into a plain file
  // and leave the dotfiles copy stale.
  EXPECT_EQ(read_text(target), "{\n  \"auths\": {},\n  \"credHelpers\": {\n    \"reg.x\": \"korvex\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left beside either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfiles), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path() / ".docker"),
                          std::filesystem::directory_iterator()),
            1);

  // A link to a file not made yet: the file is made where the link points.
  auto dangling = tmp.path() / "other.json";
  std::filesystem::create_symlink(dotfiles / "new.json", dangling);
  ASSERT_TRUE(registry::register_credential_helper(dangling, "reg.y"));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(read_text(dotfiles / "new.json"), "{\n  \"credHelpers\": {\n    \"reg.y\": \"korvex\"\n  }\n}\n");

  // A loop of links is reported, not followed forever.
  auto a = tmp.path() / "a.json";
  auto b = tmp.path() / "b.json";
  std::filesystem::create_symlink(b, a);
  std::filesystem::create_symlink(a, b);
  // a.json points to b.json and b.json back to a.json, so the failure has to come from reading,
  // before anything is written.
  auto looped = registry::register_credential_helper(a, "reg.z");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(to_string(looped.error()).starts_with("reading docker config")) << to_string(looped.error());
}

TEST(HelperOnPath, FindsTheHelperOrItsExeForm) {
  TempDir a, b;
  {
    // With no PATH at all the search answers false instead of failing.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_FALSE(registry::helper_on_path());
  }
  ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
  EXPECT_FALSE(registry::helper_on_path());
  // The file is empty, has no execute bit and sits in the second folder, so the search must go
  // past the first entry and look only for the name.
  write_text(b.path() / "docker-credential-korvex.exe", "");
  EXPECT_TRUE(registry::helper_on_path());
}

TEST(HelperCredentials, CompactInFixedOrder) {
  EXPECT_EQ(registry::to_json({"HTTPS://Reg.X:5000/v2", "u\"1", "t"}),
            R"({"ServerURL":"HTTPS://Reg.X:5000/v2","Username":"u\"1","Secret":"t"})");
}

TEST(CredentialList, HostsInByteOrderOrAnEmptyObject) {
  ConfigHome home;
  auto keychain = std::make_shared<FakeKeychain>();
  StringWriter out;
  // The loaded store is a temporary that lives until the end of this full expression, long enough
  // for the call that uses it.
  ASSERT_EQ(*registry::credential_list(*config::ProfileStore::load(keychain), out), 0);
  EXPECT_EQ(out.text, "{}\n");
  // Profile a holds z.io and profile b holds b.io, so sorting by profile would give the opposite
  // order from sorting by host. Profile a has no identity and gets the default user name.
  write_text(home.dir() / "config.toml",
             "[profiles.a]\nregistry_host = \"z.io\"\n[profiles.b]\nregistry_host = \"b.io\"\n"
             "[profiles.b.identity]\nuser_id = \"user_b\"\n");
  out.text.clear();
  ASSERT_EQ(*registry::credential_list(*config::ProfileStore::load(keychain), out), 0);
  EXPECT_EQ(out.text, R"({"b.io":"user_b","z.io":"korvex"})" "\n");
}

}  // namespace
