// Helpers of the sandbox tests: a temporary folder removed at the end, an
// environment variable set for one test, files written in one call, and git
// run without a shell to build small repositories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_sandbox/internal/process.hpp"
#include "support/test_support.hpp"

namespace korvex_sandbox::testkit {

using korvex_test::TempDir;

using korvex_test::ScopedEnv;

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs git in `cwd` and returns its trimmed standard output; a failure fails the test.
inline std::string git(const std::filesystem::path& cwd, std::vector<std::string> args) {
  std::vector<std::string> all = {"-c", "user.name=korvex test", "-c", "user.email=test@korvex.invalid",
                                  "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false",
                                  "-c", "tag.gpgsign=false"};
  all.insert(all.end(), args.begin(), args.end());
  internal::Command c("git", all);
  c.cwd = cwd;
  auto r = internal::run(c);
  EXPECT_TRUE(r && r->success) << (r ? r->err : r.error().message());
  if (!r) return {};
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace korvex_sandbox::testkit
