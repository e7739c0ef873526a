// OBU walking for the sequence header (AV1 bitstream section 5.3: a header
// byte, an optional extension byte, then a LEB128 size when has_size_field).
#include "korvex_viewer/record/av1_config.hpp"

#include <cstddef>
#include <cstdint>

namespace korvex_viewer::record {

namespace {

constexpr int kObuSequenceHeader = 1;
constexpr std::size_t kRecordHeaderBytes = 4;

// LEB128 of at most 8 bytes, as AV1 allows; nothing when it runs past the end.
std::optional<std::uint64_t> read_leb128(korvex_spaces::ByteSpan bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[at++];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<korvex_spaces::ByteSpan> find_sequence_header_obu(korvex_spaces::ByteSpan unit) {
  std::size_t at = 0;
  while (at < unit.size()) {
    const std::size_t start = at;
    const std::uint8_t header = unit[at++];
    const int type = (header >> 3) & 0x0F;
    const bool has_extension = (header & 0x04) != 0;
    const bool has_size = (header & 0x02) != 0;
    // Without a size field the OBU cannot be copied into av1C as it stands.
    if (!has_size) return std::nullopt;
    if (has_extension) ++at;
    const std::optional<std::uint64_t> size = read_leb128(unit, at);
    if (!size || at > unit.size() || *size > unit.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(*size);
    if (type == kObuSequenceHeader) return unit.subspan(start, at - start);
  }
  return std::nullopt;
}

korvex_spaces::Bytes complete_av1c(korvex_spaces::ByteSpan record, korvex_spaces::ByteSpan sequence_header) {
  korvex_spaces::Bytes out(record.begin(), record.end());
  if (record.size() == kRecordHeaderBytes) out.insert(out.end(), sequence_header.begin(), sequence_header.end());
  return out;
}

}  // namespace korvex_viewer::record
