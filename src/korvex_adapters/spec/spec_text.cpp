/*
 * Puts both document readers behind one path: from_text checks the size, runs the reader passed to
 * it and turns a ReadError into display text. The public functions differ only in document type,
 * kind name and reader.
 */
#include "korvex_adapters/spec/spec_text.hpp"

#include <fmt/format.h>

namespace korvex_adapters::spec {

namespace {

// The position suffix goes: a caller reading a path needs no line numbers,
// and a one-line document would show them all on line 1.
std::string_view without_position(std::string_view message) {
  // Searching from the end removes only the last occurrence, so a message that itself quotes " at
  // line " keeps its earlier part.
  const std::size_t cut = message.rfind(" at line ");
  return cut == std::string_view::npos ? message : message.substr(0, cut);
}

template <typename Doc, typename Read>
tl::expected<Doc, std::string> from_text(std::string_view kind, std::string_view text, Read read) {
  // A text of exactly the limit is still read.
  if (text.size() > kMaxSpecTextBytes) {
    return tl::unexpected(
        fmt::format("invalid {}: spec is {} bytes, over the {}-byte limit", kind, text.size(), kMaxSpecTextBytes));
  }
  auto doc = read(text);
  if (!doc) return tl::unexpected(spec_read_error_text(kind, doc.error()));
  return std::move(*doc);
}

}  // namespace

std::string spec_read_error_text(std::string_view kind, const ReadError& e) {
  const std::string full = to_string(e);
  // A view into full, which therefore has to stay alive until the text is formatted.
  const std::string_view message = without_position(full);
  if (e.path.is_root()) return fmt::format("invalid {}: {}", kind, message);
  return fmt::format("invalid {} at {}: {}", kind, position_text(e.path), message);
}

tl::expected<EnvTags, std::string> env_tags_from_text(std::string_view text) {
  return from_text<EnvTags>(kEnvTagsKind, text, [](std::string_view t) { return read_env_tags(t); });
}

tl::expected<ModelSpec, std::string> model_spec_from_text(std::string_view text) {
  return from_text<ModelSpec>(kModelSpecKind, text, [](std::string_view t) { return read_model_spec(t); });
}

}  // namespace korvex_adapters::spec
