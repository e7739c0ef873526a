/*
 * Checks how a sandbox image is described, named and built. The first tests compare generated
 * Dockerfile and pip text, one of them by passing it back through a real shell; the memory tests
 * cover size parsing, the automatic bound and the builder name. The rest drive ensure_image
 * against a fake docker on the search path: a test writes answers first, makes the call, then
 * reads the recorded calls. That object must be alive during the call, because it owns both the
 * script's folder and the changed PATH. A subcommand with no answer file succeeds with empty
 * output, so failures have to be written out.
 */
#include "korvex_sandbox/docker/image.hpp"

#include <gtest/gtest.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/docker/fake_docker.hpp"
#include "korvex_sandbox/docker/sample_specs.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_sandbox::testkit::FakeDocker;
using korvex_sandbox::testkit::read_file;

// Unsigned 64-bit from the first factor, so 32 * kGiB is 34359738368 rather than an overflowing
// int.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The whole text is compared, so a moved line or a lost blank line fails here. The command is
// quoted twice: the requirement gets single quotes for the inner shell, then each of those becomes
// '"'"' when the whole command is quoted for the outer one. The plain word gymnasium needs no
// quotes and stays bare.
TEST(Dockerfile, GymSourceWithARequirementHasThreePipSteps) {
  auto spec = korvex_sandbox::testkit::gym_spec();
  EXPECT_EQ(dockerfile_text(spec),
            "# syntax=docker/dockerfile:1.7\n"
            "\n"
            "FROM python:3.11-slim\n"
            "\n"
            "ENV KORVEX_PORT=50051\n"
            "ENV PYTHONUNBUFFERED=1\n"
            "\n"
            "WORKDIR /opt/korvex\n"
            "\n"
            "RUN sh -lc 'python -m pip install --no-cache-dir --upgrade pip && python -m pip install "
            "--no-cache-dir '\"'\"'korvex==0.1.0rc10'\"'\"' && python -m pip install --no-cache-dir gymnasium'\n"
            "\n"
            "EXPOSE 50051\n"
            "ENTRYPOINT [\"python\", \"-m\", \"korvex._bootstrap.sandbox_env\"]\n");
}

TEST(Dockerfile, HuggingFaceSourceWithAWheelCopiesBothAndInstallsRequirementsFourth) {
  auto spec = korvex_sandbox::testkit::hf_spec();
  spec.packages = {"numpy<2", "it's"};
  std::string text = dockerfile_text(spec);
  // One contiguous match pins both the order of the two COPY lines and their place before RUN,
  // which installs from the folders they create.
  EXPECT_NE(text.find("WORKDIR /opt/korvex\nCOPY source /opt/korvex/source\nCOPY packages /opt/korvex/packages\n\nRUN"),
            std::string::npos);
  // The -f test lets a source without requirements.txt pass instead of failing the chain of &&
  // steps. Extra packages come last; numpy<2 must be quoted because a shell would otherwise read <
  // as a redirection.
  EXPECT_EQ(run_command(spec),
            "python -m pip install --no-cache-dir --upgrade pip"
            " && python -m pip install --no-cache-dir "
            "'/opt/korvex/packages/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl'"
            " && python -m pip install --no-cache-dir gymnasium"
            " && if [ -f /opt/korvex/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
            "/opt/korvex/source/requirements.txt; fi"
            " && python -m pip install --no-cache-dir 'numpy<2' 'it'\"'\"'s'");
}

