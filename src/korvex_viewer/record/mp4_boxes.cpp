// Box-by-box writing of the recorder's MP4 headers. Every box size is written
// as a placeholder and patched when the box's content is complete.
#include "korvex_viewer/record/mp4_boxes.hpp"

#include <limits>
#include <string_view>
#include <vector>

namespace korvex_viewer::record {

using korvex_spaces::Bytes;

namespace {

// Keeps the boxes still open as a stack of absolute offsets into the caller's buffer. Offsets stay
// right when the vector reallocates, and a second writer may append to the same buffer meanwhile,
// as matrix() does inside mvhd and tkhd.
class BoxWriter {
 public:
  explicit BoxWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
  void fourcc(std::string_view code) { out_.insert(out_.end(), code.begin(), code.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(korvex_spaces::ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }

  void begin(std::string_view type) {
    open_.push_back(out_.size());
    u32(0);
    fourcc(type);
  }
  void begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    begin(type);
    u8(version);
    u8(static_cast<std::uint8_t>(flags >> 16));
    u8(static_cast<std::uint8_t>(flags >> 8));
    u8(static_cast<std::uint8_t>(flags));
  }
  // Closes the innermost open box, so each call needs its own begin() before it. The size counts
  // the 8 header bytes too. A size past 32 bits is stored cut short and only sets the flag, which
  // moov_box reads once at its end.
  void end() {
    const std::size_t start = open_.back();
    open_.pop_back();
    const std::size_t size = out_.size() - start;
    if (size > std::numeric_limits<std::uint32_t>::max()) overflow_ = true;
    const auto v = static_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) out_[start + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }

  bool overflowed() const { return overflow_; }

 private:
  Bytes& out_;
  std::vector<std::size_t> open_;
  bool overflow_ = false;
};

}  // namespace

// The result must stay 32 bytes (8 of header, 4 + 4, then four brands of 4). Another brand would
// shift the mdat header away from the fixed offsets 40 and 48.
Bytes ftyp_box() {
  Bytes out;
  BoxWriter w(out);
  w.begin("ftyp");
  w.fourcc("isom");
  w.u32(0x200);
  for (std::string_view brand : {"isom", "iso2", "av01", "mp41"}) w.fourcc(brand);
  w.end();
  return out;
}

Bytes mdat_header() {
  Bytes out;
  BoxWriter w(out);
  // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits. After the 32
  // bytes of ftyp that field lands at 32 + 8 = 40, where holds_complete_recording takes any
  // nonzero byte as a finished recording.
  w.u32(1);
  w.fourcc("mdat");
  w.u64(0);
  return out;
}

void matrix(Bytes& out) {
  BoxWriter w(out);
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

tl::expected<Bytes, Error> moov_box(const Track& track) {
  const std::size_t n_samples = track.samples.size();
  if (n_samples > std::numeric_limits<std::uint32_t>::max()) {
    Error e = Error::of(Error::Kind::TrackTooLarge);
    e.count = n_samples;
    return tl::unexpected(std::move(e));
  }
  const auto n = static_cast<std::uint32_t>(n_samples);
  // Counted beforehand because stss stores its entry count ahead of the entries.
  std::uint32_t keys = 0;
  for (const Sample& s : track.samples) keys += s.key ? 1 : 0;

  Bytes out;
  // Each sample adds 4 bytes to stsz and, when it is a key, 4 to stss.
  out.reserve(1024 + 8 * n_samples + track.av1c.size());
  BoxWriter w(out);
  w.begin("moov");

  w.begin_full("mvhd", 0, 0);
  w.u32(0);  // creation time
  w.u32(0);  // modification time
  // Movie and media share the fps timescale, so the sample count serves as duration in mvhd, tkhd
  // and mdhd alike: 300 samples at 30 fps last 10 seconds.
  w.u32(track.fps);
  w.u32(n);
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  matrix(out);
  w.zeros(24);
  w.u32(2);  // next track id
  w.end();

  w.begin("trak");
  w.begin_full("tkhd", 0, 0x000007);
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track id
  w.u32(0);
  w.u32(n);
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(0);  // volume
  w.u16(0);
  matrix(out);
  // 16.16 fixed point, so 1920 becomes 0x07800000; sizes must stay below 65536 here and in the
  // 16-bit fields of av01.
  w.u32(track.width << 16);
  w.u32(track.height << 16);
  w.end();

  w.begin("mdia");
  w.begin_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(track.fps);
  w.u32(n);
  // Three 5-bit letters counted from 0x60: 21, 14 and 4 pack to 0x55C4.
  w.u16(0x55C4);  // "und"
  w.u16(0);
  w.end();

  w.begin_full("hdlr", 0, 0);
  w.u32(0);
  w.fourcc("vide");
  w.zeros(12);
  w.fourcc("VideoHandler");
  w.u8(0);
  w.end();

  w.begin("minf");
  w.begin_full("vmhd", 0, 0x000001);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.end();

  w.begin("dinf");
  w.begin_full("dref", 0, 0);
  w.u32(1);
  w.begin_full("url ", 0, 0x000001);  // media in this file
  w.end();
  w.end();
  w.end();

  w.begin("stbl");
  w.begin_full("stsd", 0, 0);
  w.u32(1);
  w.begin("av01");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(16);
  w.u16(static_cast<std::uint16_t>(track.width));
  w.u16(static_cast<std::uint16_t>(track.height));
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);  // frame count
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
  w.begin("av1C");
  w.bytes(track.av1c);
  w.end();
  w.begin("colr");
  w.fourcc("nclx");
  // Must agree with the pixel conversion: rgb_to_i420 uses BT.601 weights and maps white to luma
  // 235, not 255.
  w.u16(6);  // BT.601 primaries
  w.u16(6);  // BT.601 transfer
  w.u16(6);  // BT.601 matrix
  w.u8(0);   // limited range
  w.end();
  w.end();  // av01
  w.end();  // stsd

  w.begin_full("stts", 0, 0);
  w.u32(1);
  w.u32(n);
  w.u32(1);
  w.end();

  w.begin_full("stsc", 0, 0);
  w.u32(1);
  w.u32(1);
  w.u32(n);
  w.u32(1);
  w.end();

  w.begin_full("stsz", 0, 0);
  // Zero means sizes differ and a table follows.
  w.u32(0);
  w.u32(n);
  for (const Sample& s : track.samples) w.u32(s.size);
  w.end();

  w.begin_full("co64", 0, 0);
  w.u32(1);
  // Readers find a sample by adding the sizes before it, so payloads must lie in order without
  // gaps: after sizes 100 and 50, the third starts at 48 + 150 = 198.
  w.u64(kMdatPayloadOffset);
  w.end();

  w.begin_full("stss", 0, 0);
  w.u32(keys);
  for (std::uint32_t i = 0; i < n; ++i)
    if (track.samples[i].key) w.u32(i + 1);
  w.end();

  w.end();  // stbl
  w.end();  // minf
  w.end();  // mdia
  w.end();  // trak
  w.end();  // moov
  if (w.overflowed()) {
    Error e = Error::of(Error::Kind::TrackTooLarge);
    e.count = n_samples;
    return tl::unexpected(std::move(e));
  }
  return out;
}

}  // namespace korvex_viewer::record
