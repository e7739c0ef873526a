// An owned file descriptor, closed on every way out, and reading one to its
// end as UTF-8 text.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::internal {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Everything up to the end of input; bytes that are not UTF-8 are an error.
tl::expected<std::string, Error> read_utf8_to_end(int fd);

}  // namespace korvex_cli::internal
