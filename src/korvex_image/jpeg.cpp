// libjpeg reports errors through error_exit, whose default ends the process;
// ours formats the message and longjmps back. Each stage that may jump runs
// in a function whose frame holds only trivially destructible objects.
#include "korvex_image/jpeg.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <csetjmp>
#include <memory>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace korvex_image {

namespace {

// A progressive image may carry many scans, each a full pass over the
// coefficients; more than this is not an image but an attack on the CPU.
constexpr int kMaxScans = 500;

// manager has to stay the first member: libjpeg knows just the jpeg_error_mgr pointer in
// info->err, and on_error and check_scans cast that pointer back to Failure to reach jump and
// message.
struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
  auto* failure = reinterpret_cast<Failure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  // Lands in the setjmp of the stage that armed jump last, so a stage arms it before its first
  // libjpeg call. The text sits in the caller's Failure and outlives the stage.
  std::longjmp(failure->jump, 1);
}

// Replaces libjpeg's own handler, which counts warnings and can print them. Damage that libjpeg
// merely warns about does not stop a decode.
void ignore_message(j_common_ptr, int) {}

void set_error(Failure& failure, const char* text) { std::snprintf(failure.message, sizeof(failure.message), "%s", text); }

void init_failure(Failure& failure) {
  std::memset(&failure, 0, sizeof(failure));
  // jpeg_std_error fills in every handler, so the two replacements below must come after it.
  jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_error;
  failure.manager.emit_message = ignore_message;
}

// The encoded bytes are left in a malloc'd buffer (*data, *size) that the
// caller frees, also after a failure.
bool write_jpeg(Failure& failure, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                unsigned char** data, unsigned long* size) {
  jpeg_compress_struct info;
  // With the struct zeroed, jpeg_destroy_compress finds no memory manager to release if
  // jpeg_create_compress itself fails. err is set next because creation already reports through
  // it.
  std::memset(&info, 0, sizeof(info));
  info.err = &failure.manager;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, data, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Picks defaults from in_color_space, so that must be set already, and overwrites quality and
  // sampling, so those are set afterwards.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.optimize_coding = FALSE;
  info.smoothing_factor = 0;
  // Component 0 is luma, 1 and 2 are chroma. Factors of 2 against 1 halve chroma in both
  // directions: a 640 x 480 image keeps 320 x 240 samples of each.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

struct Reader {
  jpeg_decompress_struct info;
  jpeg_progress_mgr progress;
  Failure failure;
  bool created = false;
};

// libjpeg calls this while it works. A multi-scan file has its scans read inside
// jpeg_start_decompress, so scan 501 jumps back to the setjmp in read_pixels and is reported like
// a codec error.
void check_scans(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->is_decompressor && info->input_scan_number > kMaxScans) {
    auto* failure = reinterpret_cast<Failure*>(info->err);
    std::snprintf(failure->message, sizeof(failure->message), "JPEG image has more than %d scans", kMaxScans);
    std::longjmp(failure->jump, 1);
  }
}

// Reads the header and chooses the output colour space.
bool read_header(Reader& r, const std::uint8_t* bytes, std::size_t size, JpegOutput output) {
  if (setjmp(r.failure.jump)) return false;
  jpeg_create_decompress(&r.info);
  // Tells the guard in decode_jpeg that there is a decompressor to destroy. Reader lives outside
  // this frame, so the flag keeps its value across a longjmp.
  r.created = true;
  // Creation clears the struct except err and client_data, so the progress hook is attached after
  // it.
  r.progress.progress_monitor = check_scans;
  r.info.progress = &r.progress;
  jpeg_mem_src(&r.info, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&r.info, TRUE);
  const J_COLOR_SPACE in = r.info.jpeg_color_space;
  // libjpeg turns YCCK into CMYK but has no CMYK to RGB conversion, so both leave here as CMYK and
  // decode_jpeg finishes the job with cmyk_to_rgb.
  if (in == JCS_CMYK || in == JCS_YCCK) {
    r.info.out_color_space = JCS_CMYK;
  } else if (in == JCS_GRAYSCALE && output == JpegOutput::Native) {
    r.info.out_color_space = JCS_GRAYSCALE;
  } else {
    r.info.out_color_space = JCS_RGB;
  }
  return true;
}

