// PNG through the endpoint library's encoder and JPEG through libjpeg(-turbo),
// which reports errors by longjmp, so the parts between setjmp and the jump
// hold no object with a destructor.
#include "korvex_viewer/frame/encode.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "korvex/image/png.hpp"

namespace korvex_viewer::frame {

using korvex_spaces::Bytes;

namespace {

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
    auto out = korvex::image::encode_png(image.pixels, image.width, image.height, 3);
    if (!out) return std::nullopt;
    return std::move(*out);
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
