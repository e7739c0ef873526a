/*
 * Compares the text of recording errors, built through their factory functions, with the exact
 * wording a user would read. The rows cover plain kinds, kinds that carry sizes, a path or a
 * detail, and system errors given by number.
 */
#include "korvex_viewer/record/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvex_viewer::record {
namespace {

TEST(RecordError, DisplayTexts) {
  using K = Error::Kind;
  Error many = Error::of(K::TrackTooLarge);
  // The count is set by hand after of(), which takes only the kind. 5000000000 does not fit in 32
  // bits, so the last row also shows that the full value is kept and printed.
  many.count = 5000000000;
  struct Case {
    Error error;
    const char* text;
  };
  // Error number 2 is turned into the system's own message, with the number repeated behind it.
  // Paths are expected in double quotes, which keeps one with a space in it readable.
  const Case cases[] = {
      {Error::sized(K::FrameTooSmall, 1, 100), "frame too small to record: 1x100"},
      {Error::sized(K::FrameTooLarge, 70000, 10), "frame too large to record: 70000x10 (max 65535 per side)"},
      {Error::size_changed(240, 180, 241, 181), "frame size changed mid-recording: expected 240x180, got 241x181"},
      {Error::of(K::NotHwcImage), "frame is not a 1/3/4-channel HWC image"},
      {Error::of(K::NoFrames), "no frames were recorded"},
      {Error::of(K::AlreadyFinished), "video writer already finished"},
      {Error::of(K::ThreadExited), "encoder thread exited unexpectedly"},
      {Error::of(K::ThreadPanicked), "encoder thread panicked"},
      {Error::io(2), "No such file or directory (os error 2)"},
      {Error::cannot_create("/no/such dir/a.mp4", 2),
       "cannot create \"/no/such dir/a.mp4\": No such file or directory (os error 2)"},
      {Error::not_regular_file("/tmp/a pipe"), "cannot create \"/tmp/a pipe\": not a regular file"},
      {Error::with_detail(K::EncoderConfig, "invalid speed 11"), "AV1 encoder context creation failed: invalid speed 11"},
      {Error::with_detail(K::FrameSubmit, "Failure"), "AV1 encoder frame submission failed: Failure"},
      {Error::with_detail(K::PacketReceive, "Failure"), "AV1 encoder packet retrieval failed: Failure"},
      {Error::of(K::FlushIncomplete), "AV1 encoder did not report completion after the flush"},
      {Error::superseded("/videos/run.mp4"),
       "a newer recording at \"/videos/run.mp4\" took its place: this recording was dropped"},
      {many, "recording too large for one MP4 track: 5000000000 frames"},
  };
  // Both ways to get the text are compared, so to_string and the fmt formatter cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace korvex_viewer::record