// Undoes the two layers of quoting with a real sh instead of comparing escaped text. The package
// holds a quote, a command substitution and backticks, so a layer that left them open to expansion
// would change the printed result.
TEST(Dockerfile, QuotedPackageReachesPipUnchangedThroughBothShells) {
  auto spec = korvex_sandbox::testkit::gym_spec();
  spec.packages = {"it's $(touch /x) `y`"};
  std::string text = dockerfile_text(spec);
  // "RUN sh -lc " is 11 characters long; what remains starts at the quoted command.
  std::string line = text.substr(text.find("RUN sh -lc ") + 11);
  // The command ends at the first line break, before the EXPOSE part of the Dockerfile.
  line = line.substr(0, line.find('\n'));
  // The outer shell gives back the command; the inner one the package text.
  korvex_sandbox::internal::Command outer("sh", {"-c", "printf %s " + line});
  // The outer sh strips one layer of quotes, and printf %s prints the argument without a newline,
  // so the output can be compared with run_command exactly.
  auto cmd = korvex_sandbox::internal::run(outer);
  ASSERT_TRUE(cmd && cmd->success);
  EXPECT_EQ(cmd->out, run_command(spec));
  // The flag occurs in each pip step, so the search runs from the end to reach the extra packages.
  // "--no-cache-dir " is 15 characters long, which leaves just the quoted package.
  std::string last = cmd->out.substr(cmd->out.rfind("--no-cache-dir ") + 15);
  korvex_sandbox::internal::Command inner("sh", {"-c", "printf %s " + last});
  auto pkg = korvex_sandbox::internal::run(inner);
  ASSERT_TRUE(pkg && pkg->success);
  EXPECT_EQ(pkg->out, "it's $(touch /x) `y`");
}

// The total memory is passed in as a function, so the result for auto does not depend on the
// machine running the test.
TEST(BuildMemory, KeywordsSizesAndRefusals) {
  auto total_32g = []() -> std::optional<std::uint64_t> { return 32 * kGiB; };
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> bound;
  };
  // Keywords match in either case and surrounding blanks are dropped, yet a size keeps its own
  // spelling: " 20G " gives "20G", not "20g". AUTO with 32 GiB gives 32 - 8 = 24 GiB, which is
  // 25769803776 bytes. An empty result without an error means that the build is unbounded.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {" none ", std::nullopt}, {"Off", std::nullopt}, {"UNBOUNDED", std::nullopt},
      {"AUTO", "25769803776"},      {"20g", "20g"},           {" 20G ", "20G"},      {"20gb", "20gb"},
      {"512m", "512m"},             {"1.5g", "1.5g"},         {"100", "100"},
  };
  for (const Case& c : cases) {
    auto r = resolve_build_memory(c.text, total_32g);
    ASSERT_TRUE(r) << c.text.value_or("<none>");
    EXPECT_EQ(*r, c.bound) << c.text.value_or("<none>");
  }
  // A general floating-point parser would take inf, nan and -1, so these check that a size must be
  // a finite positive number. Zero and a unit without a number are refused too, and the error
  // quotes the input.
  for (const char* bad : {"0", "-1g", "g", "big", "inf", "nan", "1,5g", ""}) {
    auto r = resolve_build_memory(std::string(bad), total_32g);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().outermost(), std::string("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got ") +
                                         korvex_base::quoted(bad));
  }
}

// With 32 GiB the bound is 32 - 8 = 24 GiB. With 10 GiB the subtraction would leave 2, so the
// floor of 4 GiB (4294967296 bytes) applies, as it does when the total is unknown.
TEST(BuildMemory, AutomaticBoundLeavesEightGibibytesWithAFloorOfFour) {
  EXPECT_EQ(automatic_build_memory(32 * kGiB), 25769803776u);
  EXPECT_EQ(automatic_build_memory(10 * kGiB), 4294967296u);
  EXPECT_EQ(automatic_build_memory(std::nullopt), 4294967296u);
  // The value is in kB, so 33554432 * 1024 gives 32 GiB. The match must be on the MemTotal line,
  // here the second one, and a value that is no number yields nothing rather than zero.
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\nMemTotal:       33554432 kB\n"), 32 * kGiB);
  EXPECT_EQ(meminfo_total_bytes("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), std::nullopt);
}

// The dot in 1.5G becomes a hyphen. The two UTF-8 bytes between 2 and g form one character and
// give one hyphen, not two.
TEST(BuildMemory, BuilderNameKeepsDigitsAndLowersLetters) {
  EXPECT_EQ(builder_name("25769803776"), "korvex-build-25769803776");
  EXPECT_EQ(builder_name("1.5G"), "korvex-build-1-5g");
  EXPECT_EQ(builder_name("2\xc3\xa9g"), "korvex-build-2-g");
}

// The single recorded call shows that a found tag ends the work. The tag carries 12 of the 64
// characters of the sample's build_hash, and the id comes back without docker's trailing newline.
TEST(EnsureImage, ExistingTagIsReturnedWithoutABuild) {
  FakeDocker docker;
  docker.answer("image-inspect", "sha256:abc\n");
  auto spec = korvex_sandbox::testkit::gym_spec();
  EXPECT_EQ(*ensure_image(spec), "sha256:abc");
  EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{
                                {"image", "inspect", "--format", "{{.Id}}", "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa"}}));
}

