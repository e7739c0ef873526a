// PNG decoding of rendered frames with libpng. libpng reports errors by
// longjmp, so each stage that may fail runs in a function whose frame holds
// only trivially destructible objects.
#include "korvex_py/render_frame.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvex_py/py_support.hpp"
#include "korvex_py/tensor.hpp"
#include "korvex_spaces/tensor.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_py {

namespace {

// The most a decoded image may take in memory.
constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;

// Serves libpng as both its read pointer and its error pointer. The message is a fixed array
// because on_error leaves by a jump, which must not skip the destructor of an owning string.
struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
  char message[256];
};

// offset never passes size, so the subtraction can't wrap, whereas offset + length could. With 100
// bytes and offset 90, a request for 12 exceeds the 10 left and ends in png_error, which doesn't
// return.
void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (length > src->size - src->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

// libpng requires that an error handler not return, hence the jump to the active stage's setjmp.
// snprintf cuts a long message to 255 characters plus the terminator.
void on_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof(src->message), "%s", message ? message : "PNG decoding failed");
  png_longjmp(png, 1);
}

// Drops warnings, so decoding goes on without libpng's default output to stderr.
void on_warning(png_structp, png_const_charp) {}

// Describes the rows as they will be delivered after the transformations, not as they are stored
// in the file.
struct Header {
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  std::size_t rowbytes;
};

// Reads the header and sets the transformations; false with the message in
// `src` on failure.
bool read_header(png_structp png, png_infop info, Header* out) {
  // An error in any libpng call below lands here. The jump target is valid only while this
  // function is running, which is why read_pixels sets its own.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

  // Palette, sub-byte grey and tRNS transparency expand to plain 8-bit
  // channels (tRNS becomes an alpha channel).
  png_set_expand(png);
  // Layouts that are kept come out as grey, RGB or RGBA; the rest are brought to RGBA. A 16-bit
  // grey image, for example, is scaled to 8 bits, turned into RGB and given alpha 255, making four
  // channels.
  bool keep = false;
  if (depth <= 8 && !transparency) {
    keep = color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_RGB_ALPHA ||
           color == PNG_COLOR_TYPE_PALETTE;
  } else if (depth <= 8 && transparency) {
    keep = color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_PALETTE;  // both become RGBA
  }
  if (!keep) {
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // tRNS counts as alpha because the expansion above already produces that channel; adding a
    // filler is for images with neither.
    const bool has_alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
    if (!has_alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Has to follow all the transformation settings: it updates info, so the channel count and row
  // size read below match the output.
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
  // Reads on to the end of the image, so data cut off after the last pixel row still fails.
  png_read_end(png, nullptr);
  return true;
}

// Frees the libpng structures on every return of decode_png, including those where info, or png
// itself, was never created. It is declared after src there and so is destroyed first, while
// libpng's pointers to src are still valid.
struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

tl::expected<DecodedFrame, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  Source src{bytes.data(), bytes.size(), 0, {}};
  // The length test comes first, so the signature comparison never reads past a short input.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return tl::unexpected(std::string("not a PNG image: invalid signature"));
  }
  ReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_error, on_warning);
  if (!guard.png) return tl::unexpected(std::string("failed to create the PNG decoder"));
  guard.info = png_create_info_struct(guard.png);
  if (!guard.info) return tl::unexpected(std::string("failed to create the PNG decoder"));
  png_set_read_fn(guard.png, &src, read_from_source);

  Header header{};
  if (!read_header(guard.png, guard.info, &header)) return tl::unexpected(std::string(src.message));
  if (header.channels != 1 && header.channels != 3 && header.channels != 4) {
    return tl::unexpected(fmt::format("unsupported PNG layout with {} channels", header.channels));
  }
  const std::uint64_t row = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.channels);
  // Holds when a sample takes exactly one byte; the row pointers below rely on it.
  if (row != header.rowbytes) return tl::unexpected(std::string("unsupported PNG row layout"));
  // Dividing the limit avoids overflow in row * height, and the zero test avoids dividing by zero.
  // For 20000x10000 RGBA, row is 80000, above 536870912 / 10000 = 53687, so it is refused before
  // any pixel memory is allocated.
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
  // The pointers lead into frame.pixels, which must not be resized from here until the pixels are
  // read.
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = frame.pixels.data() + static_cast<std::size_t>(row) * y;
  if (!read_pixels(guard.png, guard.info, rows.data())) return tl::unexpected(std::string(src.message));
  return frame;
}

nb::object decode_render_frame(std::span<const std::uint8_t> bytes) {
  auto frame = decode_png(bytes);
  if (!frame) raise_runtime_error(frame.error());
  korvex_spaces::Shape shape{static_cast<std::int64_t>(frame->height), static_cast<std::int64_t>(frame->width)};
  // Grey frames stay two-dimensional: 640x480 grey gives {480, 640}, while RGB gives {480, 640,
  // 3}.
  if (frame->channels != 1) shape.push_back(static_cast<std::int64_t>(frame->channels));
  auto tensor = korvex_spaces::Tensor::from_vec(std::move(frame->pixels), std::move(shape), korvex_spaces::DType::Uint8);
  if (!tensor) raise_runtime_error("decoded frame does not fit its shape");
  return wrap_tensor(std::move(*tensor));
}

}  // namespace korvex_py
