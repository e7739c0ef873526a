/*
 * Turns an EnvelopeError into a one-line message. to_string visits the variant with Message, which
 * has one overload for each kind of failure. Values that came in as text, the kind and the
 * timestamp, are quoted.
 */
#include "korvex_adapters/envelope/envelope_error.hpp"

#include "korvex_base/text.hpp"

namespace korvex_adapters::envelope {

namespace {

// A new alternative in Detail needs its own overload here, or the std::visit in to_string does not
// compile.
struct Message {
  std::string operator()(const EnvelopeError::BlobTooLarge& e) const {
    return fmt::format("pieces blob is {} bytes, over the {}-byte limit", e.length, kMaxPiecesBytes);
  }
  std::string operator()(const EnvelopeError::UnknownKind& e) const {
    return fmt::format("unknown kind {}; expected \"env\" or \"model\"", korvex_base::quoted(e.kind));
  }
  std::string operator()(const EnvelopeError::PieceNotAllowed& e) const {
    // Whatever is not Env prints as "Model", so a third EnvelopeKind would need its own case.
    return fmt::format("{} is not allowed on a {} envelope", e.piece, e.kind == EnvelopeKind::Env ? "Env" : "Model");
  }
  std::string operator()(const EnvelopeError::InvalidGeneratedAt& e) const {
    return fmt::format("generated_at must be an RFC-3339 timestamp, got {}", korvex_base::quoted(e.value));
  }
  std::string operator()(const EnvelopeError::ParsePieces& e) const {
    return fmt::format("could not parse pieces: {}", korvex_base::json::to_string(e.error));
  }
  std::string operator()(const EnvelopeError::Serialize& e) const {
    return fmt::format("could not serialize envelope: {}", e.error);
  }
};

}  // namespace

std::string to_string(const EnvelopeError& e) { return std::visit(Message{}, e.detail); }

}  // namespace korvex_adapters::envelope
