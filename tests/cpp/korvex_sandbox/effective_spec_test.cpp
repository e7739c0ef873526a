/*
 * Checks how EffectiveSandboxSpec::resolve turns a parsed source and SandboxOptions into a final
 * spec, from defaults and trimming to the build hash, the image tag and the text of each refusal.
 * The hash tests write out the expected JSON by hand and compare its SHA-256, so key order,
 * escaping and the lack of spaces are all part of the contract. The refusal tests compare whole
 * messages through error_of. Hugging Face sources are resolved either with no git on PATH or
 * against the local HubRepo, so no test depends on the network.
 */
#include "korvex_sandbox/effective_spec.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/hf_test_repo.hpp"
#include "korvex_sandbox/sha256.hpp"
#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
using testkit::ScopedEnv;

class EffectiveSpec : public ::testing::Test {
 protected:
  // The text must parse: value() is called unchecked, so a malformed source fails here and never
  // reaches resolve.
  static EnvironmentSourceRef source(std::string_view text) { return EnvironmentSourceRef::parse(text).value(); }
  // Success comes back as the word "resolved", so a case that unexpectedly passes shows up as a
  // text mismatch instead of a read of an error that isn't there.
  static std::string error_of(std::string_view src, SandboxOptions o) {
    auto r = EffectiveSandboxSpec::resolve(source(src), std::move(o));
    return r ? "resolved" : to_string(r.error());
  }

  // gtest builds a new fixture for each test, so these three variables are cleared before every
  // body runs. A value inherited from the developer's shell could otherwise change the defaults
  // and hashes expected below.
  ScopedEnv base_{"KORVEX_SANDBOX_BASE_IMAGE", std::nullopt};
  ScopedEnv memory_{"KORVEX_SANDBOX_BUILD_MEMORY", std::nullopt};
  ScopedEnv package_{"KORVEX_SANDBOX_KORVEX_PACKAGE", std::nullopt};
};

TEST_F(EffectiveSpec, DefaultsWithoutOptionsOrVariables) {
  auto spec = EffectiveSandboxSpec::resolve(source("CartPole-v1"), SandboxOptions{});
  ASSERT_TRUE(spec) << to_string(spec.error());
  EXPECT_EQ(spec->base_image, "python:3.11-slim");
  // The default is one exact version. The hand-written document in the next test repeats it, so
  // both must change together.
  EXPECT_EQ(spec->korvex_package, (ResolvedKorvexPackage{PipPackage{"korvex==0.1.0rc10"}}));
  EXPECT_EQ(spec->build_memory, std::nullopt);
  EXPECT_EQ(to_string(spec->source), "gym://CartPole-v1");
  EXPECT_EQ(to_string(spec->resolved), "gym://CartPole-v1");
}

TEST_F(EffectiveSpec, BuildHashIsTheSha256OfTheFixedDocument) {
  SandboxOptions o;
  // Blanks around the base image and the package entries are trimmed before hashing: the document
  // below has "python:3.12-slim" and "numpy==2.0" without them.
  o.base_image = "  python:3.12-slim ";
  o.packages = {" numpy==2.0 ", "it's"};
  o.imports = {"ale_py", "caf\xc3\xa9"};
  // num_envs, vectorization_mode and kwargs have no place in the document below. They are set here
  // to show that they reach the spec without entering the hash.
  o.num_envs = 4;
  o.vectorization_mode = VectorizationMode::Async;
  o.kwargs = {{"render_mode", "rgb_array"}};
  auto spec = EffectiveSandboxSpec::resolve(source("gym://Env\"With\\Quote\x01"), std::move(o));
  ASSERT_TRUE(spec) << to_string(spec.error());

  // One changed byte, even a space or two swapped keys, gives another hash and so another image
  // tag for the same inputs.
  const std::string document =
      "{\"schema_version\":1,"
      "\"source\":{\"kind\":\"gym\",\"env_id\":\"Env\\\"With\\\\Quote\\u0001\"},"
      "\"base_image\":\"python:3.12-slim\","
      "\"korvex_package\":{\"kind\":\"pip\",\"spec\":\"korvex==0.1.0rc10\"},"
      "\"packages\":[\"numpy==2.0\",\"it's\"],"
      "\"imports\":[\"ale_py\",\"caf\xc3\xa9\"]}";
  EXPECT_EQ(spec->build_hash, sha256_hex(document));
  EXPECT_EQ(spec->build_hash.size(), 64u);
  // The name part is the source name in lower case with the quote and the backslash turned into
  // dashes and the trailing control byte leaving nothing behind. The part after the colon is the
  // first 12 of the hash's 64 hex digits.
  EXPECT_EQ(spec->image_tag(), "korvex-sandbox-env-with-quote:" + spec->build_hash.substr(0, 12));
  EXPECT_EQ(spec->num_envs, 4u);
  EXPECT_EQ(spec->vectorization_mode, VectorizationMode::Async);
  EXPECT_EQ(spec->kwargs.at("render_mode"), korvex_base::json::Value("rgb_array"));
}

