// The AV1 codec configuration record (av1C) of a recording: the encoder's
// four-byte record followed by the sequence header OBU. Some encoder versions
// give the four bytes alone; the OBU is then taken from the first packet
// that carries it, as every key frame's temporal unit does.
#pragma once

#include <optional>

#include "korvex_spaces/bytes.hpp"

namespace korvex_viewer::record {

// The whole sequence header OBU (header, size field, payload) in a temporal
// unit of size-delimited OBUs; nothing when there is none or the unit is
// malformed.
std::optional<korvex_spaces::ByteSpan> find_sequence_header_obu(korvex_spaces::ByteSpan temporal_unit);

// `record` as it is when it already carries OBUs after its four bytes (or is
// not four bytes long); otherwise the four bytes followed by `sequence_header`.
korvex_spaces::Bytes complete_av1c(korvex_spaces::ByteSpan record, korvex_spaces::ByteSpan sequence_header);

// The whole av1C record for a sequence header OBU (header, size field,
// payload) of an 8-bit 4:2:0 stream: 0x81, the profile and the first
// operating point's level and tier read from the header, the 4:2:0 flags,
// chroma sample position 0 and no initial presentation delay, then the OBU.
// Nothing when the OBU is not a sequence header or ends early.
std::optional<korvex_spaces::Bytes> av1c_for_sequence_header(korvex_spaces::ByteSpan sequence_header);

}  // namespace korvex_viewer::record
