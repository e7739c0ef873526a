// The failure of an environment's own operation (reset, step, render,
// close): a bad space, a bad value, or a runtime fault, each with its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvex_spaces {

struct EnvRuntimeError {
  enum class Kind : std::uint8_t { InvalidSpace = 0, InvalidValue = 1, Runtime = 2 };

  Kind kind = Kind::Runtime;
  std::string message;  // without the display prefix
  // The operation failed because the environment's own worker processes had
  // ended under it (a pipe to them broken) or had been interrupted (a
  // KeyboardInterrupt a worker passed on): what a stop by a signal sent to
  // the whole process group does to them. Not part of the text.
  bool workers_ended = false;

  static EnvRuntimeError invalid_space(std::string message) { return {Kind::InvalidSpace, std::move(message)}; }
  static EnvRuntimeError invalid_value(std::string message) { return {Kind::InvalidValue, std::move(message)}; }
  static EnvRuntimeError runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }

  bool operator==(const EnvRuntimeError&) const = default;
};

// "invalid space: {}", "invalid value: {}", "runtime error: {}".
std::string to_string(const EnvRuntimeError& e);

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::EnvRuntimeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::EnvRuntimeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(e), ctx);
  }
};
