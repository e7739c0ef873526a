// Why a describe envelope could not be built, one variant per check, in the
// order the checks run.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "korvex_base/json/error.hpp"

namespace korvex_adapters::envelope {

// The largest pieces text accepted, checked before any parsing.
inline constexpr std::size_t kMaxPiecesBytes = 4194304;

enum class EnvelopeKind { Env, Model };

struct EnvelopeError {
  struct BlobTooLarge {
    std::size_t length;
  };
  struct UnknownKind {
    std::string kind;
  };
  struct PieceNotAllowed {
    std::string piece;
    EnvelopeKind kind;
  };
  struct InvalidGeneratedAt {
    std::string value;
  };
  struct ParsePieces {
    korvex_base::json::Error error;
  };
  struct Serialize {
    std::string error;
  };
  using Detail =
      std::variant<BlobTooLarge, UnknownKind, PieceNotAllowed, InvalidGeneratedAt, ParsePieces, Serialize>;
  Detail detail;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(detail);
  }
};

std::string to_string(const EnvelopeError& e);

}  // namespace korvex_adapters::envelope

template <>
struct fmt::formatter<korvex_adapters::envelope::EnvelopeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvex_adapters::envelope::EnvelopeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(korvex_adapters::envelope::to_string(e), ctx);
  }
};