TEST_F(EffectiveSpec, HashOfAHuggingFaceSourceNamesTheCommitAndNullSelectors) {
  const std::string commit(40, 'a');
  // The suite is set and the task is not, so the document must say "task":null. An absent selector
  // is written out, not dropped.
  ResolvedEnvironmentSourceRef src{ResolvedHfSource{"org/repo", commit, "suite", std::nullopt}};
  ResolvedKorvexPackage wheel{WheelPackage{"/w/k.whl", "/opt/korvex/packages/k.whl", std::string(64, '0')}};
  auto hash = build_hash(src, "python:3.11-slim", wheel, {}, {});
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, sha256_hex("{\"schema_version\":1,\"source\":{\"kind\":\"hf\",\"repo\":\"org/repo\","
                              "\"resolved_revision\":\"" + commit + "\",\"suite\":\"suite\",\"task\":null},"
                              "\"base_image\":\"python:3.11-slim\",\"korvex_package\":{\"kind\":\"wheel\","
                              "\"source_path\":\"/w/k.whl\",\"install_path\":\"/opt/korvex/packages/k.whl\","
                              "\"sha256\":\"" + std::string(64, '0') + "\"},\"packages\":[],\"imports\":[]}"));

  // The byte ff can't occur in UTF-8, so this path has no exact JSON form. build_hash returns an
  // error instead of hashing a substitute.
  ResolvedKorvexPackage bad{WheelPackage{"/w/\xff.whl", "/opt/korvex/packages/k.whl", std::string(64, '0')}};
  auto refused = build_hash(src, "python:3.11-slim", bad, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "path contains invalid UTF-8 characters");
}

TEST_F(EffectiveSpec, SameInputsSameHashAndAnImportChangesIt) {
  SandboxOptions o;
  o.imports = {"a"};
  auto one = EffectiveSandboxSpec::resolve(source("CartPole-v1"), o);
  auto two = EffectiveSandboxSpec::resolve(source("CartPole-v1"), o);
  o.imports.push_back("b");
  auto three = EffectiveSandboxSpec::resolve(source("CartPole-v1"), o);
  // Drops "b" again, so the fourth spec differs from the first only in num_envs and build_memory,
  // and an equal hash proves that neither is part of it.
  o.imports.pop_back();
  o.num_envs = 8;  // reaches the container at run time, not the image
  o.build_memory = "20g";
  auto four = EffectiveSandboxSpec::resolve(source("CartPole-v1"), o);
  ASSERT_TRUE(one && two && three && four);
  EXPECT_EQ(one->build_hash, two->build_hash);
  EXPECT_NE(one->build_hash, three->build_hash);
  EXPECT_NE(one->image_tag(), three->image_tag());
  EXPECT_EQ(one->build_hash, four->build_hash);
}

