/*
 * Reads the pieces text in one pass over a JSON reader. read_pieces peeks at the first token and
 * hands over to the object or the array form, and both fill the same slots of a Pieces through
 * read_piece. The first error ends the read and is returned with no partial result. The reader
 * must reach the end of the text before the pieces are handed out.
 */
#include "korvex_adapters/envelope/content.hpp"

#include <algorithm>

#include "korvex_base/json/reader.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::envelope {

namespace json = korvex_base::json;

namespace {

using Read = tl::expected<void, json::Error>;

// Leaves the slot empty for null, so a piece written as null cannot be told from one left out.
Read read_piece(json::Reader& r, std::optional<json::Value>& slot) {
  auto value = r.read_value(json::DuplicateKeys::LastWins);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (value->is_null()) {
    slot.reset();
  } else {
    slot = std::move(*value);
  }
  return {};
}

Read read_object_form(json::Reader& r, Pieces& out) {
  // Repeats are checked against the piece names here, so the reader itself
  // keeps no key set.
  if (auto b = r.begin_object(json::DuplicateKeys::LastWins); !b) return tl::unexpected(std::move(b.error()));
  // Kept apart from the slots because null leaves a slot empty: in {"target":null,"target":1} the
  // slot alone would not show the repeat.
  std::array<bool, kPieceNames.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return tl::unexpected(std::move(key.error()));
    if (!*key) return {};
    const auto it = std::find(kPieceNames.begin(), kPieceNames.end(), **key);
    if (it == kPieceNames.end()) return tl::unexpected(r.error_after_key(json::unknown_field(**key, kPieceNames)));
    // The position in kPieceNames is also the slot number, so the names, the Piece enumerators and
    // the values must keep one order.
    const auto index = static_cast<std::size_t>(it - kPieceNames.begin());
    if (seen[index]) return tl::unexpected(r.error_after_key(json::duplicate_field(**key)));
    seen[index] = true;
    if (auto v = read_piece(r, out.values[index]); !v) return v;
  }
}

Read read_array_form(json::Reader& r, Pieces& out) {
  if (auto b = r.begin_array(); !b) return tl::unexpected(std::move(b.error()));
  // A short array is accepted and leaves the later slots empty: [1,null,2] fills slots 0 and 2.
  for (auto& slot : out.values) {
    auto more = r.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto v = read_piece(r, slot); !v) return v;
  }
  // After ten pieces the reader still has to be asked once more; an eleventh element is refused
  // even if it is null.
  auto more = r.next_element();
  if (!more) return tl::unexpected(std::move(more.error()));
  if (*more) return tl::unexpected(r.error_here("trailing characters"));
  return {};
}

}  // namespace

tl::expected<Pieces, json::Error> read_pieces(std::string_view text) {
  // 128 levels nest; the reader's budget counts one more than it lets nest.
  json::Reader r(text, 129);
  auto token = r.peek();
  if (!token) return tl::unexpected(std::move(token.error()));
  Pieces out;
  Read read;
  if (*token == json::Token::Object) {
    read = read_object_form(r, out);
  } else if (*token == json::Token::Array) {
    read = read_array_form(r, out);
  } else {
    return tl::unexpected(json::invalid_type_error(r, "struct Pieces"));
  }
  if (!read) return tl::unexpected(std::move(read.error()));
  if (auto done = r.finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

}  // namespace korvex_adapters::envelope
