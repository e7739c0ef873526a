// The recorder's error: fixed texts for its own checks, the file system's
// text for I/O failures and the encoder's reason or status for encoder
// failures. to_string builds every display text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace korvex_viewer::record {

struct Error {
  enum class Kind : std::uint8_t {
    FrameTooSmall,     // width/height: the creation size
    FrameTooLarge,     // width/height: the creation size
    EncoderConfig,     // detail: the encoder's reason
    Io,                // detail: the operating system's text
    FrameSizeChanged,  // expected_*: creation size; width/height: the frame's
    NotHwcImage,
    FrameSubmit,    // detail: the encoder status
    PacketReceive,  // detail: the encoder status
    FlushIncomplete,
    NoFrames,
    TrackTooLarge,  // count: the number of samples; a box or sample size past 32 bits
    AlreadyFinished,
    ThreadExited,
    ThreadPanicked,
    Superseded,  // detail: the path; a newer writer of the process took it
  };

  Kind kind = Kind::Io;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t expected_width = 0;
  std::uint32_t expected_height = 0;
  std::uint64_t count = 0;
  std::string detail;

  static Error of(Kind kind) { return Error{kind, 0, 0, 0, 0, 0, {}}; }
  static Error with_detail(Kind kind, std::string detail) { return Error{kind, 0, 0, 0, 0, 0, std::move(detail)}; }
  static Error sized(Kind kind, std::uint32_t width, std::uint32_t height) {
    return Error{kind, width, height, 0, 0, 0, {}};
  }
  static Error size_changed(std::uint32_t expected_width, std::uint32_t expected_height, std::uint32_t width,
                            std::uint32_t height) {
    return Error{Kind::FrameSizeChanged, width, height, expected_width, expected_height, 0, {}};
  }
  // An errno value as the operating system describes it.
  static Error io(int errnum);
  // A file that could not be created: the path (quoted) before the
  // operating system's text, so a missing folder is told apart from the
  // file itself.
  static Error cannot_create(const std::filesystem::path& path, int errnum);
  // A path that names a FIFO, a device or a socket, not a file to record to.
  static Error not_regular_file(const std::filesystem::path& path);
  // A recording that a newer writer of the same path, in this process, took
  // the place of: it is not put at the path.
  static Error superseded(const std::filesystem::path& path);

  bool operator==(const Error&) const = default;
};

std::string to_string(const Error& e);

}  // namespace korvex_viewer::record

template <>
struct fmt::formatter<korvex_viewer::record::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const korvex_viewer::record::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(korvex_viewer::record::to_string(e), ctx);
  }
};
