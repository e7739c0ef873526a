/*
 * Covers the life of a sandbox container as seen through the docker command line: building the run
 * arguments and bootstrap payload, finding the published port, reading the container's state, and
 * composing the report for a failed start. The parsing and formatting functions are tested on
 * plain strings. Those that call docker use FakeDocker, which is given an answer per subcommand
 * and records the calls it receives; a new answer for a subcommand takes the place of the earlier
 * one.
 */
#include "korvex_sandbox/docker/container.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/docker/fake_docker.hpp"
#include "korvex_sandbox/docker/sample_specs.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_sandbox::testkit::FakeDocker;

TEST(DockerRunArgs, ListTheHardeningLabelsPayloadNamePublishSpecAndImageInOrder) {
  OwnerIdentity owner{4242, "pid:[4026531836]", "3d1219c7c4c5404aaa1f6d2a48adfda4"};
  std::vector<std::string> expected = {"run",
                                       "-d",
                                       "--cap-drop",
                                       "ALL",
                                       "--security-opt",
                                       "no-new-privileges",
                                       "--label",
                                       "korvex.sandbox=1",
                                       "--label",
                                       "korvex.sandbox.owner-pid=4242",
                                       "--label",
                                       "korvex.sandbox.owner-pid-ns=pid:[4026531836]",
                                       "--label",
                                       "korvex.sandbox.owner-host=3d1219c7c4c5404aaa1f6d2a48adfda4",
                                       "--env",
                                       "KORVEX_BOOTSTRAP_JSON={\"spec\":{}}",
                                       "--name",
                                       "korvex-sandbox-cartpole-v1-0123",
                                       "-p",
                                       "127.0.0.1:0:50051",
                                       "sha256:feed"};
  EXPECT_EQ(docker_run_args("korvex-sandbox-cartpole-v1-0123", "sha256:feed", "{\"spec\":{}}", owner), expected);
}

TEST(DockerRunArgs, WithoutANamespaceTheEnvPairFollowsTheOwnerLabel) {
  auto args = docker_run_args("n", "img", "{}", OwnerIdentity{7, std::nullopt, std::nullopt});
  // The first eight arguments are "run", "-d", the two hardening pairs and the fixed label pair,
  // so index 8 starts the owner label. With neither namespace nor host, --env must follow straight
  // after it, with no empty labels in between.
  std::vector<std::string> middle(args.begin() + 8, args.begin() + 12);
  EXPECT_EQ(middle, (std::vector<std::string>{"--label", "korvex.sandbox.owner-pid=7", "--env", "KORVEX_BOOTSTRAP_JSON={}"}));
}

// A text with an unsuitable character is refused as a whole, not cleaned up, so a label is either
// exact or absent.
TEST(OwnerIdentity, LabelTextsAreKeptOnlyInASafeForm) {
  EXPECT_EQ(safe_label_value("pid:[4026531836]"), "pid:[4026531836]");
  EXPECT_EQ(safe_label_value(""), std::nullopt);
  EXPECT_EQ(safe_label_value("a|b"), std::nullopt);  // the listing's separator
  EXPECT_EQ(safe_label_value("a b"), std::nullopt);
  EXPECT_EQ(safe_label_value("a\nb"), std::nullopt);
  EXPECT_EQ(safe_label_value("\"x\""), std::nullopt);
  auto self = OwnerIdentity::current();
  EXPECT_GT(self.pid, 0u);
}

// A reference ends up as a docker argument, where a leading dash would be read as an option. The
// two runs of 'a' differ only in length: 64 characters pass and 256 do not.
TEST(ContainerReference, AcceptsDockerIdsAndNamesOnly) {
  EXPECT_TRUE(is_container_reference(std::string(64, 'a')));
  EXPECT_TRUE(is_container_reference("korvex-sandbox-cartpole-v1-0123abcd"));
  EXPECT_FALSE(is_container_reference(""));
  EXPECT_FALSE(is_container_reference("-rf"));
  EXPECT_FALSE(is_container_reference("--privileged"));
  EXPECT_FALSE(is_container_reference("a b"));
  EXPECT_FALSE(is_container_reference("../x"));
  EXPECT_FALSE(is_container_reference(std::string(256, 'a')));
}

