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
      // A legacy build's output: the daemon colours the failed step's stderr
      // red and ends the context upload with carriage returns. The colours
      // and the line-ending returns go, the lines stay; a stream that is
      // only a colour reset is blank.
      {"Sending build context to Docker daemon  3.584kB\r\r\nStep 5/7 : RUN sh -lc 'pip install x'\n"
       " ---> Running in e5b2ff06f76a\n\x1b[91mERROR: No matching distribution found for x==9.9.9\n\x1b[0m",
       "\nThe command '/bin/sh -c pip' returned a non-zero code: 1\n", 1, {},
       "stdout:\nSending build context to Docker daemon  3.584kB\nStep 5/7 : RUN sh -lc 'pip install x'\n"
       " ---> Running in e5b2ff06f76a\nERROR: No matching distribution found for x==9.9.9\n"
       "stderr:\nThe command '/bin/sh -c pip' returned a non-zero code: 1"},
      {"\x1b[0m\n", "\x1b]0;title\x07", 1, {}, "exit status: 1"},
      // What would still act on a terminal is escaped.
      {"a\x1b(B\tb", "", 1, {}, "stdout:\na\\u{1b}(B\\tb"},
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
