// PNG through libpng and JPEG through libjpeg(-turbo). Both report errors by
// longjmp, so the parts between setjmp and the jump hold no object with a
// destructor.
#include "korvex_viewer/frame/encode.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

namespace korvex_viewer::frame {

using korvex_spaces::Bytes;

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void png_no_flush(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void png_ignore_warning(png_structp, png_const_charp) {}

bool write_png(const RgbImage& image, Bytes& out, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

void jpeg_ignore_message(j_common_ptr, int) {}

// The encoded bytes are left in a malloc'd buffer (*data, *size) that the
// caller frees, also after a failure.
bool write_jpeg(const RgbImage& image, int quality, unsigned char** data, unsigned long* size) {
  jpeg_compress_struct info;
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_ignore_message;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, data, size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::optional<Bytes> encode(const RgbImage& image, bool png, std::uint8_t quality) {
  const std::uint64_t expected = static_cast<std::uint64_t>(image.width) * image.height * 3;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != expected) return std::nullopt;
  if (png) {
    Bytes out;
    out.reserve(image.pixels.size() / 2 + 128);
    std::vector<png_bytep> rows(image.height);
    if (!write_png(image, out, rows.data())) return std::nullopt;
    return out;
  }
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const bool ok = write_jpeg(image, std::clamp<int>(quality, 1, 100), &data, &size);
  std::optional<Bytes> out;
  if (ok && data != nullptr) out.emplace(data, data + size);
  std::free(data);
  return out;
}

}  // namespace korvex_viewer::frame