bool read_pixels(Reader& r, std::uint8_t* out, std::size_t stride) {
  // Armed again because the jump buffer set in read_header died when that function returned.
  if (setjmp(r.failure.jump)) return false;
  jpeg_start_decompress(&r.info);
  // The output size is final after jpeg_start_decompress. The caller sized its buffer from the
  // header, and a longer row would be written past it.
  if (static_cast<std::size_t>(r.info.output_width) * static_cast<std::size_t>(r.info.output_components) != stride) {
    set_error(r.failure, "unexpected JPEG output layout");
    return false;
  }
  while (r.info.output_scanline < r.info.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(r.info.output_scanline) * stride;
    jpeg_read_scanlines(&r.info, &row, 1);
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

// Four CMYK samples to RGB. Adobe writes the samples inverted (255 is no
// ink), which nearly every CMYK JPEG in circulation does.
std::vector<std::uint8_t> cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk, bool inverted) {
  std::vector<std::uint8_t> rgb(cmyk.size() / 4 * 3);
  for (std::size_t i = 0, o = 0; i + 3 < cmyk.size(); i += 4, o += 3) {
    const unsigned k = inverted ? cmyk[i + 3] : 255u - cmyk[i + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[i + c] : 255u - cmyk[i + c];
      // Adding 127 rounds the quotient to nearest: values 200 and 128 give 25727 / 255 = 100, and
      // 255 with 255 gives 255, so the result fits a byte.
      rgb[o + c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
  }
  return rgb;
}

}  // namespace

tl::expected<korvex_spaces::Bytes, std::string> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                            std::uint32_t height, int quality) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return tl::unexpected(fmt::format("cannot encode a {}x{} JPEG image", width, height));
  if (static_cast<std::uint64_t>(width) * height * 3 != rgb.size())
    return tl::unexpected(std::string("pixel buffer does not match the image size"));
  if (quality < 1 || quality > 100) return tl::unexpected(fmt::format("JPEG quality {} is not in 1 to 100", quality));
  Failure failure;
  init_failure(failure);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  const bool ok = write_jpeg(failure, rgb.data(), width, height, quality, &data, &size);
  tl::expected<korvex_spaces::Bytes, std::string> out = tl::unexpected(std::string(failure.message));
  if (ok && data != nullptr) out = korvex_spaces::Bytes(data, data + size);
  std::free(data);
  return out;
}

tl::expected<DecodedFrame, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, JpegOutput output,
                                                    std::uint64_t max_pixels) {
  if (bytes.empty()) return tl::unexpected(std::string("empty JPEG data"));
  auto reader = std::make_unique<Reader>();
  std::memset(&reader->info, 0, sizeof(reader->info));
  std::memset(&reader->progress, 0, sizeof(reader->progress));
  init_failure(reader->failure);
  reader->info.err = &reader->failure.manager;
  // Runs on every later return, and when an allocation throws. Declared after reader, it is
  // destroyed first, while the struct is still there.
  struct Guard {
    Reader& r;
    ~Guard() {
      if (r.created) jpeg_destroy_decompress(&r.info);
    }
  } guard{*reader};

  if (!read_header(*reader, bytes.data(), bytes.size(), output)) return tl::unexpected(std::string(reader->failure.message));
  const std::uint64_t width = reader->info.image_width, height = reader->info.image_height;
  if (width == 0 || height == 0) return tl::unexpected(std::string("JPEG image has a zero dimension"));
  if (width * height > max_pixels) {
    return tl::unexpected(fmt::format("JPEG image of {}x{} exceeds the decoding limit of {} pixels", width, height,
                                      max_pixels));
  }
  const bool cmyk = reader->info.out_color_space == JCS_CMYK;
  // Predicted from the colour space because libjpeg computes output_components later; read_pixels
  // compares the two. A CMYK image 640 pixels wide gives a stride of 2560.
  const std::size_t components = cmyk ? 4 : reader->info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  const std::size_t stride = static_cast<std::size_t>(width) * components;
  std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(height));
  if (!read_pixels(*reader, pixels.data(), stride)) return tl::unexpected(std::string(reader->failure.message));

  DecodedFrame frame;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(height);
  frame.channels = cmyk ? 3 : static_cast<std::uint32_t>(components);
  // The Adobe marker decides how the samples are read. During the conversion both buffers are
  // alive, 7 bytes per pixel in total.
  frame.pixels = cmyk ? cmyk_to_rgb(pixels, reader->info.saw_Adobe_marker != 0) : std::move(pixels);
  return frame;
}

}  // namespace korvex_image
