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

namespace korvex_sandbox::testkit {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvex-sandbox-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::path(made);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