TEST(BootstrapPayload, GymAndHuggingFaceVariantsWriteTheirKeysInOrder) {
  auto gym = korvex_sandbox::testkit::gym_spec();
  gym.imports = {"ale_py"};
  // Given as z, then a, but expected as a, then z: kwargs are written in key order, so equal
  // settings give equal payloads.
  gym.kwargs = {{"z", korvex_base::json::Value(std::uint64_t{1})}, {"a", korvex_base::json::Value("x\"y")}};
  gym.num_envs = 3;
  gym.vectorization_mode = korvex_sandbox::VectorizationMode::Async;
  EXPECT_EQ(*render_bootstrap_json(gym),
            R"({"spec":{"kind":"gym","env_id":"CartPole-v1","imports":["ale_py"],"kwargs":{"a":"x\"y","z":1},)"
            R"("num_envs":3,"vectorization_mode":"async"}})");

  auto hf = korvex_sandbox::testkit::hf_spec();
  // An unset suite is written as null and not left out, so the key is present either way.
  std::get<korvex_sandbox::ResolvedHfSource>(hf.resolved.value).suite.reset();
  EXPECT_EQ(*render_bootstrap_json(hf),
            R"({"spec":{"kind":"hf","source_subdir":"source","suite":null,"task":null,"imports":[],"kwargs":{},)"
            R"("num_envs":1,"vectorization_mode":"sync"}})");
}

// Lines that yield no port are skipped, not treated as errors. In the second case the first line
// has nothing after its colon, so 32768 is taken from the next, past the colons inside the
// brackets. In the last, 99999 does not fit in 16 bits, so the search goes on to 5.
TEST(PublishedPort, FirstLineWithAPortDecides) {
  struct Case {
    std::string output;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:49153\n[::1]:49153\n", 49153},
      {"0.0.0.0:\n[::]:32768\r\n", 32768},
      {"127.0.0.1:+8080\n", 8080},
      {"  127.0.0.1: 1234  \n", 1234},
      {"no colon\n127.0.0.1:99999\n127.0.0.1:5\n", 5},
  };
  for (const Case& c : cases) {
    auto port = parse_published_port(c.output);
    ASSERT_TRUE(port) << c.output;
    EXPECT_EQ(*port, c.port) << c.output;
  }
}

TEST(PublishedPort, OutputWithoutAPortIsQuotedInTheError) {
  auto port = parse_published_port("127.0.0.1:-1\nbad\n");
  ASSERT_FALSE(port);
  // The output is quoted with its line breaks escaped, which keeps the error on one line.
  EXPECT_EQ(port.error().outermost(),
            "could not parse published port from docker port output: \"127.0.0.1:-1\\nbad\\n\"");
}

TEST(PublishedPort, AsksDockerForTheContainerPort) {
  FakeDocker docker;
  docker.answer("port", "127.0.0.1:40001\n");
  EXPECT_EQ(*resolve_published_port("abc"), 40001);
  // Checked before the second lookup, which would add another call to the record.
  EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{{"port", "abc", "50051"}}));
  docker.answer("port", "", "Error: No such container: abc\n", 1);
  EXPECT_EQ(resolve_published_port("abc").error().outermost(), "docker port failed: Error: No such container: abc");
}

