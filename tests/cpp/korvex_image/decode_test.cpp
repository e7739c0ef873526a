/*
 * Checks PNG and JPEG decoding through one entry point that picks the decoder from the leading
 * bytes. PNG inputs are assembled by hand, chunk by chunk, so the header can name a colour type,
 * depth or size that an ordinary encoder would not write; JPEG inputs come from the library's own
 * encoder and are patched where needed. Successful decodes are compared on channel count and exact
 * pixels, while failures must come back as an error value. The size tests use small inputs whose
 * headers claim far more than their data holds.
 */
#include "korvex_image/decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvex_image/jpeg.hpp"

namespace {

using korvex_image::decode_image;
using korvex_image::ImageFormat;
using korvex_image::sniff_format;
using Bytes = std::vector<std::uint8_t>;

// Appends the most significant byte first, the order PNG uses for lengths, sizes and CRCs: 1
// becomes 00 00 00 01.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC covers the four type letters and the data but not the length, so both are joined in one
// buffer before it is computed.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG written chunk by chunk, so every colour type and a lying header can
// be made: `rows` are the raw scanlines without filter bytes.
Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour, const Bytes& rows,
          std::size_t row_bytes, const Bytes& palette = {}, const Bytes& trns = {}) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // After depth and colour type come the compression, filter and interlace methods, all 0, which
  // makes IHDR 13 bytes long.
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (!palette.empty()) chunk(out, "PLTE", palette);
  if (!trns.empty()) chunk(out, "tRNS", trns);
  Bytes raw;
  // A row_bytes of 0 skips the loop before the division is evaluated. The IDAT then holds a valid
  // but empty zlib stream, which lets a header claim any size without pixels behind it.
  for (std::size_t y = 0; row_bytes != 0 && y < rows.size() / row_bytes; ++y) {
    // Each scanline starts with its filter type; 0 means the bytes are stored unchanged.
    raw.push_back(0);
    raw.insert(raw.end(), rows.begin() + static_cast<long>(y * row_bytes), rows.begin() + static_cast<long>((y + 1) * row_bytes));
  }
  // The size goes in as the buffer's capacity and comes back from compress as the real length,
  // hence the resize afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

TEST(DecodeImage, FormatIsRecognisedFromTheLeadingBytes) {
  const Bytes a_png = png(1, 1, 8, 0, {7}, 1);
  auto jpeg = korvex_image::encode_jpeg(Bytes(8 * 8 * 3, 100), 8, 8, 90);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(sniff_format(a_png), ImageFormat::Png);
  EXPECT_EQ(sniff_format(*jpeg), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_format(Bytes{'G', 'I', 'F', '8'}), std::nullopt);
  auto unknown = decode_image(Bytes{'G', 'I', 'F', '8', '9', 'a'});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown image format (neither PNG nor JPEG)");
}

// Sub-byte and 16-bit samples end up as 8 bits: 0x1234 gives 0x12, and the 1-bit row 0x80 gives
// 255, 0. A tRNS chunk adds an alpha channel: grey key 5 turns samples 5, 6 into 5/0 and 6/255. A
// palette tRNS of one entry covers only index 0, so index 1 stays opaque at 255.
TEST(DecodeImage, EveryPngColourTypeKeepsItsChannelsAtEightBits) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t channels;
    Bytes pixels;
  };
  const Case cases[] = {
      {"grey", png(2, 1, 8, 0, {10, 20}, 2), 1, {10, 20}},
      {"grey 16-bit", png(1, 1, 16, 0, {0x12, 0x34}, 2), 1, {0x12}},
      {"grey 1-bit", png(2, 1, 1, 0, {0x80}, 1), 1, {255, 0}},
      {"grey with alpha", png(1, 1, 8, 4, {10, 200}, 2), 2, {10, 200}},
      {"grey with alpha 16-bit", png(1, 1, 16, 4, {0xFF, 0xFF, 0x00, 0x00}, 4), 2, {255, 0}},
      {"grey with tRNS", png(2, 1, 8, 0, {5, 6}, 2, {}, {0, 5}), 2, {5, 0, 6, 255}},
      {"rgb", png(1, 1, 8, 2, {1, 2, 3}, 3), 3, {1, 2, 3}},
      {"rgb 16-bit", png(1, 1, 16, 2, {0xFF, 0xFF, 0x80, 0x00, 0, 0}, 6), 3, {255, 128, 0}},
      {"rgba", png(1, 1, 8, 6, {1, 2, 3, 4}, 4), 4, {1, 2, 3, 4}},
      {"palette", png(2, 1, 8, 3, {1, 0}, 2, {9, 8, 7, 4, 5, 6}), 3, {4, 5, 6, 9, 8, 7}},
      {"palette with tRNS", png(2, 1, 8, 3, {1, 0}, 2, {9, 8, 7, 4, 5, 6}, {30}), 4, {4, 5, 6, 255, 9, 8, 7, 30}},
  };
  for (const auto& c : cases) {
    auto frame = decode_image(c.bytes);
    // The streamed frame.error() is evaluated only when the assertion fails, so it is not called
    // on a successful result.
    ASSERT_TRUE(frame) << c.name << ": " << frame.error();
    EXPECT_EQ(frame->channels, c.channels) << c.name;
    EXPECT_EQ(frame->pixels, c.pixels) << c.name;
  }
}

TEST(DecodeImage, CorruptPngGivesTheDecodersText) {
  Bytes bytes = png(4, 4, 8, 2, Bytes(48, 9), 12);
  // IEND takes the last 12 bytes and the IDAT CRC the 4 before them, so this flips the first byte
  // of the zlib checksum that ends the payload.
  bytes[bytes.size() - 20] ^= 0xFF;  // inside the IDAT payload or its CRC
  auto frame = decode_image(bytes);
  ASSERT_FALSE(frame);
  EXPECT_FALSE(frame.error().empty());
  // Signature and IHDR take 8 + 25 = 33 bytes, so a cut at 30 falls inside the header's CRC.
  auto truncated = decode_image(Bytes(bytes.begin(), bytes.begin() + 30));
  ASSERT_FALSE(truncated);
}

TEST(DecodeImage, HeadersPromisingHugeImagesAreRefusedBeforeDecoding) {
  // A few dozen bytes that would claim 10 GB of pixels.
  auto bomb = decode_image(png(100000, 100000, 8, 2, {}, 0));
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("100000x100000"), std::string::npos) << bomb.error();

  // Past libpng's own side limit.
  auto wide = decode_image(png(4000000, 1, 8, 0, {}, 0));
  // Four million pixels is below the 67108864 quoted for JPEG further down, so here the side
  // length matters rather than the area.
  ASSERT_FALSE(wide);

  // A JPEG whose frame header is patched to 65000 x 65000.
  auto jpeg = korvex_image::encode_jpeg(Bytes(16 * 16 * 3, 50), 16, 16, 80);
  ASSERT_TRUE(jpeg);
  Bytes big = *jpeg;
  bool patched = false;
  for (std::size_t i = 0; i + 8 < big.size(); ++i) {
    if (big[i] == 0xFF && big[i + 1] == 0xC0) {
      // After the marker come a two-byte length and one byte of precision, then height at i + 5
      // and width at i + 7. 0xFDE8 is 65000, which is under libjpeg's own side limit of 65500, so
      // the pixel limit is what refuses it.
      big[i + 5] = 0xFD, big[i + 6] = 0xE8, big[i + 7] = 0xFD, big[i + 8] = 0xE8;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  auto refused = decode_image(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JPEG image of 65000x65000 exceeds the decoding limit of 67108864 pixels");
}

}  // namespace
