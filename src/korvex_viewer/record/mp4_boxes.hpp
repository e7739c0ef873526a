// The MP4 (ISO base media file) boxes of a recording with one AV1 track: the
// file type box and mdat header written first, and the movie box built in
// memory once every sample is known. One chunk holds every sample at offset
// 48, each sample lasts one tick of an fps timescale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"

namespace korvex_viewer::record {

// One encoded packet as the sample table records it.
struct Sample {
  std::uint32_t size = 0;
  bool key = false;

  bool operator==(const Sample&) const = default;
};

inline constexpr std::size_t kFtypBytes = 32;
inline constexpr std::uint64_t kMdatHeaderBytes = 16;
// Where the 64-bit mdat size sits, patched once the payload is complete.
inline constexpr std::uint64_t kMdatSizeOffset = 40;
inline constexpr std::uint64_t kMdatPayloadOffset = 48;

// "isom", minor 512, compatible "isom" "iso2" "av01" "mp41".
korvex_spaces::Bytes ftyp_box();

// The 16-byte mdat header with a 64-bit size of 0 (not yet known).
korvex_spaces::Bytes mdat_header();

// Appends the 36-byte unity transformation matrix.
void matrix(korvex_spaces::Bytes& out);

struct Track {
  std::uint32_t width = 0;  // encoded (even) size
  std::uint32_t height = 0;
  std::uint32_t fps = 1;  // the timescale
  std::span<const Sample> samples;
  korvex_spaces::ByteSpan av1c;  // the encoder's codec configuration record
};

// The whole moov box. TrackTooLarge when the sample count or a box size does
// not fit the 32-bit fields.
tl::expected<korvex_spaces::Bytes, Error> moov_box(const Track& track);

}  // namespace korvex_viewer::record