// The lookup has to fail before the build and succeed after it. The fake does this by copying the
// after-build answers over the current ones when it sees a build call with a Dockerfile in its
// working directory.
TEST(EnsureImage, MissingTagIsBuiltFromTheGeneratedDockerfileAndTheContextIsRemoved) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  docker.answer_after_build("image-inspect", "sha256:built\n");
  auto spec = korvex_sandbox::testkit::gym_spec();
  EXPECT_EQ(*ensure_image(spec), "sha256:built");
  auto calls = docker.calls();
  // The three calls are the failed lookup, the build and the lookup that fetches the new id.
  ASSERT_EQ(calls.size(), 3u);
  // The context is ".", so docker must be started inside the generated folder; the fake also
  // relies on this to find the Dockerfile.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"build", "--rm", "--force-rm", "-t",
                                                "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa", "."}));
  EXPECT_EQ(read_file(docker.seen("Dockerfile.seen")), dockerfile_text(spec));
  std::string context = read_file(docker.seen("context.seen"));
  // pwd ends its output with a newline. Left in place, it would name a path that never existed,
  // and the check below would pass even if the folder were still there.
  context.pop_back();
  EXPECT_FALSE(std::filesystem::exists(context));
}

// The build has no answer and so succeeds, while the lookup keeps failing because no after-build
// answer replaces it.
TEST(EnsureImage, ImageMissingAfterASuccessfulBuildIsAnError) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  EXPECT_EQ(ensure_image(korvex_sandbox::testkit::gym_spec()).error().outermost(),
            "docker build completed but image id was not found");
}

TEST(EnsureImage, WheelIsCopiedIntoThePackagesFolderOfTheContext) {
  FakeDocker docker;
  korvex_sandbox::testkit::TempDir dist;
  auto spec = korvex_sandbox::testkit::gym_spec();
  auto wheel = dist.path() / "korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl";
  korvex_sandbox::testkit::write_file(wheel, "wheel bytes");
  spec.korvex_package = korvex_sandbox::ResolvedKorvexPackage{korvex_sandbox::WheelPackage{
      wheel.string(), "/opt/korvex/packages/" + wheel.filename().string(), std::string(64, 'b')}};
  docker.answer("image-inspect", "", "Error: No such image", 1);
  // The build fails on purpose: the fake saves the Dockerfile and the file list before it answers,
  // and those are what this test reads.
  docker.answer("build", "", "stop here", 1);
  (void)ensure_image(spec);
  EXPECT_NE(read_file(docker.seen("Dockerfile.seen")).find("COPY packages /opt/korvex/packages\n"), std::string::npos);
  // The list is sorted and complete, so it also shows that nothing else from the host got into the
  // context.
  EXPECT_EQ(read_file(docker.seen("files.seen")),
            "./Dockerfile\n./packages/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl\n");

  // The host path does not exist, so copying fails while the context is being prepared. The error
  // names that host path, not the path inside the image.
  spec.korvex_package = korvex_sandbox::ResolvedKorvexPackage{korvex_sandbox::WheelPackage{
      (dist.path() / "missing.whl").string(), "/opt/korvex/packages/missing.whl", std::string(64, 'b')}};
  auto r = ensure_image(spec);
  EXPECT_EQ(r.error().outermost(), "failed to copy Korvex wheel " + (dist.path() / "missing.whl").string());
}

