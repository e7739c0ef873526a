#include "korvex_cli/registry/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "korvex_cli/platform/signed_in.hpp"

namespace {

using namespace korvex_cli;
using namespace korvex_cli_test;

class RegistryCommands : public SignedIn {
 protected:
  TempDir docker;
  // Both variables name the same folder, and no test puts a helper binary in it, so login prints
  // the PATH warning. They are declared after `docker` because they are built from its path.
  ScopedEnv docker_config{"DOCKER_CONFIG", docker.path().string()};
  ScopedEnv path{"PATH", docker.path().string()};
  StringWriter out;
};

TEST_F(RegistryCommands, LoginBindsTheKeyAndRegistersTheHelperKeepingOtherMembers) {
  route("GET", "/v1/registry/info", {{200, R"({"host":"HTTPS://Reg.X:5000/v2","namespaces":["acme","team"]})"}});
  write_text(docker.path() / "config.json", R"({"auths":{"o.io":{"auth":"eA=="}},"credHelpers":{"g.io":"g"}})");
  auto store = load();
  auto done = registry::registry_login(store, std::nullopt, out, plain);
  ASSERT_TRUE(done) << to_string(done.error());
  EXPECT_EQ(read_text(docker.path() / "config.json"),
            "{\n  \"auths\": {\n    \"o.io\": {\n      \"auth\": \"eA==\"\n    }\n  },\n"
            "  \"credHelpers\": {\n    \"g.io\": \"g\",\n    \"reg.x:5000\": \"korvex\"\n  }\n}\n");
  EXPECT_EQ(out.text, "Container registry\n"
                      "  Profile       work\n"
                      "  Platform      " + p.url() + "\n"
                      "\n\u25CC Refreshing session\u2026\n"
                      "\u25CC Looking up registry\u2026\n"
                      "\u2713 Docker will authenticate to reg.x:5000 with the korvex credential helper\n"
                      "  Registered in " + (docker.path() / "config.json").string() + "\n"
                      "  Warning: docker-credential-korvex is not on PATH; docker cannot invoke it. "
                      "Install it alongside the korvex binary.\n"
                      "\nPush targets\n  \u2022 reg.x:5000/acme\n  \u2022 reg.x:5000/team\n");
  // There are as many flushes as progress lines; a line left in a buffer would not show while its
  // step runs.
  EXPECT_EQ(out.flushes, 2);
  // A second load() reads the saved config, which proves the binding reached the disk and not just
  // the store in memory.
  EXPECT_EQ(load().config().profiles.at("work").registry_host, "reg.x:5000");
  EXPECT_EQ(seen[0].authorization, "Bearer at_new");
}

TEST_F(RegistryCommands, LoginWithoutPlatformPrintsNothing) {
  write_text(home.dir() / "config.toml", "[profiles.default]\n");
  auto store = load();
  auto done = registry::registry_login(store, std::nullopt, out, plain);
  ASSERT_FALSE(done);
  EXPECT_EQ(to_string(done.error()), "profile \"default\" has no configured platform; run `korvex login`");
  EXPECT_TRUE(out.text.empty());
}

TEST_F(RegistryCommands, GetAnswersWithTheServerAsGivenAndTheRenewedToken) {
  write_text(home.dir() / "config.toml",
             "[profiles.work]\nplatform_url = \"" + p.url() + "\"\nregistry_host = \"reg.x:5000\"\n");
  auto store = load();
  // The address matches the bound reg.x:5000 only after normalising, yet the answer must repeat it
  // as Docker wrote it, without the trailing newline.
  PipeInput in("HTTPS://Reg.X:5000/v2\n");
  auto status = registry::credential_helper(store, "get", out, in.fd());
  ASSERT_TRUE(status) << to_string(status.error());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.text, R"({"ServerURL":"HTTPS://Reg.X:5000/v2","Username":"user_1","Secret":"at_new"})" "\n");
  EXPECT_TRUE(std::filesystem::exists(home.dir() / "credentials.lock"));
}

TEST_F(RegistryCommands, GetForAnUnboundHostOrASignedOutProfileAnswersOnStdoutWithStatus1) {
  write_text(home.dir() / "config.toml",
             "[profiles.gone]\nplatform_url = \"" + p.url() + "\"\nregistry_host = \"reg.x\"\n");
  auto store = load();
  PipeInput unbound("other.io");
  // A failed lookup is a status of 1 with its message on the output, not an error result, because
  // Docker reads a helper's failure text from stdout.
  ASSERT_EQ(*registry::credential_helper(store, "get", out, unbound.fd()), 1);
  EXPECT_EQ(out.text, "credentials not found in native keychain\n");
  out.text.clear();
  PipeInput bound("reg.x");
  ASSERT_EQ(*registry::credential_helper(store, "get", out, bound.fd()), 1);
  EXPECT_EQ(out.text, "profile \"gone\" is not signed in; run `korvex login --profile gone`\n");
}

TEST_F(RegistryCommands, ListStoreEraseAndUnknownOperations) {
  auto store = load();
  PipeInput list("");
  ASSERT_EQ(*registry::credential_helper(store, "list", out, list.fd()), 0);
  EXPECT_EQ(out.text, "{}\n");
  // Both operations succeed without writing anything, so `out` still holds only the "{}" left by
  // the list above.
  for (const char* op : {"store", "erase"}) {
    PipeInput in(R"({"ServerURL":"x","Secret":"s"})");
    ASSERT_EQ(*registry::credential_helper(store, op, out, in.fd()), 0);
  }
  EXPECT_EQ(out.text, "{}\n");
  PipeInput in("");
  // Operation names are case-sensitive, and an unknown one is an error rather than a status.
  auto unknown = registry::credential_helper(store, "GET", out, in.fd());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_string(unknown.error()), "unknown credential-helper operation \"GET\"");
}

}  // namespace
