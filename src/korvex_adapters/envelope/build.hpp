// The describe envelope: one flat JSON object describing an environment or a
// model to outside tools, checked and written in its canonical compact form
// (members in a fixed order, piece objects sorted by key at every depth).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_adapters/envelope/envelope_error.hpp"

namespace korvex_adapters::envelope {

// Checks, in order: the pieces text's size, the kind ("env" or "model"),
// the timestamp's shape, the pieces, the pieces the kind forbids. Equal
// inputs give byte-identical text.
tl::expected<std::string, EnvelopeError> build_describe_envelope(std::string_view kind,
                                                                 std::string_view pieces_json,
                                                                 std::optional<std::string_view> generated_at);

}  // namespace korvex_adapters::envelope
