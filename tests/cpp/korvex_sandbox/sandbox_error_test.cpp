/*
 * Checks how a failed step becomes a SandboxError with a kind and a message. The stage
 * constructors take a StepError and keep just its outermost message, while from_docker_op keeps
 * the whole chain of causes and uses the stage it is given as the kind. One cause overrides that
 * stage: when the program was not found, the kind becomes DockerCommand. The last test gets this
 * cause from a real attempt to start a missing program.
 */
#include "korvex_sandbox/sandbox_error.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/internal/process.hpp"

namespace {

using namespace korvex_sandbox;

// Builds a message with a system error as its cause. The codes are errno values, which on Linux
// are 13 for permission_denied and 2 for no_such_file_or_directory, the numbers in the expected
// texts.
StepError with_os_cause(std::errc code) {
  return StepError::with_cause("failed to invoke docker build", StepError::os(std::make_error_code(code)));
}

TEST(SandboxError, EachKindShowsItsPrefixBeforeTheMessage) {
  struct Case {
    SandboxErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {SandboxErrorKind::InvalidSource, "invalid sandbox source: m"},
      {SandboxErrorKind::InvalidOption, "invalid sandbox option: m"},
      {SandboxErrorKind::HuggingfacePolicy, "hugging face source policy violation: m"},
      {SandboxErrorKind::SourceResolution, "failed to resolve hugging face source: m"},
      {SandboxErrorKind::Wheel, "korvex wheel resolution failed: m"},
      {SandboxErrorKind::ImageBuild, "sandbox image build failed: m"},
      {SandboxErrorKind::ContainerStart, "sandbox container failed to start: m"},
      {SandboxErrorKind::DockerCommand, "docker command failed: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(SandboxError{c.kind, "m"}), c.text);
}

TEST(SandboxError, StageConstructorsKeepOnlyTheOutermostMessage) {
  // The error carries a cause on purpose: the expected texts end at the path, which shows that the
  // cause was dropped.
  StepError e = StepError::with_cause("failed to resolve Korvex wheel path /nope.whl",
                                      StepError::os(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(to_string(SandboxError::wheel(e)), "korvex wheel resolution failed: failed to resolve Korvex wheel path /nope.whl");
  EXPECT_EQ(SandboxError::source_resolution(e).kind, SandboxErrorKind::SourceResolution);
  EXPECT_EQ(SandboxError::invalid_source(e).message, e.outermost());
  EXPECT_EQ(SandboxError::invalid_option(e).message, e.outermost());
  EXPECT_EQ(SandboxError::huggingface_policy(e).message, e.outermost());
}

TEST(SandboxError, DockerStepShowsTheFullTextUnderItsStage) {
  // Message and cause are joined with ": ", and a cause other than "not found" leaves the given
  // stage as it is.
  auto e = SandboxError::from_docker_op(with_os_cause(std::errc::permission_denied), SandboxErrorKind::ImageBuild);
  EXPECT_EQ(to_string(e), "sandbox image build failed: failed to invoke docker build: Permission denied (os error 13)");
  // An error without a cause also keeps its stage, and the line break in its message passes
  // through unchanged.
  auto plain = SandboxError::from_docker_op(StepError::msg("docker build failed:\nboom"), SandboxErrorKind::ContainerStart);
  EXPECT_EQ(to_string(plain), "sandbox container failed to start: docker build failed:\nboom");
}

TEST(SandboxError, MissingDockerIsADockerCommandErrorWhateverTheStage) {
  // DockerCommand is in the list too, so the added "docker CLI not found" text is checked even
  // where the kind does not change.
  for (auto kind : {SandboxErrorKind::ImageBuild, SandboxErrorKind::ContainerStart, SandboxErrorKind::DockerCommand}) {
    auto e = SandboxError::from_docker_op(with_os_cause(std::errc::no_such_file_or_directory), kind);
    EXPECT_EQ(to_string(e),
              "docker command failed: docker CLI not found: failed to invoke docker build: No such file or directory "
              "(os error 2)");
  }
}

TEST(SandboxError, ProgramNotOnThePathIsReportedAsNotFound) {
  // Here run() fails with an error code and does not return a result with a failed exit status.
  // That code becomes the cause below.
  internal::Command c("korvex-no-such-program-anywhere", {"--version"});
  auto r = internal::run(c);
  ASSERT_FALSE(r);
  auto e = SandboxError::from_docker_op(StepError::with_cause("failed to inspect docker image id", StepError::os(r.error())),
                                        SandboxErrorKind::ContainerStart);
  EXPECT_EQ(e.kind, SandboxErrorKind::DockerCommand);
  // Compared by prefix, because the rest of the text is the system's own wording.
  EXPECT_TRUE(e.message.starts_with("docker CLI not found: failed to inspect docker image id: ")) << e.message;
}

}  // namespace
