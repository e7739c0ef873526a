/*
 * Tests the writer that queues frames and encodes them on a thread of its own. A push can
 * therefore succeed for a frame that is refused later, and the error reaches the caller at a
 * following push and at finish. The tests also cover a writer released without finish, whose work
 * goes on in the background, so they wait with a deadline or on the listed completion before they
 * look at the file. Log captures are opened before the writers, so that messages from the writers'
 * release are recorded too.
 */
#include "korvex_viewer/record/threaded_video_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "korvex_base/log.hpp"
#include "korvex_viewer/record/recording_checks.hpp"

namespace korvex_viewer::record {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

using ThreadedVideoWriterTest = testing::RecordingDirTest;

Bytes frame(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int t) {
  Bytes out(static_cast<std::size_t>(width) * height * channels);
  // The offset of 3 * t makes successive frames differ; values wrap at 256.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 3 * t);
  return out;
}

// The thread names itself once it runs, so look for a while.
bool has_thread_named(const std::string& name) {
  // The deadline keeps a missing thread from hanging the test, and the do loop makes at least one
  // scan even so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      // A thread may end between the listing and the read. Its comm then yields no line and is
      // skipped.
      if (std::getline(comm, line) && line == name) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST_F(ThreadedVideoWriterTest, EncodesQueuedFramesOnItsNamedThreadAndFinishReturnsTheStats) {
  const fs::path path = dir_ / "out.mp4";
  // The odd size is cut to even, so the stats below report 32x20 for 33x21.
  auto writer = ThreadedVideoWriter::create(path, 33, 21, 25, 60);
  ASSERT_TRUE(writer) << to_string(writer.error());
  // Linux keeps the first 15 bytes of "korvex-av1-encode".
  EXPECT_TRUE(has_thread_named("korvex-av1-enco"));
  for (int t = 0; t < 20; ++t) ASSERT_TRUE(writer->push(frame(33, 21, 3, t), 33, 21, 3));
  auto stats = writer->finish();
  ASSERT_TRUE(stats) << to_string(stats.error());
  EXPECT_EQ(*stats, (Stats{20, 32, 20}));
  const testing::BoxMap boxes = testing::walk_file(testing::read_file(path));
  EXPECT_EQ(boxes.count("moov"), 1u);
}

TEST_F(ThreadedVideoWriterTest, AFrameErrorComesBackAtTheNextPushAndFromFinishAndPutsNothingAtThePath) {
  const fs::path path = dir_ / "bad.mp4";
  // Declared outside the block, so that it outlives the writer and sees what its destructor logs.
  korvex_base::log::testing::Capture capture("warn");
  {
    auto writer = ThreadedVideoWriter::create(path, 16, 16, 30, 80);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->push(frame(16, 16, 3, 0), 16, 16, 3));
    EXPECT_TRUE(writer->push(frame(16, 16, 2, 1), 16, 16, 2));  // queued: the encoder thread refuses it
    // The pushes after the error return it, never blocking on a recording
    // that has already failed.
    int refused = 0;
    // The refusal happens on the other thread, so an unknown number of pushes still succeed first.
    // The loop allows about five seconds for it, sleeping 1 ms per accepted push, and then wants
    // three refusals to show that the error stays.
    for (int t = 0; t < 5000 && refused < 3; ++t) {
      auto pushed = writer->push(frame(16, 16, 3, t), 16, 16, 3);
      if (!pushed) {
        ++refused;
        EXPECT_EQ(to_string(pushed.error()), "frame is not a 1/3/4-channel HWC image");
      }
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(refused, 3);
    auto stats = writer->finish();
    ASSERT_FALSE(stats);
    EXPECT_EQ(to_string(stats.error()), "frame is not a 1/3/4-channel HWC image");
    // A failed finish ends the writer as well: the frame error is given once by finish, then the
    // general refusal.
    EXPECT_EQ(to_string(writer->finish().error()), "video writer already finished");
    EXPECT_FALSE(fs::exists(path));
    // The folder is checked as well as the path, since an unfinished file has a name of its own.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  EXPECT_TRUE(capture.records().empty());  // no release warning after a finish that failed
}

TEST_F(ThreadedVideoWriterTest, AnOlderWriterLetGoIsDroppedInTheBackgroundAndListedUntilItEnds) {
  const fs::path path = dir_ / "retried.mp4";
  // Captured from info up, as the message looked for at the end need not be a warning.
  korvex_base::log::testing::Capture capture("info");
  std::filesystem::path unfinished;
  {
    // Locals are destroyed in reverse order, so the older writer is released last, after the newer
    // one has put its recording at the path.
    auto older = ThreadedVideoWriter::create(path, 16, 16, 30, 80);
    ASSERT_TRUE(older);
    unfinished = older->unfinished_path();
    for (int t = 0; t < 5; ++t) ASSERT_TRUE(older->push(frame(16, 16, 3, t), 16, 16, 3));
    auto newer = ThreadedVideoWriter::create(path, 16, 16, 30, 80);
    ASSERT_TRUE(newer);
    for (int t = 0; t < 2; ++t) ASSERT_TRUE(newer->push(frame(16, 16, 3, t), 16, 16, 3));
    ASSERT_TRUE(newer->finish());
  }
  // The older writer may have ended before this call. It is then not in the list and there is
  // nothing to wait for.
  std::vector<ThreadedVideoWriter::Completing> completing = ThreadedVideoWriter::completing_in_background();
  for (const auto& c : completing) {
    if (c.unfinished_path == unfinished) {
      EXPECT_EQ(c.path, path);
      c.ended.wait();
    }
  }
  // Once its end has been signalled, the writer must be gone from the list.
  for (const auto& c : ThreadedVideoWriter::completing_in_background()) EXPECT_NE(c.unfinished_path, unfinished);
  ASSERT_TRUE(testing::have_ffprobe());
  // Two frames are the newer recording; the older one had five queued.
  EXPECT_EQ(testing::ffprobe_frame_count(path), 2);
  EXPECT_FALSE(fs::exists(unfinished));
  bool said = false;
  for (const auto& r : capture.records()) said |= r.message.find("took its place") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(ThreadedVideoWriterTest, UseAfterFinishIsRefused) {
  auto writer = ThreadedVideoWriter::create(dir_ / "twice.mp4", 16, 16, 30, 80);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->push(frame(16, 16, 3, 0), 16, 16, 3));
  ASSERT_TRUE(writer->finish());
  // A finish that succeeded is not repeated: the second call gives an error and not the same
  // stats.
  auto again = writer->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "video writer already finished");
  auto pushed = writer->push(frame(16, 16, 3, 1), 16, 16, 3);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(to_string(pushed.error()), "video writer already finished");
}

TEST_F(ThreadedVideoWriterTest, FinishWithoutFramesFails) {
  auto writer = ThreadedVideoWriter::create(dir_ / "empty.mp4", 16, 16, 30, 80);
  ASSERT_TRUE(writer);
  auto stats = writer->finish();
  ASSERT_FALSE(stats);
  EXPECT_EQ(to_string(stats.error()), "no frames were recorded");
}

TEST_F(ThreadedVideoWriterTest, CreationErrorsComeAtOnce) {
  auto writer = ThreadedVideoWriter::create(dir_ / "small.mp4", 1, 100, 30, 80);
  // The size is checked by create itself, so the caller learns of it without pushing a frame.
  ASSERT_FALSE(writer);
  EXPECT_EQ(to_string(writer.error()), "frame too small to record: 1x100");
}

TEST_F(ThreadedVideoWriterTest, AWriterReleasedUnfinishedWarnsAndIsCompletedInTheBackground) {
  const fs::path path = dir_ / "dropped.mp4";
  korvex_base::log::testing::Capture capture("warn");
  {
    auto writer = ThreadedVideoWriter::create(path, 16, 16, 30, 80);
    ASSERT_TRUE(writer);
    for (int t = 0; t < 5; ++t) ASSERT_TRUE(writer->push(frame(16, 16, 3, t), 16, 16, 3));
  }
  const auto records = capture.records();
  // At least one and not exactly one, because the background thread may log more by now. The first
  // record must be the release warning that names the path.
  ASSERT_GE(records.size(), 1u);
  EXPECT_NE(records[0].message.find(path.string()), std::string::npos) << records[0].message;
  // The detached thread finishes the file by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool complete = false;
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    // While no file stands at the path, read_file gives no bytes and walk_file an empty map, so
    // the count is 0 and the loop tries again.
    complete = testing::walk_file(testing::read_file(path)).count("moov") == 1;
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(complete);
}

}  // namespace
}  // namespace korvex_viewer::record
