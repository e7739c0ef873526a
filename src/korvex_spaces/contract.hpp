// What an environment endpoint promises: its id, spaces, metadata, render
// mode, lane count and autoreset mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_spaces {

// How sub-environments restart after an episode ends; the wire uses the same codes.
enum class AutoresetMode : std::int32_t {
  UNSPECIFIED = 0,
  NEXT_STEP = 1,
  SAME_STEP = 2,
  DISABLED = 3,
};

// "UNSPECIFIED", "NEXT_STEP", "SAME_STEP", "DISABLED".
std::string_view debug_name(AutoresetMode m);

struct UnknownAutoresetMode {
  std::int32_t code = 0;
  bool operator==(const UnknownAutoresetMode&) const = default;
};

// "unknown autoreset mode {code}".
std::string to_string(const UnknownAutoresetMode& e);

// Codes 0..3; every other code is refused.
tl::expected<AutoresetMode, UnknownAutoresetMode> autoreset_mode_from_code(std::int32_t code);

struct EnvContract {
  std::string id;
  std::optional<SpaceSpec> action_space;
  std::optional<SpaceSpec> observation_space;
  std::optional<MetaMap> metadata;  // absent differs from present-but-empty
  std::string render_mode;          // empty: none
  std::uint32_t num_envs = 0;
  AutoresetMode autoreset_mode = AutoresetMode::UNSPECIFIED;

  bool operator==(const EnvContract&) const = default;
};

}  // namespace korvex_spaces

template <>
struct fmt::formatter<korvex_spaces::UnknownAutoresetMode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_spaces::UnknownAutoresetMode& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_spaces::to_string(e), ctx);
  }
};
