// Records camera frames (HWC uint8, one fixed size) into an MP4 file with one
// AV1 track: frames are cropped to even sizes, converted to BT.601 YUV 4:2:0,
// encoded, and the packets streamed into the file as they come; finish adds
// the movie box and patches the mdat size. The file is written beside the
// path and put there once complete (internal/buffered_file.hpp). One thread
// at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"
#include "korvex_viewer/record/mp4_boxes.hpp"
#include "korvex_viewer/record/rgb_to_i420.hpp"

namespace korvex_viewer::record {

class Av1Encoder;
class BufferedFile;

// A finished recording: the sample count and the encoded (even) size.
struct Stats {
  std::uint32_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Stats&) const = default;
};

// The encoder's quantizer (0 best to 255) for a quality of 1 (worst) to 100;
// 0 reads as 1 and more than 100 as 100.
int quantizer_for_quality(std::uint8_t quality);

class VideoWriter {
 public:
  // Checks the size (2 to 65535 per side), configures the encoder (fps 0
  // reads as 1) and writes the file's header.
  static tl::expected<VideoWriter, Error> create(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps, std::uint8_t quality);

  VideoWriter(VideoWriter&&) noexcept;
  VideoWriter& operator=(VideoWriter&&) = delete;
  VideoWriter(const VideoWriter&) = delete;
  // A writer released unfinished puts nothing at the path: its unfinished
  // file is discarded, and that is logged as a warning naming the path.
  ~VideoWriter();

  // Encodes one frame of the creation size with 1, 3 or 4 channels.
  tl::expected<void, Error> push(korvex_spaces::ByteSpan data, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t channels);

  // Flushes the encoder, completes the file and puts it at the path. Fails
  // with "no frames were recorded" when nothing was encoded, and with
  // Error::superseded when a newer writer of this process took the path (the
  // encoder is then not flushed); on every failure the path is left as it
  // was and the unfinished file removed.
  tl::expected<Stats, Error> finish() &&;

  // Ends the recording without a word, leaving the path as it was: for a
  // caller that reports the failure that ended it.
  void discard() &&;

  const std::filesystem::path& path() const { return path_; }
  // Where the recording is written until it is complete (absolute).
  const std::filesystem::path& unfinished_path() const;

 private:
  VideoWriter(std::filesystem::path path, std::unique_ptr<Av1Encoder> encoder, std::unique_ptr<BufferedFile> out,
              std::uint32_t width, std::uint32_t height, std::uint32_t fps);

  tl::expected<void, Error> drain(bool flushing);
  tl::expected<Stats, Error> complete_file();

  std::filesystem::path path_;
  std::unique_ptr<Av1Encoder> ctx_;
  std::unique_ptr<BufferedFile> out_;
  std::vector<Sample> samples_;
  I420Planes planes_;
  korvex_spaces::Bytes rgb_;  // 1- and 4-channel frames as RGB, reused
  korvex_spaces::Bytes sequence_header_;  // the first sequence header OBU seen
  std::uint64_t mdat_bytes_ = 0;
  std::uint64_t frames_sent_ = 0;  // frames the encoder took
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
  bool done_ = false;  // finished, or moved from
};

}  // namespace korvex_viewer::record