// Only stderr has text, so the summary has no stdout section, and the trailing newline is trimmed.
TEST(EnsureImage, FailedBuildIsSummarisedAndTheContextIsRemoved) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  docker.answer("build", "", "pip failed\n", 1);
  auto r = ensure_image(korvex_sandbox::testkit::gym_spec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "docker build failed:\nstderr:\npip failed");
  std::string context = read_file(docker.seen("context.seen"));
  context.pop_back();
  EXPECT_FALSE(std::filesystem::exists(context));
}

// What the legacy builder prints for the sandbox's Dockerfile when the pip
// step fails (the daemon colours the step's stderr red).
const std::string kLegacyFailure =
    "Sending build context to Docker daemon  3.584kB\r\r\n"
    "Step 1/7 : FROM korvex-sandbox-base/debian12-python3.11:7f37ba81d478\n"
    " ---> 4120ddbe1301\n"
    "Step 2/7 : ENV KORVEX_PORT=50051\n"
    " ---> Using cache\n"
    " ---> 986675067b69\n"
    "Step 3/7 : ENV PYTHONUNBUFFERED=1\n"
    " ---> Running in 8aa61129af6a\n"
    "Removing intermediate container 8aa61129af6a\n"
    " ---> 5587c033cd8e\n"
    "Step 4/7 : WORKDIR /opt/korvex\n"
    " ---> Running in 64ce3d1e9bd3\n"
    "Removing intermediate container 64ce3d1e9bd3\n"
    " ---> e21003908694\n"
    "Step 5/7 : RUN sh -lc 'python -m pip install --no-cache-dir x==9.9.9'\n"
    " ---> Running in 0e7aeb7fccb7\n"
    "\x1b[91mERROR: No matching distribution found for x==9.9.9\n"
    "\x1b[0mRemoving intermediate container 0e7aeb7fccb7\n";

TEST(EnsureImage, LastNewStepImageIsTheBuildsOwnNotTheBaseOrTheCaches) {
  struct Case {
    std::string output;
    std::optional<std::string> image;
  };
  // In the first case 4120ddbe1301 belongs to FROM and 986675067b69 follows a cache line, so both
  // are passed over. 5587c033cd8e is new, but e21003908694 from step 4 comes later; step 5 failed
  // and left no id. The last case offers an upper-case id, one of 11 digits and one with a leading
  // hyphen, and none of them counts.
  const Case cases[] = {
      {kLegacyFailure, "e21003908694"},
      {"", std::nullopt},
      // Only the FROM step ran, or every step came from the cache.
      {"Step 1/7 : FROM base\n ---> 4120ddbe1301\nStep 2/7 : RUN false\n ---> Running in 0e7aeb7fccb7\n", std::nullopt},
      {"Step 1/3 : from base\n ---> 4120ddbe1301\nStep 2/3 : ENV A=1\n ---> Using cache\n ---> 986675067b69\n",
       std::nullopt},
      // A step after the first new one, its id in full.
      {"Step 1/3 : FROM b\n ---> 4120ddbe1301\nStep 2/3 : ENV A=1\n ---> " + std::string(64, 'a') + "\n",
       std::string(64, 'a')},
      // BuildKit's output has no such lines; nor is a line that is no id taken.
      {"#6 [3/3] RUN pip install x\n#6 ERROR: executor failed running\n", std::nullopt},
      {"Step 2/3 : ENV A=1\n ---> E21003908694\n ---> e2100390869\n ---> -e21003908694\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_new_step_image(c.output), c.image) << c.output;
}

// The answer for e21003908694 is chosen by the last argument, so the first lookup, which ends in
// the tag, still gets the general failure.
TEST(EnsureImage, FailedLegacyBuildRemovesTheUntaggedImagesOfItsSteps) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  docker.answer("image-inspect.e21003908694", "0\n");
  docker.answer("build", kLegacyFailure, "The command '/bin/sh -c sh -lc ...' returned a non-zero code: 1\n", 1);
  auto r = ensure_image(korvex_sandbox::testkit::gym_spec());
  ASSERT_FALSE(r);
  // The daemon's colour codes must be gone from the message. The next check needs ERROR and
  // Removing to start their lines directly, where the raw output has an escape sequence before
  // each.
  EXPECT_EQ(r.error().outermost().find('\x1b'), std::string::npos) << r.error().outermost();
  EXPECT_NE(r.error().outermost().find("\nERROR: No matching distribution found for x==9.9.9\nRemoving intermediate"),
            std::string::npos)
      << r.error().outermost();
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1][0], "build");
  // An image is removed only after its tag count is read as 0. One rm is enough for the chain,
  // since docker also deletes untagged parents by default.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"image", "inspect", "--format", "{{len .RepoTags}}", "e21003908694"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"image", "rm", "e21003908694"}));
}

