#include "korvex_sandbox/docker/image.hpp"

#include <gtest/gtest.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/docker/fake_docker.hpp"
#include "korvex_sandbox/docker/sample_specs.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_sandbox::testkit::FakeDocker;
using korvex_sandbox::testkit::read_file;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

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
  EXPECT_NE(text.find("WORKDIR /opt/korvex\nCOPY source /opt/korvex/source\nCOPY packages /opt/korvex/packages\n\nRUN"),
            std::string::npos);
  EXPECT_EQ(run_command(spec),
            "python -m pip install --no-cache-dir --upgrade pip"
            " && python -m pip install --no-cache-dir "
            "'/opt/korvex/packages/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl'"
            " && python -m pip install --no-cache-dir gymnasium"
            " && if [ -f /opt/korvex/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
            "/opt/korvex/source/requirements.txt; fi"
            " && python -m pip install --no-cache-dir 'numpy<2' 'it'\"'\"'s'");
}

TEST(Dockerfile, QuotedPackageReachesPipUnchangedThroughBothShells) {
  auto spec = korvex_sandbox::testkit::gym_spec();
  spec.packages = {"it's $(touch /x) `y`"};
  std::string text = dockerfile_text(spec);
  std::string line = text.substr(text.find("RUN sh -lc ") + 11);
  line = line.substr(0, line.find('\n'));
  // The outer shell gives back the command; the inner one the package text.
  korvex_sandbox::internal::Command outer("sh", {"-c", "printf %s " + line});
  auto cmd = korvex_sandbox::internal::run(outer);
  ASSERT_TRUE(cmd && cmd->success);
  EXPECT_EQ(cmd->out, run_command(spec));
  std::string last = cmd->out.substr(cmd->out.rfind("--no-cache-dir ") + 15);
  korvex_sandbox::internal::Command inner("sh", {"-c", "printf %s " + last});
  auto pkg = korvex_sandbox::internal::run(inner);
  ASSERT_TRUE(pkg && pkg->success);
  EXPECT_EQ(pkg->out, "it's $(touch /x) `y`");
}

TEST(BuildMemory, KeywordsSizesAndRefusals) {
  auto total_32g = []() -> std::optional<std::uint64_t> { return 32 * kGiB; };
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> bound;
  };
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
  for (const char* bad : {"0", "-1g", "g", "big", "inf", "nan", "1,5g", ""}) {
    auto r = resolve_build_memory(std::string(bad), total_32g);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().outermost(), std::string("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got ") +
                                         korvex_base::quoted(bad));
  }
}

TEST(BuildMemory, AutomaticBoundLeavesEightGibibytesWithAFloorOfFour) {
  EXPECT_EQ(automatic_build_memory(32 * kGiB), 25769803776u);
  EXPECT_EQ(automatic_build_memory(10 * kGiB), 4294967296u);
  EXPECT_EQ(automatic_build_memory(std::nullopt), 4294967296u);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\nMemTotal:       33554432 kB\n"), 32 * kGiB);
  EXPECT_EQ(meminfo_total_bytes("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), std::nullopt);
}

TEST(BuildMemory, BuilderNameKeepsDigitsAndLowersLetters) {
  EXPECT_EQ(builder_name("25769803776"), "korvex-build-25769803776");
  EXPECT_EQ(builder_name("1.5G"), "korvex-build-1-5g");
  EXPECT_EQ(builder_name("2\xc3\xa9g"), "korvex-build-2-g");
}

TEST(EnsureImage, ExistingTagIsReturnedWithoutABuild) {
  FakeDocker docker;
  docker.answer("image-inspect", "sha256:abc\n");
  auto spec = korvex_sandbox::testkit::gym_spec();
  EXPECT_EQ(*ensure_image(spec), "sha256:abc");
  EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{
                                {"image", "inspect", "--format", "{{.Id}}", "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa"}}));
}

TEST(EnsureImage, MissingTagIsBuiltFromTheGeneratedDockerfileAndTheContextIsRemoved) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  docker.answer_after_build("image-inspect", "sha256:built\n");
  auto spec = korvex_sandbox::testkit::gym_spec();
  EXPECT_EQ(*ensure_image(spec), "sha256:built");
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"build", "-t", "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa", "."}));
  EXPECT_EQ(read_file(docker.seen("Dockerfile.seen")), dockerfile_text(spec));
  std::string context = read_file(docker.seen("context.seen"));
  context.pop_back();
  EXPECT_FALSE(std::filesystem::exists(context));
}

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
  docker.answer("build", "", "stop here", 1);
  (void)ensure_image(spec);
  EXPECT_NE(read_file(docker.seen("Dockerfile.seen")).find("COPY packages /opt/korvex/packages\n"), std::string::npos);
  EXPECT_EQ(read_file(docker.seen("files.seen")),
            "./Dockerfile\n./packages/korvex-0.1.0-cp311-abi3-manylinux_2_28_x86_64.whl\n");

  spec.korvex_package = korvex_sandbox::ResolvedKorvexPackage{korvex_sandbox::WheelPackage{
      (dist.path() / "missing.whl").string(), "/opt/korvex/packages/missing.whl", std::string(64, 'b')}};
  auto r = ensure_image(spec);
  EXPECT_EQ(r.error().outermost(), "failed to copy Korvex wheel " + (dist.path() / "missing.whl").string());
}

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
  EXPECT_EQ(calls[2], (std::vector<std::string>{"buildx", "create", "--name", "korvex-build-1-5g", "--driver",
                                                "docker-container", "--driver-opt", "memory=1.5G", "--driver-opt",
                                                "memory-swap=1.5G"}));

  // Made meanwhile: the second look finds it and the build goes on.
  docker.answer("buildx-inspect.korvex-build-1-5g", "", "", 0);
  docker.answer("buildx-build", "ok");
  (void)ensure_image(spec);
  auto more = docker.calls();
  EXPECT_EQ(more.back(), (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}",
                                                   "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa"}));
  EXPECT_EQ(more[more.size() - 2], (std::vector<std::string>{"buildx", "build", "--builder", "korvex-build-1-5g",
                                                             "--load", "-t", "korvex-sandbox-cartpole-v1:aaaaaaaaaaaa",
                                                             "."}));
}

TEST(EnsureImage, BaseImageWithALineBreakIsRefusedBeforeAnyBuild) {
  FakeDocker docker;
  docker.answer("image-inspect", "", "Error: No such image", 1);
  auto spec = korvex_sandbox::testkit::gym_spec();
  spec.base_image = "python\nRUN evil";
  EXPECT_EQ(ensure_image(spec).error().outermost(), "base_image must not contain newlines");
  EXPECT_EQ(docker.subcommands(), (std::vector<std::string>{"image"}));
}

}  // namespace
