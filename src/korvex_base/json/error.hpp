// The one error of JSON reading: a message and the line and column at which
// the reader stopped. Record readers put their own texts in the same error so
// callers see one shape, "{message} at line {line} column {column}".
#pragma once

#include <cstddef>
#include <string>

namespace korvex_base::json {

struct Error {
  std::string message;
  // 1-based line; column counts the bytes of that line read so far (0 right
  // after a line feed). Line 0 means the error has no position.
  std::size_t line = 0;
  std::size_t column = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

std::string to_string(const Error& e);

}  // namespace korvex_base::json
