// Display texts of the recorder's errors.
#include "korvex_viewer/record/error.hpp"

#include "korvex_base/os_error.hpp"
#include "korvex_base/text.hpp"

namespace korvex_viewer::record {

// The number is turned into text here, so the error keeps the message and not errnum; to_string
// returns that text unchanged.
Error Error::io(int errnum) { return with_detail(Kind::Io, korvex_base::os_error_text(errnum)); }

Error Error::cannot_create(const std::filesystem::path& path, int errnum) {
  return with_detail(Kind::Io,
                     fmt::format("cannot create {}: {}", korvex_base::quoted(path.native()), korvex_base::os_error_text(errnum)));
}

// Shares Kind::Io with cannot_create, so only the text tells the two apart. There is no errnum to
// pass, as the reason is fixed.
Error Error::not_regular_file(const std::filesystem::path& path) {
  return with_detail(Kind::Io, fmt::format("cannot create {}: not a regular file", korvex_base::quoted(path.native())));
}

// Here detail holds just the quoted path, and to_string builds the sentence around it; a full
// sentence here would end up nested in another.
Error Error::superseded(const std::filesystem::path& path) {
  return with_detail(Kind::Superseded, korvex_base::quoted(path.native()));
}

// Which fields are read depends on the kind, so whoever builds an Error must fill those its case
// prints: the sizes, detail or count.
std::string to_string(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::FrameTooSmall:
      return fmt::format("frame too small to record: {}x{}", e.width, e.height);
    case K::FrameTooLarge:
      return fmt::format("frame too large to record: {}x{} (max 65535 per side)", e.width, e.height);
    case K::EncoderConfig:
      return fmt::format("AV1 encoder context creation failed: {}", e.detail);
    case K::Io:
      return e.detail;
    case K::FrameSizeChanged:
      // Expected size first, then the one that came: 640x480 followed by 320x240 reads "expected
      // 640x480, got 320x240".
      return fmt::format("frame size changed mid-recording: expected {}x{}, got {}x{}", e.expected_width,
                         e.expected_height, e.width, e.height);
    case K::NotHwcImage:
      return "frame is not a 1/3/4-channel HWC image";
    case K::FrameSubmit:
      return fmt::format("AV1 encoder frame submission failed: {}", e.detail);
    case K::PacketReceive:
      return fmt::format("AV1 encoder packet retrieval failed: {}", e.detail);
    case K::FlushIncomplete:
      return "AV1 encoder did not report completion after the flush";
    case K::NoFrames:
      return "no frames were recorded";
    case K::TrackTooLarge:
      return fmt::format("recording too large for one MP4 track: {} frames", e.count);
    case K::AlreadyFinished:
      return "video writer already finished";
    case K::ThreadExited:
      return "encoder thread exited unexpectedly";
    case K::ThreadPanicked:
      return "encoder thread panicked";
    case K::Superseded:
      return fmt::format("a newer recording at {} took its place: this recording was dropped", e.detail);
  }
  // Reached only when kind matches no case. With no default label in the switch, compilers can
  // warn when a new Kind lacks its text.
  return "unknown recorder error";
}

}  // namespace korvex_viewer::record
