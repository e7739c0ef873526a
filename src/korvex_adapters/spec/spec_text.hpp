// Adapter documents handed over as text by an outside caller: bounded in
// size and nesting, read whole (only white space may follow), and every
// failure given as one display text that names the document kind and the
// path where reading stopped, without the reader's line and column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/spec/document.hpp"
#include "korvex_adapters/spec/read_error.hpp"

namespace korvex_adapters::spec {

// The longest document text accepted, in UTF-8 bytes; checked before any
// parsing.
inline constexpr std::size_t kMaxSpecTextBytes = 4194304;

// "env tags", "model spec": how messages name the two documents.
inline constexpr std::string_view kEnvTagsKind = "env tags";
inline constexpr std::string_view kModelSpecKind = "model spec";

// "invalid {kind}: {message}" at the document root, else
// "invalid {kind} at {path}: {message}"; the message is the reader's text
// cut at its last " at line ".
std::string spec_read_error_text(std::string_view kind, const ReadError& e);

// "invalid {kind}: spec is {length} bytes, over the 4194304-byte limit" for
// a longer text; otherwise the document or spec_read_error_text.
tl::expected<EnvTags, std::string> env_tags_from_text(std::string_view text);
tl::expected<ModelSpec, std::string> model_spec_from_text(std::string_view text);

}  // namespace korvex_adapters::spec
