/*
 * Checks how sandbox containers are stopped, removed and cleaned up after their owner process has
 * died. Parsing, liveness and the keep-or-remove decision are tested as plain functions; the calls
 * that act on containers run against a fake docker whose log shows which commands were issued and
 * in what order. Cleaning up joins these parts: list, parse, decide, then inspect, stop and
 * remove. Most cases guard against removing a container that may still be in use.
 */
#include "korvex_sandbox/docker/stop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "korvex_sandbox/docker/fake_docker.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_sandbox::testkit::FakeDocker;
using Calls = std::vector<std::vector<std::string>>;

// Three lines: status, exit code and error text. The inspect answers below follow this shape, so
// "exited\n0\n\n" is a clean exit with an empty error.
const std::string kStateFormat = "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}";

// A container docker does not know is already in the wanted state, so this is a success and
// nothing follows the inspection.
TEST(StopContainer, UnknownContainerRunsNeitherStopNorRemove) {
  FakeDocker docker;
  docker.answer("inspect", "", "Error: No such object: abc", 1);
  EXPECT_TRUE(stop_container("abc"));
  EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"inspect"}));
}

// There is nothing left to stop, so stop is skipped. The -f also covers a container that started
// again after the inspection.
TEST(StopContainer, ExitedContainerIsOnlyRemovedWithForce) {
  FakeDocker docker;
  docker.answer("inspect", "exited\n0\n\n");
  EXPECT_TRUE(stop_container("abc"));
  EXPECT_EQ(docker.calls(), (Calls{{"inspect", "--format", kStateFormat, "abc"}, {"rm", "-f", "abc"}}));
}

TEST(StopContainer, RunningContainerIsStoppedThenRemoved) {
  FakeDocker docker;
  docker.answer("inspect", "running\n0\n\n");
  EXPECT_TRUE(stop_container("abc"));
  EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"inspect", "stop", "rm"}));
}

// A real stop failure ends the work before rm -f could kill the container. If the container
// vanished between inspect and stop, the failure is ignored and removal still runs.
TEST(StopContainer, StopFailureLeavesTheContainerAndMissingOneStillRemoves) {
  FakeDocker docker;
  docker.answer("inspect", "running\n0\n\n");
  docker.answer("stop", "", "daemon busy\n", 1);
  EXPECT_EQ(stop_container("abc").error().outermost(), "docker stop failed: daemon busy");
  EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"inspect", "stop"}));

  docker.answer("stop", "", "Error: No such container: abc\n", 1);
  EXPECT_TRUE(stop_container("abc"));
  EXPECT_EQ(docker.subcommands().back(), "rm");
}

// Removal can be repeated: the outcome is the same whether this call or an earlier one removed the
// container.
TEST(RemoveContainer, MissingContainerCountsAsRemovedAndOtherFailuresShowStderr) {
  FakeDocker docker;
  docker.answer("rm", "", "Error: No such object: abc\n", 1);
  EXPECT_TRUE(remove_container("abc"));
  docker.answer("rm", "", "Error: container is restarting\n", 1);
  EXPECT_EQ(remove_container("abc").error().outermost(), "docker rm failed: Error: container is restarting");
}