TEST(EnsureImage, FailedBuildLeavesATaggedImageAndOneItCannotInspectAlone) {
  // The first round reports one tag, the second a failed inspection. Each round makes its own
  // fake, so the call log starts empty.
  for (const auto& [out, rc] : {std::pair<std::string, int>{"1\n", 0}, {"", 1}}) {
    FakeDocker docker;
    docker.answer("image-inspect", "", "Error: No such image", 1);
    docker.answer("image-inspect.e21003908694", out, "", rc);
    docker.answer("build", kLegacyFailure, "", 1);
    ASSERT_FALSE(ensure_image(korvex_sandbox::testkit::gym_spec()));
    // The third call is the tag inspection. An image rm would show up as a fourth entry, "image".
    EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"image", "build", "image"})) << out;
  }
}

// Creating the builder may fail because another process made it first, so the failure counts only
// if a further inspection does not find it either. Here it does not, and the error from create is
// reported.
TEST(EnsureImage, BoundedBuildUsesABuilderThatAnotherProcessMayHaveMade) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  docker.answer("buildx-inspect", "", "no builder", 1);
  docker.answer("buildx-create", "", "exists", 1);
  auto spec = korvex_sandbox::testkit::gym_spec();
  spec.build_memory = "1.5G";
  auto r = ensure_image(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to create bounded docker buildx builder:\nstderr:\nexists");
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The builder name is lowered and hyphenated, but the driver options keep the size as written.
  // Setting memory-swap equal to memory leaves the builder no swap beyond its limit.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"buildx", "create", "--name", "korvex-build-1-5g", "--driver",
                                                "docker-container", "--driver-opt", "memory=1.5G", "--driver-opt",
                                                "memory-swap=1.5G"}));

  // Made meanwhile: the second look finds it and the build goes on.
  docker.answer("buildx-inspect.korvex-build-1-5g", "", "", 0);
  docker.answer("buildx-build", "ok");
  (void)ensure_image(spec);
  // The log still holds the calls of the first attempt, so the new ones are read from its end.
  auto more = docker.calls();
  EXPECT_EQ(more.back(), (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}",
                                                   "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa"}));
  // --load brings the result out of the builder's container into the local image store; without it
  // the inspection that follows could not find the tag.
  EXPECT_EQ(more[more.size() - 2], (std::vector<std::string>{"buildx", "build", "--builder", "korvex-build-1-5g",
                                                             "--load", "-t", "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa",
                                                             "."}));
}

// A line break in the name would end the FROM line and turn the rest into an instruction of its
// own. The tag lookup still runs first, so it is the single call recorded.
TEST(EnsureImage, BaseImageWithALineBreakIsRefusedBeforeAnyBuild) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  auto spec = korvex_sandbox::testkit::gym_spec();
  spec.base_image = "python\nRUN evil";
  EXPECT_EQ(ensure_image(spec).error().outermost(), "base_image must not contain newlines");
  EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"image"}));
}

}  // namespace
