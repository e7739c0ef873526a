/*
 * Settles the one frame or reference value that both sides of a role will use. The environment's
 * value is checked first, so it is the one reported when both sides are unrecognized. Two declared
 * values must be equal, as nothing here converts between them. A value declared by the environment
 * alone is accepted without a note.
 */
#include "korvex_adapters/resolver/geometry_check.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "korvex_adapters/fmt.hpp"
#include "korvex_base/text.hpp"

namespace korvex_adapters::resolver {

using korvex_base::quoted;

namespace {

constexpr std::array<std::string_view, 2> kFrames{"world", "robot_base"};
constexpr std::array<std::string_view, 2> kReferences{"current", "target"};

}  // namespace

tl::expected<std::optional<std::string>, std::string> check_geometry(GeometryKind kind, const std::string& role,
                                                                     const std::optional<std::string>& env,
                                                                     const std::optional<std::string>& model,
                                                                     std::vector<Advisory>& notes) {
  // Both arrays must keep the same length: their size is part of their type, and this conditional
  // needs one common type.
  const auto& vocabulary = kind == GeometryKind::Frame ? kFrames : kReferences;
  const std::string_view word = kind == GeometryKind::Frame ? "frame" : "reference";
  auto known = [&](const std::string& v) { return std::find(vocabulary.begin(), vocabulary.end(), v) != vocabulary.end(); };
  auto unknown = [&](std::string_view side, const std::string& v) {
    return tl::unexpected(fmt::format("role {}: the {} declares unrecognized {} {}; this core knows {}", quoted(role),
                                      side, word, quoted(v), quoted_list(vocabulary)));
  };
  if (env) {
    if (!known(*env)) return unknown("env", *env);
    if (!model) return env;
    if (!known(*model)) return unknown("model", *model);
    if (*model == *env) return env;
    return tl::unexpected(fmt::format("role {}: the model expects {} {} but the env declares {}", quoted(role), word,
                                      quoted(*model), quoted(*env)));
  }
  // From here the environment declares nothing. With the model silent too, the result is a success
  // holding no value, which callers must tell apart from the error case.
  if (!model) return std::optional<std::string>();
  if (!known(*model)) return unknown("model", *model);
  // The model's "world" is still returned as the effective value; the note only records that it
  // could not be compared.
  notes.push_back(Advisory::caution(fmt::format(
      "role {}: the model declares {} {} but the env declares none, so the {} it was trained against cannot be "
      "verified -- declare it on the env to silence this",
      quoted(role), word, quoted(*model), word)));
  return model;
}

}  // namespace korvex_adapters::resolver