TEST(Listing, LinesParseIntoOwnedContainers) {
  struct Case {
    std::string line;
    std::optional<OwnedContainer> parsed;
  };
  // Fields are trimmed and a blank one counts as absent. With three fields the last is the state,
  // and namespace and host are missing. A bad pid loses only the pid: x1 is no number, and
  // 4294967296 is one more than 32 bits hold. Without an id or a state the whole line is dropped.
  const Case cases[] = {
      {"abc|12|pid:[1]|running|host", OwnedContainer{"abc", 12, "pid:[1]", "running", "host"}},
      {"abc|+12||exited|", OwnedContainer{"abc", 12, std::nullopt, "exited", std::nullopt}},
      {"abc|12|exited", OwnedContainer{"abc", 12, std::nullopt, "exited", std::nullopt}},
      {"abc|x1|pid:[1]|exited", OwnedContainer{"abc", std::nullopt, "pid:[1]", "exited", std::nullopt}},
      {" abc | 4294967296 | | running \r", OwnedContainer{"abc", std::nullopt, std::nullopt, "running", std::nullopt}},
      {"abc|12", std::nullopt},
      {"|12|ns|running", std::nullopt},
      {"abc|12|ns| ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_listing_line(c.line), c.parsed) << c.line;
}

TEST(Liveness, OnlyNoSuchProcessMeansTheOwnerIsGone) {
  EXPECT_EQ(liveness_from_kill(0, 0), OwnerLiveness::Alive);
  // ESRCH is the one error that proves the process is gone. EPERM means that it exists but belongs
  // to someone else, so it counts as alive.
  EXPECT_EQ(liveness_from_kill(-1, ESRCH), OwnerLiveness::Gone);
  EXPECT_EQ(liveness_from_kill(-1, EPERM), OwnerLiveness::Alive);
  EXPECT_EQ(liveness_from_kill(-1, EINVAL), OwnerLiveness::Unknown);
  EXPECT_EQ(probe_owner(static_cast<std::uint32_t>(::getpid())), OwnerLiveness::Alive);
  // To kill, pid 0 means the caller's own process group, and 4294967295 turns into -1, which means
  // every process it may signal. Neither names one owner, so the answer is Unknown.
  EXPECT_EQ(probe_owner(0), OwnerLiveness::Unknown);
  EXPECT_EQ(probe_owner(4294967295u), OwnerLiveness::Unknown);
}

TEST(Reap, DecisionTable) {
  const OwnerIdentity self{100, "pid:[1]", "hostA"};
  // 200 is gone, 300 is alive under another user, 400 alive.
  std::map<std::uint32_t, OwnerLiveness> owners = {
      {200, OwnerLiveness::Gone}, {300, OwnerLiveness::Alive}, {400, OwnerLiveness::Alive}};
  // at() throws for a pid that is not in the map. The case with pid 100 therefore also shows that
  // the caller's own containers are kept without a probe.
  OwnerProbe probe = [&](std::uint32_t pid) { return owners.at(pid); };
  struct Case {
    const char* what;
    OwnedContainer c;
    ReapDecision decision;
  };
  // A pid has meaning only within one namespace on one host, so a dead pid 200 leads to removal
  // only when both are known and match. The host is compared as well because initial namespaces on
  // two machines can carry the same id. Without an owner pid the state decides: exited is removed,
  // running is kept.
  const Case cases[] = {
      {"own pid, exited, other namespace", {"a", 100, "pid:[9]", "exited", "hostB"}, ReapDecision::Keep},
      {"unowned exited", {"b", std::nullopt, std::nullopt, "exited", std::nullopt}, ReapDecision::Remove},
      {"unowned running", {"c", std::nullopt, std::nullopt, "RUNNING", std::nullopt}, ReapDecision::Keep},
      {"owner gone", {"d", 200, "pid:[1]", "running", "hostA"}, ReapDecision::Remove},
      {"owner of another user alive", {"e", 300, "pid:[1]", "exited", "hostA"}, ReapDecision::Keep},
      {"other namespace", {"f", 200, "pid:[2]", "exited", "hostA"}, ReapDecision::Keep},
      {"no namespace", {"g", 200, std::nullopt, "exited", "hostA"}, ReapDecision::Keep},
      {"other host, same initial namespace", {"h", 200, "pid:[1]", "exited", "hostB"}, ReapDecision::Keep},
      {"no host label", {"i", 200, "pid:[1]", "exited", std::nullopt}, ReapDecision::Keep},
  };
  for (const Case& c : cases) EXPECT_EQ(decide(c.c, self, probe), c.decision) << c.what;

  // The container from the "owner gone" case is kept once the caller's own namespace is unknown,
  // since the pid can no longer be matched to it.
  const OwnerIdentity no_ns{100, std::nullopt, "hostA"};
  EXPECT_EQ(decide({"d", 200, "pid:[1]", "running", "hostA"}, no_ns, probe), ReapDecision::Keep);
}

// Of the eight lines, three lead to further docker calls. The line with id -bad would qualify as
// unowned and exited, but docker would read such an id as an option, so it is passed over; garbage
// does not parse.
TEST(Reap, RemovesOrphansInListingOrderAndGoesOnPastAFailure) {
  FakeDocker docker;
  docker.answer("ps",
                "own|100|pid:[1]|exited|hostA\n"
                "unowned|||exited|\n"
                "foreign|200|pid:[2]|exited|hostA\n"
                "stuck|200|pid:[1]|running|hostA\n"
                "gone|200|pid:[1]|running|hostA\n"
                "alive|300|pid:[1]|exited|hostA\n"
                "-bad|||exited|\n"
                "garbage\n");
  docker.answer("inspect", "running\n0\n\n");
  // Answers for a single container override the general one, so unowned skips stop while stuck and
  // gone go through it.
  docker.answer("inspect.unowned", "exited\n0\n\n");
  docker.answer("rm.stuck", "", "Error: removal in progress\n", 1);
  OwnerProbe probe = [](std::uint32_t pid) { return pid == 200 ? OwnerLiveness::Gone : OwnerLiveness::Alive; };
  auto removed = reap_orphaned_containers(OwnerIdentity{100, "pid:[1]", "hostA"}, probe);
  ASSERT_TRUE(removed);
  // The container whose removal failed is left out of the result, yet the overall call still
  // succeeds and reaches the one after it.
  EXPECT_EQ(*removed, (std::vector<std::string>{"unowned", "gone"}));
  auto calls = docker.calls();
  EXPECT_EQ(calls[0], (std::vector<std::string>{"ps", "--all", "--no-trunc", "--filter", "label=korvex.sandbox=1",
                                                "--format", std::string(listing_format())}));
  EXPECT_EQ(listing_format(),
            "{{.ID}}|{{.Label \"korvex.sandbox.owner-pid\"}}|{{.Label \"korvex.sandbox.owner-pid-ns\"}}|{{.State}}"
            "|{{.Label \"korvex.sandbox.owner-host\"}}");
  // Starts at 1 to skip the ps call. Joining the first and last argument gives one command and
  // container per entry, in the order they ran.
  std::vector<std::string> touched;
  for (std::size_t i = 1; i < calls.size(); ++i) touched.push_back(calls[i][0] + " " + calls[i].back());
  EXPECT_EQ(touched, (std::vector<std::string>{"inspect unowned", "rm unowned", "inspect stuck", "stop stuck",
                                               "rm stuck", "inspect gone", "stop gone", "rm gone"}));
}

// An empty listing is a success with nothing removed, whereas a failed ps must surface as an error
// and not look like an empty list.
TEST(Reap, EmptyListingAndFailedListing) {
  FakeDocker docker;
  docker.answer("ps", "");
  EXPECT_EQ(*reap_orphaned_containers(), std::vector<std::string>());
  docker.answer("ps", "", "Cannot connect to the Docker daemon\n", 1);
  EXPECT_EQ(reap_orphaned_containers().error().outermost(), "docker ps failed: Cannot connect to the Docker daemon");
}

TEST(LabelledContainer, RefusesOptionsAndUnlabelledContainers) {
  FakeDocker docker;
  // The leading hyphen would make docker read the name as an option, so it is refused before
  // docker runs at all; the empty call log proves it.
  EXPECT_EQ(labelled_sandbox_container("-f").error().outermost(),
            "refusing to stop \"-f\": not a docker container id or name");
  EXPECT_TRUE(docker.calls().empty());

  // Nothing follows the bar, so the container exists but lacks the sandbox label, and a user's own
  // container cannot be stopped by name.
  docker.answer("inspect", "0123abcd|\n");
  EXPECT_EQ(labelled_sandbox_container("postgres").error().outermost(),
            "refusing to stop \"postgres\": not a korvex sandbox container");
  EXPECT_EQ(docker.calls(), (Calls{{"inspect", "--type", "container", "--format",
                                    "{{.Id}}|{{index .Config.Labels \"korvex.sandbox\"}}", "postgres"}}));

  // With the label set to 1, the result is the id docker reported, not the name passed in.
  docker.answer("inspect", "0123abcd|1\n");
  EXPECT_EQ(*labelled_sandbox_container("korvex-sandbox-x"), std::optional<std::string>("0123abcd"));
  // A missing container is a success with an empty value, so a caller can tell it from a refusal.
  docker.answer("inspect", "", "Error: No such container: x\n", 1);
  EXPECT_EQ(*labelled_sandbox_container("x"), std::optional<std::string>());
}

}  // namespace
