#include "korvex_sandbox/docker/command.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_sandbox::internal::Finished;

TEST(DockerCommand, OutputSummaryShowsTheStreamsThatAreNotBlank) {
  struct Case {
    std::string out, err;
    std::optional<int> code, signal;
    std::string summary;
  };
  const Case cases[] = {
      {" id\n", "warn\n", 1, {}, "stdout:\nid\nstderr:\nwarn"},
      {"only out", "  ", 2, {}, "stdout:\nonly out"},
      {"\n", "boom", 2, {}, "stderr:\nboom"},
      {"", " \n", 125, {}, "exit status: 125"},
      {"", "", {}, 9, "exit status: signal 9"},
  };
  for (const Case& c : cases) {
    Finished f;
    f.out = c.out;
    f.err = c.err;
    f.exit_code = c.code;
    f.signal = c.signal;
    EXPECT_EQ(command_output(f), c.summary);
  }
}

TEST(DockerCommand, MissingProgramFailsWithTheCallersTextAndTheSystemError) {
  korvex_sandbox::testkit::TempDir empty;
  korvex_sandbox::testkit::ScopedEnv path("PATH", empty.path().string());
  auto r = run_docker({{"ps"}, "failed to list korvex sandbox containers"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to list korvex sandbox containers");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_TRUE(*r.error().chain()[1].io == std::errc::no_such_file_or_directory);
}

TEST(DockerCommand, RecognisesDockersMissingContainerTexts) {
  EXPECT_TRUE(says_no_such_container("Error response from daemon: No such container: abc"));
  EXPECT_TRUE(says_no_such_container("Error: No such object: abc"));
  EXPECT_FALSE(says_no_such_container("permission denied"));
}

}  // namespace