TEST_F(EffectiveSpec, ChecksRunInOrderAndEachFailureHasItsKind) {
  // Builds default options and lets the caller change a few, so each row names just the fields
  // that matter to it.
  auto with = [](auto change) {
    SandboxOptions o;
    change(o);
    return o;
  };
  // Rows with two bad fields fix the order of the checks, since only the earlier one may be
  // reported. Together they show the package to install before packages, imports before num_envs,
  // and the Hugging Face policy before num_envs.
  struct Case {
    const char* source;
    SandboxOptions options;
    const char* error;
  };
  const Case cases[] = {
      {"CartPole-v1", with([](SandboxOptions& o) { o.base_image = "python:3.11\nRUN id"; }),
       "invalid sandbox option: base_image must not contain newlines"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.korvex_package = ""; }),
       "korvex wheel resolution failed: korvex_package must not be empty"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.korvex_package = "korvex\nRUN id"; }),
       "korvex wheel resolution failed: korvex_package must not contain newlines"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.korvex_package = "--index-url=https://evil.example"; }),
       "korvex wheel resolution failed: korvex_package must not start with '-'"},
      {"CartPole-v1",
       with([](SandboxOptions& o) {
         // The wheel is missing and packages has an empty entry. The wheel error wins, so the
         // wheel path is resolved before packages is looked at.
         o.korvex_package = "/nonexistent/korvex.whl";
         o.packages = {""};
       }),
       "korvex wheel resolution failed: failed to resolve Korvex wheel path /nonexistent/korvex.whl"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.packages = {"numpy", " "}; }),
       "invalid sandbox option: packages must not be empty"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.packages = {"numpy\nRUN id"}; }),
       "invalid sandbox option: packages must not contain newlines"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.packages = {"-e."}; }),
       "invalid sandbox option: packages must not start with '-'"},
      {"CartPole-v1",
       with([](SandboxOptions& o) {
         // Both fields are bad, and the expected text is about imports, which are therefore
         // checked before num_envs.
         o.imports = {"a\nb"};
         o.num_envs = 0;
       }),
       "invalid sandbox option: imports must not contain newlines"},
      {"CartPole-v1", with([](SandboxOptions& o) { o.num_envs = 0; }),
       "invalid sandbox option: num_envs must be at least 1"},
      {"hf://org/repo", with([](SandboxOptions& o) { o.num_envs = 0; }),
       "hugging face source policy violation: hf:// sandbox sources execute remote code from env.py and "
       "requirements.txt; pass trust_remote_code=True only for sources you trust"},
      {"hf://org/repo@main",
       with([](SandboxOptions& o) {
         // Trust is given, so the refusal moves on to the revision: "main" is not a 40-digit
         // commit.
         o.trust_remote_code = true;
         o.num_envs = 0;
       }),
       "hugging face source policy violation: hf:// sandbox revision must be a full 40-character git SHA by "
       "default; pass allow_unpinned_hf=True to opt into branch/tag resolution"},
      {"hf://org/repo@0123456789abcdef0123456789abcdef01234567",
       with([](SandboxOptions& o) {
         // With trust and a full commit the policy passes, and only now does num_envs = 0 come to
         // light.
         o.trust_remote_code = true;
         o.num_envs = 0;
       }),
       "invalid sandbox option: num_envs must be at least 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.source, c.options), c.error) << c.error;
}

TEST_F(EffectiveSpec, PinnedHuggingFaceSourceNeedsNoNetwork) {
  ScopedEnv path("PATH", "/nonexistent");  // no git to run
  const std::string commit = "0123456789ABCDEF0123456789ABCDEF01234567";
  SandboxOptions o;
  o.trust_remote_code = true;
  auto spec = EffectiveSandboxSpec::resolve(source("hf://Org/Repo@" + commit + ":suite/task"), o);
  ASSERT_TRUE(spec) << to_string(spec.error());
  // The commit keeps its upper-case digits, while the image name below is put in lower case and
  // takes in the suite and the task but not the commit.
  EXPECT_EQ(to_string(spec->resolved), "hf://Org/Repo@" + commit + ":suite/task");
  EXPECT_TRUE(spec->image_tag().starts_with("korvex-sandbox-org-repo-suite-task:"));
}

TEST_F(EffectiveSpec, UnpinnedHuggingFaceSourceIsPinnedThroughTheRemote) {
  // Must outlive every resolve call below, because its members hold the git configuration that
  // redirects the Hub's address to the temporary folder.
  testkit::HubRepo hub;
  SandboxOptions o;
  o.trust_remote_code = true;
  o.allow_unpinned_hf = true;
  auto spec = EffectiveSandboxSpec::resolve(source("hf://org/envs@annotated"), o);
  ASSERT_TRUE(spec) << to_string(spec.error());
  // source keeps the tag as the user wrote it; resolved carries the commit found behind it.
  EXPECT_EQ(to_string(spec->source), "hf://org/envs@annotated");
  EXPECT_EQ(to_string(spec->resolved), "hf://org/envs@" + hub.first_commit);

  EXPECT_EQ(error_of("hf://org/envs@nothing", o),
            "failed to resolve hugging face source: unable to resolve revision 'nothing' to a tag or branch for "
            "https://huggingface.co/org/envs");
}

TEST_F(EffectiveSpec, MissingGitShowsOnlyTheOutermostMessage) {
  ScopedEnv path("PATH", "/nonexistent");
  SandboxOptions o;
  o.trust_remote_code = true;
  o.allow_unpinned_hf = true;
  // to_string leaves out the cause. The system error behind this message appears only in
  // full_text(), as the revision tests show.
  EXPECT_EQ(error_of("hf://org/repo", o),
            "failed to resolve hugging face source: failed to query https://huggingface.co/org/repo; is git installed?");
}

}  // namespace
