// The named pieces of a describe envelope, read from JSON: an object keyed
// by piece name (each at most once) or an array in piece order. A piece's
// content is any JSON value and is not interpreted; null means absent.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::envelope {

enum class Piece {
  Target,
  EnvSpec,
  EnvTags,
  EnvContracts,
  ModelSpec,
  Corners,
  NativeChunk,
  Params,
  Variants,
  Runtime,
};

inline constexpr std::array<std::string_view, 10> kPieceNames{
    "target", "env_spec", "env_tags", "env_contracts", "model_spec",
    "corners", "native_chunk", "params", "variants", "runtime"};

struct Pieces {
  std::array<std::optional<korvex_base::json::Value>, 10> values;

  const std::optional<korvex_base::json::Value>& operator[](Piece p) const {
    return values[static_cast<std::size_t>(p)];
  }
};

// Nesting beyond 128 levels and text after the value are refused. Inside a
// piece a repeated key keeps its last value.
tl::expected<Pieces, korvex_base::json::Error> read_pieces(std::string_view text);

}  // namespace korvex_adapters::envelope
