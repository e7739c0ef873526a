/*
 * Checks how a source text becomes a gym or a Hugging Face reference, and how references are
 * shown. Parsing trims the text, tells the forms apart by their scheme and, for hf, splits off the
 * revision and the suite and task before checking each piece. The resolved forms, which hold a
 * commit in place of a revision, are checked through their slug, display text and JSON. The last
 * test calls the validators for single pieces directly.
 */
#include "korvex_sandbox/source_ref.hpp"

#include <gtest/gtest.h>

#include "korvex_base/json/writer.hpp"

namespace {

using namespace korvex_sandbox;

// Success and failure both end as text, so one table can hold valid and invalid inputs. Errors
// carry the kind's prefix, "invalid sandbox source: ".
std::string parsed(std::string_view text) {
  auto r = EnvironmentSourceRef::parse(text);
  return r ? to_string(*r) : to_string(r.error());
}

TEST(SourceRef, ParsesAndShowsEachForm) {
  struct Case {
    const char* input;
    const char* shown;  // display text, or the error text
  };
  const Case cases[] = {
      {"CartPole-v1", "gym://CartPole-v1"},
      {"gym:// CartPole-v1 ", "gym://CartPole-v1"},
      {"  ALE/Pong-v5\n", "gym://ALE/Pong-v5"},
      {"ale:Pong", "gym://ale:Pong"},
      {"hf://org/repo", "hf://org/repo"},
      {"hf://Org/My_Repo@v1:Suite/Task.2", "hf://Org/My_Repo@v1:Suite/Task.2"},
      {"hf://org/repo@ main :suite", "hf://org/repo@main:suite"},
      {"hf://org/repo:suite", "hf://org/repo:suite"},
      {"   ", "invalid sandbox source: sandbox source must not be empty"},
      {"gym://", "invalid sandbox source: gym source must include an environment id"},
      {"gym://   ", "invalid sandbox source: gym source must include an environment id"},
      {"hf://", "invalid sandbox source: hugging face source must include org/repo"},
      {"HF://org/repo", "invalid sandbox source: unsupported sandbox source 'HF://org/repo'"},
      {" s3://bucket ", "invalid sandbox source: unsupported sandbox source 's3://bucket'"},
      {"s3://b\x1b]0;t\x07\u202e", R"(invalid sandbox source: unsupported sandbox source 's3://b\u{1b}]0;t\u{7}\u{202e}')"},
      {"hf://org/repo:",
       "invalid sandbox source: hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/repo:/task", "invalid sandbox source: hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:suite/", "invalid sandbox source: hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:a/b/c", "invalid sandbox source: hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:-s", "invalid sandbox source: suite must not start with '-'"},
      {"hf://org/repo:s/-t", "invalid sandbox source: task must not start with '-'"},
      {"hf://org/repo@", "invalid sandbox source: hugging face revision must look like @revision"},
      {"hf://@main", "invalid sandbox source: hugging face revision must look like @revision"},
      {"hf://org/repo@-x", "invalid sandbox source: revision must not start with '-'"},
      {"hf://org", "invalid sandbox source: hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://org/repo/extra",
       "invalid sandbox source: hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf:///repo", "invalid sandbox source: hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://org/", "invalid sandbox source: hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://-org/repo", "invalid sandbox source: owner must not start with '-'"},
      {"hf://.org/repo", "invalid sandbox source: hugging face owner must not start or end with '-' or '.'"},
      {"hf://org-/repo", "invalid sandbox source: hugging face owner must not start or end with '-' or '.'"},
      {"hf://org/re..po", "invalid sandbox source: hugging face repo must not contain '--' or '..'"},
      {"hf://org/re--po", "invalid sandbox source: hugging face repo must not contain '--' or '..'"},
      {"hf://org/re+po",
       "invalid sandbox source: hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/re po", "invalid sandbox source: repo must not contain whitespace"},
      // Blanks around the repository name would otherwise become part of its address.
      {"hf://org/repo @main",
       "invalid sandbox source: hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/r\xc3\xa9po",
       "invalid sandbox source: hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"gym://a\xff", "invalid sandbox source: sandbox source must be valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.input), c.shown) << c.input;
}

TEST(SourceRef, HuggingFaceFieldsHoldTheTrimmedPieces) {
  auto r = EnvironmentSourceRef::parse("hf://org/repo@ main :suite");
  ASSERT_TRUE(r);
  // std::get throws if the text was parsed as another form, which fails the test.
  const auto& hf = std::get<HfSource>(r->value);
  EXPECT_EQ(hf.repo, "org/repo");
  EXPECT_EQ(hf.revision, "main");
  EXPECT_EQ(hf.suite, "suite");
  // A task that was not given stays absent and does not become an empty text.
  EXPECT_EQ(hf.task, std::nullopt);
}

TEST(SourceRef, SlugIsLowerCaseWithSingleDashes) {
  struct Case {
    ResolvedEnvironmentSourceRef source;
    const char* slug;
  };
  // Runs of anything but ASCII letters and digits shrink to one dash, and dashes at the ends are
  // dropped: the two accented letters and the dash before "x" give "caf-x". If nothing is left, as
  // with "__", the slug is "env". The revision "abc" does not appear, so two commits of one
  // repository share a slug.
  const Case cases[] = {
      {{GymSource{"CartPole-v1"}}, "cartpole-v1"},
      {{GymSource{"__"}}, "env"},
      {{GymSource{"ALE/Pong-v5"}}, "ale-pong-v5"},
      {{GymSource{"--a__b..c--"}}, "a-b-c"},
      {{GymSource{"caf\xc3\xa9\xc3\xa9-x"}}, "caf-x"},
      {{ResolvedHfSource{"Org/My_Repo", "abc", "Suite", "Task.2"}}, "org-my-repo-suite-task-2"},
      {{ResolvedHfSource{"org/repo", "abc", std::nullopt, std::nullopt}}, "org-repo"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.source.slug(), c.slug);
  EXPECT_EQ(sanitize_slug(""), "env");
}

TEST(SourceRef, ResolvedFormsNameTheCommit) {
  ResolvedEnvironmentSourceRef hf{ResolvedHfSource{"org/repo", "0123abc", "s", "t"}};
  EXPECT_EQ(to_string(hf), "hf://org/repo@0123abc:s/t");
  ResolvedEnvironmentSourceRef gym{GymSource{"CartPole-v1"}};
  EXPECT_EQ(to_string(gym), "gym://CartPole-v1");
}

TEST(SourceRef, JsonFormKeepsItsKeyOrderAndNulls) {
  using korvex_base::json::to_compact;
  // Comparing the whole text pins down the key order as well, which comparing single values would
  // not.
  EXPECT_EQ(to_compact(ResolvedEnvironmentSourceRef{GymSource{"CartPole-v1"}}.to_json()),
            R"({"kind":"gym","env_id":"CartPole-v1"})");
  // The missing task is written as null and not left out, so this form keeps the same keys with or
  // without one.
  EXPECT_EQ(to_compact(ResolvedEnvironmentSourceRef{ResolvedHfSource{"org/repo", "c0ffee", "s", std::nullopt}}.to_json()),
            R"({"kind":"hf","repo":"org/repo","resolved_revision":"c0ffee","suite":"s","task":null})");
}

TEST(SourceRef, RefPartsAreTrimmedAndChecked) {
  // These functions return the bare message; the "invalid sandbox source: " prefix in the table
  // above is added later.
  EXPECT_EQ(validate_ref_part("suite", "  a  ").value(), "a");
  // Trimming covers Unicode white space too: the three bytes of the em space are removed as one
  // character, which leaves an empty text.
  EXPECT_EQ(validate_ref_part("suite", "\xe2\x80\x83").error(), "suite must not be empty");  // em space
  // The no-break space inside the text counts as white space. The literal is split because a hex
  // escape takes in every hex digit that follows, and "b" would be read as part of it.
  EXPECT_EQ(validate_ref_part("task", "a\xc2\xa0" "b").error(), "task must not contain whitespace");
  // Dots, underscores and dashes are allowed between letters and digits; the table above covers
  // the places where they are refused.
  EXPECT_TRUE(validate_hf_repo_part("owner", "a.b_c-d9"));
}

}  // namespace
