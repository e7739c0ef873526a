// Shared by the client's tests: a real temporary folder that is removed
// afterwards, an environment variable set for one test, file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"

namespace korvex_cli_test {

using korvex_test::TempDir;

using korvex_test::ScopedEnv;

// A temporary XDG_CONFIG_HOME; the client's folder is dir() / "korvex".
class ConfigHome {
 public:
  ConfigHome() : env_("XDG_CONFIG_HOME", tmp_.path().string()) {}
  std::filesystem::path dir() const { return tmp_.path() / "korvex"; }

 private:
  TempDir tmp_;
  ScopedEnv env_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A pipe whose read end yields `bytes` and then the end of input.
struct PipeInput {
  explicit PipeInput(const std::string& bytes) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("write");
    }
    ::close(fds[1]);
  }
  ~PipeInput() { ::close(fds[0]); }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  int fd() const { return fds[0]; }
  int fds[2];
};

}  // namespace korvex_cli_test
