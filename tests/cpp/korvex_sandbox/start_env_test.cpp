/*
 * Runs start_env against a fake docker program that replays canned answers and records its calls,
 * so both the error text and the sequence of docker commands can be checked without a daemon. A
 * test registers its answers first, calls start_env, then reads the recorded calls back. The
 * failures are met in the order a start goes through them: option checks, finding docker, image
 * inspection or build, run, port lookup and readiness. Once run has been attempted, the tests also
 * expect the container to be cleaned up.
 */
#include "korvex_sandbox/start_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "korvex_sandbox/docker/fake_docker.hpp"
#include "korvex_sandbox/docker/loopback.hpp"

namespace {

using namespace korvex_sandbox;
using korvex_sandbox::testkit::FakeDocker;

// The parse result is dereferenced unchecked, so this text must stay a valid reference. Its
// lower-cased form, cartpole-v1, is part of the container names expected below.
EnvironmentSourceRef cartpole() { return *EnvironmentSourceRef::parse("CartPole-v1"); }

SandboxOptions pip_options() {
  SandboxOptions o;
  // This exact requirement is quoted back in the hint that the early-exit test expects.
  o.korvex_package = "korvex==0.1.0rc10";
  o.base_image = "python:3.11-slim";
  o.build_memory = "off";
  return o;
}

TEST(StartEnv, InvalidOptionsFailBeforeAnyDockerCommand) {
  FakeDocker docker;
  SandboxOptions o = pip_options();
  o.num_envs = 0;
  auto r = start_env(cartpole(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "invalid sandbox option: num_envs must be at least 1");
  // Not even the ps call that opens a normal start may have been made.
  EXPECT_TRUE(docker.calls().empty());
}

TEST(StartEnv, MissingDockerProgramIsTheDockerCommandKind) {
  // Declared before the PATH override, so PATH is restored before the folder it points to is
  // deleted.
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = start_env(cartpole(), pip_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SandboxErrorKind::DockerCommand);
  EXPECT_TRUE(to_string(r.error()).starts_with(
      "docker command failed: docker CLI not found: failed to inspect docker image id: "))
      << to_string(r.error());
}

TEST(StartEnv, FailedRunRemovesTheContainerByItsName) {
  FakeDocker docker;
  docker.answer("image-inspect", "sha256:img\n");
  // Standard output is empty, so there is no container id and cleanup has to fall back on the
  // generated name.
  docker.answer("run", "", "docker: invalid reference format\n", 125);
  auto r = start_env(cartpole(), pip_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "sandbox container failed to start: docker run failed:\nstderr:\ndocker: invalid reference format");
  auto calls = docker.calls();
  // Guards the indexing from the end that follows.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0][0], "ps");  // the reap comes first
  const auto& run = calls[calls.size() - 2];
  EXPECT_EQ(run[0], "run");
  EXPECT_EQ(run.back(), "sha256:img");
  // The image is the last argument and two more stand between it and the name, so a new argument
  // after the name shifts this index.
  std::string name = run[run.size() - 4];
  EXPECT_TRUE(std::regex_match(name, std::regex("korvex-sandbox-cartpole-v1-[0-9a-f]{32}"))) << name;
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"rm", "-f", name}));
}

TEST(StartEnv, ContainerThatExitsAtOnceIsReportedWithItsLogsAndRemoved) {
  FakeDocker docker;
  docker.answer("image-inspect", "sha256:img\n");
  docker.answer("run", "c0ffee\n");
  testkit::Loopback refused(false);
  docker.answer("port", refused.address().substr(6) + "\n");
  // The answer holds the status, the exit code and an empty third line; the first two reappear in
  // the error as status=exited, exit_code=1.
  docker.answer("inspect", "exited\n1\n\n");
  docker.answer("logs", "", "ModuleNotFoundError: No module named 'korvex'\n");
  auto start = std::chrono::steady_clock::now();
  auto r = start_env(cartpole(), pip_options());
  ASSERT_FALSE(r);
  // An exited container has to end the readiness wait early instead of using up a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::string text = to_string(r.error());
  // The name ends in random digits, so the text is compared from both ends and not as a whole.
  EXPECT_TRUE(text.starts_with("sandbox container failed to start: sandbox container did not become ready: "
                               "sandbox container exited before ready (container state: status=exited, exit_code=1)\n"
                               "container id: c0ffee\ncontainer name: korvex-sandbox-cartpole-v1-"))
      << text;
  EXPECT_TRUE(text.ends_with(
      "container state: status=exited, exit_code=1\n"
      "container logs:\nModuleNotFoundError: No module named 'korvex'\n\n"
      "hint: the container installed korvex==0.1.0rc10 from PyPI; if your host korvex is a source/editable "
      "build, pass korvex_package=\"local\" so the container uses your wheel"))
      << text;
  // Here run did print an id, so removal uses that and not the name.
  EXPECT_EQ(docker.calls().back(), (std::vector<std::string>{"rm", "-f", "c0ffee"}));
}

TEST(StartEnv, UnreadablePortStopsTheContainer) {
  FakeDocker docker;
  docker.answer("image-inspect", "sha256:img\n");
  docker.answer("run", "c0ffee\n");
  docker.answer("port", "nothing here\n");
  // The container is reported as running, which is why a stop is expected before the rm.
  docker.answer("inspect", "running\n\n\n");
  auto r = start_env(cartpole(), pip_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "sandbox container failed to start: could not parse published port from docker port output: "
            "\"nothing here\\n\"");
  auto subs = docker.subcommands();
  std::vector<std::string> tail(subs.end() - 3, subs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"inspect", "stop", "rm"}));
}

TEST(StartEnv, ImageBuildFailureIsTheImageBuildKind) {
  FakeDocker docker;
  // A failed inspect counts as a missing image and leads to a build, which then fails too.
  docker.answer("image-inspect", "", "Error: No such image\n", 1);
  docker.answer("build", "", "no space left\n", 1);
  auto r = start_env(cartpole(), pip_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "sandbox image build failed: docker build failed:\nstderr:\nno space left");
}

}  // namespace
