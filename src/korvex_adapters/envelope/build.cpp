/*
 * Checks the inputs for a describe envelope and writes it as one compact JSON object. The checks
 * run in a fixed order (size, kind, timestamp, parsing, forbidden pieces) and the first failure is
 * returned. Output starts only after all of them pass, with the members following the order of the
 * table for the kind.
 */
#include "korvex_adapters/envelope/build.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "korvex_adapters/envelope/generated_at.hpp"
#include "korvex_adapters/envelope/content.hpp"
#include "korvex_adapters/metadata_keys.hpp"
#include "korvex_base/json/writer.hpp"

namespace korvex_adapters::envelope {

namespace json = korvex_base::json;

namespace {

using Err = tl::unexpected<EnvelopeError>;

// Checked in this order; the first present one is reported.
constexpr std::array<Piece, 3> kForbiddenOnEnv{Piece::ModelSpec, Piece::Corners, Piece::NativeChunk};
constexpr std::array<Piece, 3> kForbiddenOnModel{Piece::EnvSpec, Piece::EnvTags, Piece::EnvContracts};

// The order of this table is the order of the keys in the output, so moving an entry changes the
// text produced.
constexpr std::array<Piece, 7> kEnvMembers{Piece::Target,       Piece::EnvSpec, Piece::EnvTags, Piece::EnvContracts,
                                           Piece::Params,       Piece::Variants, Piece::Runtime};
constexpr std::array<Piece, 7> kModelMembers{Piece::Target, Piece::ModelSpec, Piece::Corners, Piece::NativeChunk,
                                             Piece::Params, Piece::Variants,  Piece::Runtime};

// Written as null when absent; every other piece is left out.
bool always_written(Piece p) { return p == Piece::EnvSpec || p == Piece::EnvTags || p == Piece::ModelSpec; }

// Indexes by enumerator value, so kPieceNames must list its names in the order of Piece.
std::string_view name_of(Piece p) { return kPieceNames[static_cast<std::size_t>(p)]; }

// Writes the comma first, so it may be used only once the object has a member.
void member(std::string& out, std::string_view key) {
  out += ',';
  json::write_string(out, key);
  out += ':';
}

}  // namespace

tl::expected<std::string, EnvelopeError> build_describe_envelope(std::string_view kind_text,
                                                                 std::string_view pieces_json,
                                                                 std::optional<std::string_view> generated_at) {
  if (pieces_json.size() > kMaxPiecesBytes) return Err({EnvelopeError::BlobTooLarge{pieces_json.size()}});
  EnvelopeKind kind;
  if (kind_text == "env") {
    kind = EnvelopeKind::Env;
  } else if (kind_text == "model") {
    kind = EnvelopeKind::Model;
  } else {
    return Err({EnvelopeError::UnknownKind{std::string(kind_text)}});
  }
  if (generated_at && !is_rfc3339_shaped(*generated_at))
    return Err({EnvelopeError::InvalidGeneratedAt{std::string(*generated_at)}});
  auto pieces = read_pieces(pieces_json);
  if (!pieces) return Err({EnvelopeError::ParsePieces{std::move(pieces.error())}});
  const bool env = kind == EnvelopeKind::Env;
  // Both arrays must keep the same length, since the conditional needs operands of one type; the
  // member tables below go through spans instead.
  for (Piece p : env ? kForbiddenOnEnv : kForbiddenOnModel)
    if ((*pieces)[p]) return Err({EnvelopeError::PieceNotAllowed{std::string(name_of(p)), kind}});

  std::string out = fmt::format("{{\"schema_version\":{}", kDescribeSchemaVersion);
  member(out, "kind");
  json::write_string(out, env ? "env" : "model");
  if (generated_at) {
    member(out, "generated_at");
    json::write_string(out, *generated_at);
  }
  for (Piece p : env ? std::span<const Piece>(kEnvMembers) : std::span<const Piece>(kModelMembers)) {
    const auto& value = (*pieces)[p];
    // For an env, absent EnvSpec and EnvTags still appear as null, while an absent EnvContracts
    // gets no key.
    if (!value && !always_written(p)) continue;
    member(out, name_of(p));
    if (value) {
      json::write_compact(out, *value, json::KeyOrder::Sorted);
    } else {
      out += "null";
    }
  }
  out += '}';
  return out;
}

}  // namespace korvex_adapters::envelope
