// PNG encoding and decoding with libpng. libpng reports errors by longjmp,
// so each stage that may fail runs in a function whose frame holds only
// trivially destructible objects.
#include "korvex_image/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_spaces/types.hpp"

namespace korvex_image {

using korvex_spaces::Bytes;

// Sample j of plane k moves to j * channels + k: with 3 channels of 2 x 2 pixels, byte 5 (k = 1, j
// = 1) lands at 4. planar must hold channels * height * width bytes, which is not checked here.
korvex_spaces::Bytes chw_to_hwc(std::span<const std::uint8_t> planar, std::size_t channels, std::size_t height,
                                std::size_t width) {
  const std::size_t plane = height * width;
  Bytes out(planar.size());
  for (std::size_t k = 0; k < channels; ++k) {
    const std::uint8_t* src = planar.data() + k * plane;
    for (std::size_t j = 0; j < plane; ++j) out[j * channels + k] = src[j];
  }
  return out;
}

namespace {

// Serves as both the io pointer and the error pointer of the encoder, so output and failure text
// reach encode_png through one object.
struct PngSink {
  Bytes* out;
  char message[256];
};

void write_to_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

// Nothing is buffered, but the callback is needed: given a null one libpng uses its stdio flush,
// which would take the sink for a FILE.
void flush_sink(png_structp) {}

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof(sink->message), "%s", message ? message : "PNG encoding failed");
  // libpng requires that an error handler not return. The message is copied first because libpng's
  // text need not survive the jump.
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The libpng part, kept free of objects with destructors: libpng reports
// errors by jumping back to the setjmp here. False with the message in
// `sink` on failure.
bool write_png(PngSink& sink, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
               std::uint32_t channels, png_bytep* rows) {
  // Both create calls come before setjmp and signal failure with null, since there is no jump
  // buffer to return to yet.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
  if (!png) {
    std::snprintf(sink.message, sizeof(sink.message), "%s", "could not create the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof(sink.message), "%s", "could not create the PNG encoder");
    return false;
  }
  // png and info do not change after this point, so both still hold their values when a jump
  // arrives.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const int color_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : channels == 3 ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_write_fn(png, &sink, write_to_sink, flush_sink);
  // A zero width or height is refused here, by libpng, and comes back through the jump as an
  // error.
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  // The rows point into the caller's pixels, which libpng reads without changing. stride is
  // size_t, so y * stride does not wrap at 32 bits.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels + y * stride);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

tl::expected<korvex_spaces::Bytes, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t channels) {
  if (channels != 1 && channels != 3 && channels != 4) return tl::unexpected(std::string("unsupported channel count"));
  if (static_cast<std::uint64_t>(width) * height * channels > pixels.size())
    return tl::unexpected(std::string("pixel buffer is smaller than the image"));
  Bytes out;
  out.reserve(pixels.size() / 2 + 128);
  PngSink sink{&out, {}};
  // Kept in this frame because a longjmp inside write_png would skip the vector's destructor.
  std::vector<png_bytep> rows(height);
  if (!write_png(sink, pixels.data(), width, height, channels, rows.data()))
    return tl::unexpected(std::string(sink.message));
  return out;
}

tl::expected<std::optional<Bytes>, std::string> encode_frame_png(std::span<const std::uint64_t> shape,
                                                                std::span<const std::uint8_t> bytes) {
  std::uint64_t height = 0, width = 0, channels = 0;
  bool planar = false;
  if (shape.size() == 2) {
    height = shape[0], width = shape[1], channels = 1;
  } else if (shape.size() == 3 && (shape[2] == 3 || shape[2] == 4)) {
    height = shape[0], width = shape[1], channels = shape[2];
  } else if (shape.size() == 3 && (shape[0] == 3 || shape[0] == 4)) {
    channels = shape[0], height = shape[1], width = shape[2], planar = true;
  } else {
    // An empty optional is a success, which lets the caller tell a shape that is no image from a
    // frame that failed to encode.
    return std::optional<Bytes>{};
  }
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (height > kMaxSide || width > kMaxSide) return tl::unexpected(std::string("image dimensions exceed the PNG limits"));
  // Sides below 2^32 and at most 4 channels: the product fits in 64 bits.
  if (bytes.size() != height * width * channels) return tl::unexpected(std::string("frame bytes do not match its shape"));

  tl::expected<Bytes, std::string> png;
  if (planar) {
    Bytes interleaved = chw_to_hwc(bytes, channels, height, width);
    png = encode_png(interleaved, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     static_cast<std::uint32_t>(channels));
  } else {
    png = encode_png(bytes, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     static_cast<std::uint32_t>(channels));
  }
  if (!png) return tl::unexpected(std::move(png.error()));
  return std::optional<Bytes>(std::move(*png));
}

namespace {

// The most a decoded image may take in memory, and the longest side libpng
// may accept from a header.
constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;
// Bounds one side and not the area: two sides at this limit still make 2^40 pixels, so decode_png
// checks max_pixels as well.
constexpr png_uint_32 kMaxSide = 1u << 20;

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  char message[256];
};

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // offset never exceeds size, so the subtraction cannot wrap, as offset + length might. With 10
  // bytes left a request for 12 ends in png_error, which does not return.
  if (length > src->size - src->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

void on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof(src->message), "%s", message ? message : "PNG decoding failed");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Header {
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  std::size_t rowbytes;
};

// Reads the header and sets the transformations; false with the message in
// `src` on failure.
bool read_header(png_structp png, png_infop info, PngOutput output, Header* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Colour type, depth and tRNS are the file's own values and must be read before
  // png_read_update_info, which rewrites info to describe the output rows.
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

  // Palette, sub-byte grey and tRNS transparency expand to plain 8-bit
  // channels (tRNS becomes an alpha channel).
  png_set_expand(png);
  // True when expansion, plus narrowing 16-bit samples for Native, already gives a wanted layout;
  // false sends the image on to become RGBA.
  bool keep = false;
  if (output == PngOutput::Native) {
    // Scales with rounding instead of dropping the low byte: 255 out of 65535 becomes 1, not 0.
    if (depth == 16) png_set_scale_16(png);
    keep = true;
  } else if (depth <= 8 && !transparency) {
    keep = color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_RGB_ALPHA ||
           color == PNG_COLOR_TYPE_PALETTE;
  } else if (depth <= 8 && transparency) {
    // Grey with tRNS is left out: it would expand to grey plus alpha, 2 channels, which decode_png
    // refuses for Frame.
    keep = color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_PALETTE;  // both become RGBA
  }
  if (!keep) {
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // tRNS counts as alpha because png_set_expand already turns it into a channel. A 16-bit grey
    // image without it becomes 8-bit, then RGB, then gains alpha 255: 4 channels.
    const bool has_alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
    if (!has_alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Has to be requested before png_read_update_info. Later passes fill gaps in rows already
  // written, so png_read_image needs the whole frame in memory.
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);

  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->rowbytes = png_get_rowbytes(png, info);
  return true;
}

bool read_pixels(png_structp png, png_infop info, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads on to the end chunk, so a file cut off after its last row still fails.
  png_read_end(png, nullptr);
  return true;
}

struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

tl::expected<DecodedFrame, std::string> decode_png(std::span<const std::uint8_t> bytes, PngOutput output,
                                                   std::uint64_t max_pixels) {
  Source src{bytes.data(), bytes.size(), 0, {}};
  // The length test comes first so png_sig_cmp has 8 bytes to read. src.offset stays 0, because
  // libpng reads the signature again itself.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return tl::unexpected(std::string("not a PNG image: invalid signature"));
  }
  ReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
  if (!guard.png) return tl::unexpected(std::string("failed to create the PNG decoder"));
  guard.info = png_create_info_struct(guard.png);
  if (!guard.info) return tl::unexpected(std::string("failed to create the PNG decoder"));
  png_set_read_fn(guard.png, &src, read_from_source);
  // Refused while the header is read, before any row memory is taken.
  png_set_user_limits(guard.png, kMaxSide, kMaxSide);

  Header header{};
  if (!read_header(guard.png, guard.info, output, &header)) return tl::unexpected(std::string(src.message));
  if (static_cast<std::uint64_t>(header.width) * header.height > max_pixels) {
    return tl::unexpected(
        fmt::format("PNG image of {}x{} exceeds the decoding limit of {} pixels", header.width, header.height, max_pixels));
  }
  if (header.channels < 1 || header.channels > 4 || (output == PngOutput::Frame && header.channels == 2)) {
    return tl::unexpected(fmt::format("unsupported PNG layout with {} channels", header.channels));
  }
  const std::uint64_t row = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.channels);
  // Confirms one byte per channel: 100 RGBA pixels must take 400 bytes. Longer rows would run over
  // the buffer sized below.
  if (row != header.rowbytes) return tl::unexpected(std::string("unsupported PNG row layout"));
  // Dividing avoids an overflowing product, and the zero test protects the division. At the
  // default limit of 2^26 pixels RGBA takes 256 MiB, so this matters once a caller raises
  // max_pixels.
  if (header.height != 0 && row > kMaxImageBytes / header.height) {
    return tl::unexpected(
        fmt::format("PNG image of {}x{} exceeds the decoding memory limit of 512 MiB", header.width, header.height));
  }

  DecodedFrame frame;
  frame.width = header.width;
  frame.height = header.height;
  frame.channels = static_cast<std::uint32_t>(header.channels);
  frame.pixels.resize(static_cast<std::size_t>(row * header.height));
  std::vector<png_bytep> rows(header.height);
  // Taken after the resize, which may move the storage; the vector must not change size until
  // read_pixels is done.
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = frame.pixels.data() + static_cast<std::size_t>(row) * y;
  if (!read_pixels(guard.png, guard.info, rows.data())) return tl::unexpected(std::string(src.message));
  return frame;
}

tl::expected<korvex_spaces::Tensor, std::string> decode_png_tensor(std::span<const std::uint8_t> bytes) {
  auto frame = decode_png(bytes);
  if (!frame) return tl::unexpected(std::move(frame.error()));
  korvex_spaces::Shape shape{static_cast<std::int64_t>(frame->height), static_cast<std::int64_t>(frame->width)};
  // Frame output has 1, 3 or 4 channels; grey drops the last axis, so a grey image 480 rows high
  // and 640 wide is (480, 640).
  if (frame->channels != 1) shape.push_back(static_cast<std::int64_t>(frame->channels));
  auto tensor = korvex_spaces::Tensor::from_vec(std::move(frame->pixels), std::move(shape), korvex_spaces::DType::Uint8);
  if (!tensor) return tl::unexpected(std::string("decoded frame does not fit its shape"));
  return std::move(*tensor);
}

}  // namespace korvex_image
