// The byte sinks a command run writes through: one piece of UTF-8 text per
// write, in call order, either of which may fail with an I/O error that ends
// the command.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual tl::expected<void, Error> write_all(std::string_view bytes) = 0;
  virtual tl::expected<void, Error> flush() = 0;
};

}  // namespace korvex_cli