TEST(ContainerState, ParsesStatusExitCodeAndError) {
  // The first line is the status, the second the exit code, and everything after belongs to the
  // error, which may itself span lines.
  auto s = parse_container_state("exited\n137\nOOM\nkilled\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ContainerState{"exited", 137, "OOM\nkilled"}));
  EXPECT_EQ(s->summary(), "container state: status=exited, exit_code=137, error=OOM\nkilled");

  auto no_code = parse_container_state("running\n\n  \n");
  ASSERT_TRUE(no_code);
  // A blank code line reads as unknown rather than failing, and a blank error is left out of the
  // summary. A code that is present but not a number is an error, as the last case shows.
  EXPECT_EQ(no_code->summary(), "container state: status=running, exit_code=unknown");

  EXPECT_EQ(parse_container_state("\n0\n").error().outermost(), "docker inspect did not report container status");
  auto bad = parse_container_state("exited\nx1\n");
  EXPECT_EQ(bad.error().full_text(), "docker inspect reported invalid container exit code: invalid digit found in string");
}

TEST(ContainerState, OnlyExitedOrDeadCountAsTerminated) {
  FakeDocker docker;
  struct Case {
    std::string status;
    bool terminated;
  };
  const Case cases[] = {{"exited", true}, {"dead", true}, {"running", false}, {"created", false}, {"Exited", false}};
  for (const Case& c : cases) {
    docker.answer("inspect", c.status + "\n1\n\n");
    EXPECT_EQ(container_terminated("abc").has_value(), c.terminated) << c.status;
  }
  docker.answer("inspect", "", "Error: No such object: abc", 1);
  // A missing container is a successful inspection with an empty result, not an error, and it does
  // not count as terminated.
  EXPECT_EQ(*inspect_container_state("abc"), std::optional<ContainerState>());
  EXPECT_FALSE(container_terminated("abc"));
}

TEST(StartupLogs, TailIsCutOnACharacterBoundaryUnderTheTruncationLine) {
  // Exactly at the limit nothing is cut, so no truncation line appears.
  std::string exact(kLogTailBytes, 'x');
  EXPECT_EQ(logs_line(exact, ""), "container logs:\n" + exact);

  // 65537 bytes: the cut lands inside the two-byte "\xc3\xa9", so the tail
  // starts after it, at the blank, which is dropped as leading white space.
  std::string text = "\xc3\xa9 " + std::string(kLogTailBytes - 2, 'y');
  ASSERT_EQ(text.size(), kLogTailBytes + 1);
  EXPECT_EQ(logs_line(text, ""),
            "container logs:\n[truncated to last 65536 bytes]\n" + std::string(kLogTailBytes - 2, 'y'));

  // One byte over the limit with only single-byte characters: just the 'a' goes and the full 65536
  // bytes stay.
  std::string odd = "a" + std::string(kLogTailBytes, 'z');
  ASSERT_EQ(odd.size(), kLogTailBytes + 1);
  EXPECT_EQ(logs_line(odd, ""), "container logs:\n[truncated to last 65536 bytes]\n" + std::string(kLogTailBytes, 'z'));

  EXPECT_EQ(logs_line("", "only err"), "container logs:\nonly err");
  EXPECT_EQ(logs_line("out", "err"), "container logs:\nout\nerr");
  EXPECT_EQ(logs_line(" \n\t", ""), "container logs: <empty>");
}

TEST(StartupLogs, ShowNoTerminalSequencesAndEscapeWhatElseWouldActOnATerminal) {
  EXPECT_EQ(logs_line("\x1b[32mready?\x1b[0m\nno\r\n", "\x1b[1;31mImportError\x1b[0m: x\x07"),
            "container logs:\nready?\nno\n\nImportError: x\\u{7}");
  EXPECT_EQ(logs_line("\x1b[0m", "\x1b]0;t\x07 \n"), "container logs: <empty>");

  // The sequences are gone before the cut, so what is counted and kept is
  // the text a reader sees.
  std::string coloured = "\x1b[31m" + std::string(kLogTailBytes, 'r') + "\x1b[0m";
  EXPECT_EQ(logs_line(coloured, ""), "container logs:\n" + std::string(kLogTailBytes, 'r'));
  // The last 65536 bytes are 65535 'b' and the tab. Escaping comes after the cut, so the tab's
  // two-character form does not push out a 'b'.
  std::string long_tail = std::string(10, 'a') + std::string(kLogTailBytes - 1, 'b') + "\t";
  EXPECT_EQ(logs_line(long_tail, ""),
            "container logs:\n[truncated to last 65536 bytes]\n" + std::string(kLogTailBytes - 1, 'b') + "\\t");
}

TEST(StartupReport, CarriesTheCauseStateLogsAndHint) {
  FakeDocker docker;
  docker.answer("inspect", "exited\n1\n\n");
  docker.answer("logs", "Traceback\n", "ImportError: x\n");
  auto report = startup_failure_report("abc", "korvex-sandbox-x", "sandbox container exited before ready (s)",
                                       std::string("try this"));
  EXPECT_EQ(report.outermost(),
            "sandbox container did not become ready: sandbox container exited before ready (s)\n"
            "container id: abc\ncontainer name: korvex-sandbox-x\n"
            "container state: status=exited, exit_code=1\n"
            "container logs:\nTraceback\n\nImportError: x\n\nhint: try this");
  // Cause, state, logs and hint form a single message, not a chain of nested errors.
  EXPECT_EQ(report.chain().size(), 1u);

  // Even when both docker calls fail there is still a report: the state line says the container
  // was not found, the logs read as empty, and without a hint its line is left out.
  docker.answer("inspect", "", "Error: No such object: abc", 1);
  docker.answer("logs", "", "", 1);
  auto gone = startup_failure_report("abc", "n", "cause", std::nullopt);
  EXPECT_EQ(gone.outermost(),
            "sandbox container did not become ready: cause\ncontainer id: abc\ncontainer name: n\n"
            "container state: unavailable (container not found)\ncontainer logs: <empty>");
}

}  // namespace
