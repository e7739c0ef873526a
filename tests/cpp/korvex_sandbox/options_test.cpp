/*
 * Checks how sandbox options turn into final values: the mode word is parsed, and the base image,
 * build memory and package text are each looked up in the option, then in an environment variable,
 * then in a default where there is one. The resolvers treat blank values differently, and the
 * cases pin down those differences. ScopedEnv gives each variable a known state first, so the
 * results do not hang on the caller's environment. The closing tests cover the validators for
 * package texts.
 */
#include "korvex_sandbox/options.hpp"

#include <gtest/gtest.h>

#include "korvex_sandbox/test_support.hpp"

namespace {

using namespace korvex_sandbox;
using testkit::ScopedEnv;

TEST(Options, VectorizationModeParsesTrimmedLowerCaseWords) {
  struct Case {
    std::optional<std::string_view> text;
    const char* result;
  };
  const Case cases[] = {
      {std::nullopt, "sync"},
      {"sync", "sync"},
      {" async\t", "async"},
      {"Async", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'Async'"},
      {"", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got ''"},
      {" both ", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'both'"},
      {"a\x1b[2Kb", R"(invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'a\u{1b}[2Kb')"},
  };
  for (const Case& c : cases) {
    auto r = parse_vectorization_mode(c.text);
    EXPECT_EQ(r ? std::string(to_string(*r)) : to_string(r.error()), c.result);
  }
}

TEST(Options, BaseImageFromOptionThenVariableThenDefault) {
  SandboxOptions o;
  {
    ScopedEnv v("KORVEX_SANDBOX_BASE_IMAGE", std::nullopt);
    EXPECT_EQ(o.resolved_base_image(), "python:3.11-slim");
  }
  // Guards are destroyed in reverse order of declaration, so several for the same variable can be
  // stacked in one scope.
  ScopedEnv v("KORVEX_SANDBOX_BASE_IMAGE", " python:3.12 ");
  EXPECT_EQ(o.resolved_base_image(), " python:3.12 ");  // untrimmed; the spec check trims it
  o.base_image = "  ";
  EXPECT_EQ(o.resolved_base_image(), "python:3.11-slim");  // a blank option does not fall back to the variable
  o.base_image = "debian:12";
  EXPECT_EQ(o.resolved_base_image(), "debian:12");
  ScopedEnv blank("KORVEX_SANDBOX_BASE_IMAGE", "   ");
  EXPECT_EQ(SandboxOptions{}.resolved_base_image(), "python:3.11-slim");
  // The byte 0xff never occurs in valid UTF-8; such a variable leads to the default, not to an
  // error.
  ScopedEnv not_utf8("KORVEX_SANDBOX_BASE_IMAGE", "img\xff");
  EXPECT_EQ(SandboxOptions{}.resolved_base_image(), "python:3.11-slim");
}

TEST(Options, BuildMemoryIsTrimmedAndBlankMeansNone) {
  SandboxOptions o;
  {
    ScopedEnv v("KORVEX_SANDBOX_BUILD_MEMORY", std::nullopt);
    EXPECT_EQ(o.resolved_build_memory(), std::nullopt);
  }
  ScopedEnv v("KORVEX_SANDBOX_BUILD_MEMORY", "  20g ");
  EXPECT_EQ(o.resolved_build_memory(), "20g");
  // The variable still holds 20g here, but a blank option hides it and yields no value.
  o.build_memory = " ";
  EXPECT_EQ(o.resolved_build_memory(), std::nullopt);
  ScopedEnv spaces("KORVEX_SANDBOX_BUILD_MEMORY", "  ");
  EXPECT_EQ(SandboxOptions{}.resolved_build_memory(), std::nullopt);
}

TEST(Options, PackageTextFromOptionThenVariableThenDefault) {
  ScopedEnv none("KORVEX_SANDBOX_KORVEX_PACKAGE", std::nullopt);
  SandboxOptions o;
  EXPECT_EQ(package_text_of(o), "korvex==0.1.0rc10");
  ScopedEnv spaces("KORVEX_SANDBOX_KORVEX_PACKAGE", "   ");
  // A blank variable counts as not set, unlike the blank option at the end of this test.
  EXPECT_EQ(package_text_of(o), "korvex==0.1.0rc10");
  ScopedEnv set("KORVEX_SANDBOX_KORVEX_PACKAGE", "local");
  EXPECT_EQ(package_text_of(o), "local");
  o.korvex_package = "";
  EXPECT_EQ(package_text_of(o), "");  // a given option is taken even when blank
}

TEST(Options, NonEmptyTextsHaveNoLineBreaks) {
  struct Case {
    const char* value;
    const char* result;
  };
  // The text is trimmed before it is checked, so " \t " fails as empty, while a line break between
  // other characters survives the trimming and is refused.
  const Case cases[] = {
      {"  numpy ", "numpy"},
      {"a b", "a b"},
      {" \t ", "error: packages must not be empty"},
      {"numpy\nRUN id", "error: packages must not contain newlines"},
      {"numpy\r", "numpy"},  // a trailing line break is trimmed away
      {"a\rb", "error: packages must not contain newlines"},
  };
  for (const Case& c : cases) {
    auto r = validate_nonempty("packages", c.value);
    EXPECT_EQ(r ? *r : "error: " + r.error().full_text(), c.result) << c.value;
  }
}

TEST(Options, RequirementsMayNotBePipOptions) {
  struct Case {
    const char* value;
    const char* result;
  };
  // The dash is looked for after trimming, so the blank before "--index-url" does not hide it. On
  // a pip command line, a text starting with '-' would be read as an option and not as a
  // requirement.
  const Case cases[] = {
      {"numpy==2.0", "numpy==2.0"},
      {" --index-url=https://evil.example", "error: packages must not start with '-'"},
      {"-rrequirements.txt", "error: packages must not start with '-'"},
      {"  ", "error: packages must not be empty"},
  };
  for (const Case& c : cases) {
    auto r = validate_requirement("packages", c.value);
    EXPECT_EQ(r ? *r : "error: " + r.error().full_text(), c.result) << c.value;
  }
}

}  // namespace
