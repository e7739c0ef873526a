// PNG encoding of rendered frames with libpng.
#include "korvex_py/frame_png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "korvex_py/args.hpp"
#include "korvex_py/py_support.hpp"

namespace korvex_py {

using korvex_spaces::Bytes;

// Source byte j of plane k lands at j * channels + k, so one linear pass over each plane does the
// transpose. With 3 channels and 2x2 planes, plane 1 starts at byte 4 and its byte 2 goes to 2 * 3
// + 1 = 7. Nothing is bounds-checked here: planar must hold exactly channels * height * width
// bytes, which encode_render_png checks before calling.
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

// Serves as both libpng's error pointer and its I/O pointer, so the callbacks reach the output and
// the message without globals. It borrows out, which encode_png owns.
struct PngSink {
  Bytes* out;
  char message[256];
};

void write_to_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void flush_sink(png_structp) {}

// libpng requires its error handler not to return. The text is copied, truncated to the array if
// longer, before the jump makes the setjmp in write_png return 1.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof(sink->message), "%s", message ? message : "PNG encoding failed");
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The libpng part, kept free of objects with destructors: libpng reports
// errors by jumping back to the setjmp here. False with the message in
// `sink` on failure.
bool write_png(PngSink& sink, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
               std::uint32_t channels, png_bytep* rows) {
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
  // Errors raised by the calls below land here. png and info are not changed after this point, so
  // both still hold valid values after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const int color_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : channels == 3 ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_write_fn(png, &sink, write_to_sink, flush_sink);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  // Each row points into the caller's pixels, with no copy. At width 5 and 3 channels the stride
  // is 15, so row 2 starts at byte 30. The const_cast only satisfies libpng's signature; writing
  // does not modify the rows.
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
  // Widened to 64 bits first, since 70000 x 70000 alone is 4,900,000,000 and would wrap in 32
  // bits. A larger buffer is accepted and its tail ignored.
  if (static_cast<std::uint64_t>(width) * height * channels > pixels.size())
    return tl::unexpected(std::string("pixel buffer is smaller than the image"));
  Bytes out;
  // Only a starting guess to save reallocations; write_to_sink grows the buffer past it when
  // needed.
  out.reserve(pixels.size() / 2 + 128);
  PngSink sink{&out, {}};
  // Allocated here rather than in write_png, so that libpng's jump never skips the vector's
  // destructor.
  std::vector<png_bytep> rows(height);
  if (!write_png(sink, pixels.data(), width, height, channels, rows.data()))
    return tl::unexpected(std::string(sink.message));
  return out;
}

std::optional<korvex_spaces::Bytes> encode_render_png(nb::handle frame) {
  if (frame.is_none()) return std::nullopt;
  nb::object numpy = import_module("numpy");
  nb::object array = has_attr(frame, "tobytes") && has_attr(frame, "shape")
                         ? nb::borrow(frame)
                         : check(PyObject_CallOneArg(nb::getattr(numpy, "array").ptr(), frame.ptr()));
  // Values are cast, not scaled: a float frame in [0, 1] is nearly black.
  nb::object pixels = check(PyObject_CallMethod(array.ptr(), "astype", "s", "uint8"));
  std::vector<std::uint64_t> shape = extract_u64_vec(nb::getattr(pixels, "shape"));
  // tobytes gives the elements packed in row-major order, even for a strided or transposed view,
  // which is what the index arithmetic below relies on.
  nb::object raw = call_method0(pixels, "tobytes");
  if (!PyBytes_Check(raw.ptr())) raise_not_instance(raw, "bytes");
  // Borrows the storage of raw, which has to stay alive until encoding is done.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.ptr())),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));

  std::uint64_t height = 0, width = 0, channels = 0;
  bool planar = false;
  // The channels-last test comes first, so an ambiguous shape such as (3, 64, 3) is read as 3 rows
  // of 64 RGB pixels, not as planes.
  if (shape.size() == 2) {
    height = shape[0], width = shape[1], channels = 1;
  } else if (shape.size() == 3 && (shape[2] == 3 || shape[2] == 4)) {
    height = shape[0], width = shape[1], channels = shape[2];
  } else if (shape.size() == 3 && (shape[0] == 3 || shape[0] == 4)) {
    channels = shape[0], height = shape[1], width = shape[2], planar = true;
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  // Guards the narrowing casts to 32 bits below; libpng applies its own limits to what passes.
  if (height > kMaxSide || width > kMaxSide) raise_runtime_error("image dimensions exceed the PNG limits");
  if (bytes.size() != height * width * channels) raise_runtime_error("frame bytes do not match its shape");

  tl::expected<Bytes, std::string> png;
  if (planar) {
    Bytes interleaved = chw_to_hwc(bytes, channels, height, width);
    png = encode_png(interleaved, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     static_cast<std::uint32_t>(channels));
  } else {
    png = encode_png(bytes, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                     static_cast<std::uint32_t>(channels));
  }
  if (!png) raise_runtime_error(png.error());
  return std::move(*png);
}

}  // namespace korvex_py
