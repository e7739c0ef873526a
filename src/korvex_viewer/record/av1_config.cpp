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

// Most significant bit first, as AV1 headers are written.
class BitReader {
 public:
  explicit BitReader(korvex_spaces::ByteSpan bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> bits(int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= bytes_.size() * 8) return std::nullopt;
      value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return value;
  }
  // uvlc(): leading zeros, a one, then as many bits of value.
  bool skip_uvlc() {
    int zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return false;
      if (*bit) break;
      if (++zeros >= 32) return false;
    }
    return static_cast<bool>(bits(zeros));
  }

 private:
  korvex_spaces::ByteSpan bytes_;
  std::size_t at_ = 0;
};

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

std::optional<korvex_spaces::Bytes> av1c_for_sequence_header(korvex_spaces::ByteSpan obu) {
  const auto whole = find_sequence_header_obu(obu);
  if (!whole || whole->size() != obu.size()) return std::nullopt;
  std::size_t at = 1;
  if (obu[0] & 0x04) ++at;
  if (!read_leb128(obu, at)) return std::nullopt;
  BitReader r(obu.subspan(at));
  const auto profile = r.bits(3);
  const auto still = r.bits(1);
  const auto reduced = r.bits(1);
  if (!profile || !still || !reduced) return std::nullopt;
  std::uint32_t level = 0, tier = 0;
  if (*reduced) {
    const auto l = r.bits(5);
    if (!l) return std::nullopt;
    level = *l;
  } else {
    const auto timing_info = r.bits(1);
    if (!timing_info) return std::nullopt;
    bool decoder_model = false;
    if (*timing_info) {
      // num_units_in_display_tick, time_scale, equal_picture_interval.
      if (!r.bits(32) || !r.bits(32)) return std::nullopt;
      const auto equal = r.bits(1);
      if (!equal || (*equal && !r.skip_uvlc())) return std::nullopt;
      const auto model = r.bits(1);
      if (!model) return std::nullopt;
      decoder_model = *model != 0;
      // buffer_delay_length_minus_1, num_units_in_decoding_tick,
      // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1.
      if (decoder_model && (!r.bits(5) || !r.bits(32) || !r.bits(5) || !r.bits(5))) return std::nullopt;
    }
    // initial_display_delay_present_flag, operating_points_cnt_minus_1, then
    // the first operating point: idc and level, and the tier above level 7.
    if (!r.bits(1) || !r.bits(5) || !r.bits(12)) return std::nullopt;
    const auto l = r.bits(5);
    if (!l) return std::nullopt;
    level = *l;
    if (level > 7) {
      const auto t = r.bits(1);
      if (!t) return std::nullopt;
      tier = *t;
    }
  }
  korvex_spaces::Bytes out = {
      0x81,
      static_cast<std::uint8_t>((*profile << 5) | level),
      // tier, high_bitdepth 0, twelve_bit 0, monochrome 0, subsampling_x 1,
      // subsampling_y 1, chroma_sample_position 0.
      static_cast<std::uint8_t>((tier << 7) | 0x0C),
      0x00,
  };
  out.insert(out.end(), obu.begin(), obu.end());
  return out;
}

}  // namespace korvex_viewer::record
