/*
 * Checks the public stop and reap calls against a fake docker. A stop first refuses text that is
 * no id or name, then inspects the container for its full id and label, and goes on to stop and rm
 * only when the label is there.
 */
#include "korvex_sandbox/stop_env.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/docker/fake_docker.hpp"

namespace {

using namespace korvex_sandbox;
using korvex_sandbox::testkit::FakeDocker;

TEST(PublicStop, TextThatWouldReachDockerAsAnOptionIsRefused) {
  FakeDocker docker;
  auto r = stop_container("--all");
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "docker command failed: refusing to stop \"--all\": not a docker container id or name");
  EXPECT_TRUE(docker.calls().empty());
}

TEST(PublicStop, LabelledContainerIsStoppedByItsFullId) {
  FakeDocker docker;
  docker.answer("inspect", "", "", 0);
  // An answer keyed by the inspected name takes the place of the plain inspect answer. The text is
  // the full id, a bar and the label value.
  docker.answer("inspect.korvex-sandbox-x", "fullid0123|1\n");
  docker.answer("inspect.fullid0123", "running\n0\n\n");
  ASSERT_TRUE(stop_container("korvex-sandbox-x"));
  // Pairing the subcommand with its last argument shows that the name is used once and the full id
  // from then on.
  std::vector<std::string> touched;
  for (const auto& c : docker.calls()) touched.push_back(c[0] + " " + c.back());
  EXPECT_EQ(touched, (std::vector<std::string>{"inspect korvex-sandbox-x", "inspect fullid0123", "stop fullid0123",
                                               "rm fullid0123"}));
}

TEST(PublicStop, UnlabelledContainerIsLeftAlone) {
  FakeDocker docker;
  // Nothing follows the bar, so the container carries no label and the single inspect is the last
  // call.
  docker.answer("inspect", "fullid0123|\n");
  EXPECT_EQ(to_string(stop_container("postgres").error()),
            "docker command failed: refusing to stop \"postgres\": not a korvex sandbox container");
  EXPECT_EQ(docker.calls().size(), 1u);
}

TEST(PublicReap, MissingDockerIsReportedAsNotFound) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = reap_orphaned_containers();
  ASSERT_FALSE(r);
  EXPECT_TRUE(to_string(r.error()).starts_with(
      "docker command failed: docker CLI not found: failed to list korvex sandbox containers: "));
}

}  // namespace
