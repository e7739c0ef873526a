// A VideoWriter on a thread of its own ("korvex-av1-encode"): the caller only
// moves each frame into a queue of three, so an evaluation loop keeps
// stepping while frames are checked, converted, encoded and written. The
// encoder thread's first error comes back at the first push after it, and
// from finish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/process_threads.hpp"
#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/record/error.hpp"
#include "korvex_viewer/record/video_writer.hpp"

namespace korvex_viewer::record {

class FrameChannel;

class ThreadedVideoWriter {
 public:
  static constexpr std::size_t kQueueFrames = 3;

  // Creates the VideoWriter here (its errors come at once) and starts the
  // encoder thread.
  static tl::expected<ThreadedVideoWriter, Error> create(const std::filesystem::path& path, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps,
                                                         std::uint8_t quality);

  ThreadedVideoWriter(ThreadedVideoWriter&&) noexcept;
  ThreadedVideoWriter& operator=(ThreadedVideoWriter&&) = delete;
  ThreadedVideoWriter(const ThreadedVideoWriter&) = delete;
  // Unfinished: closes the queue (logged, unless end_queue did) and leaves
  // the thread to complete the recording in the background (a failure there
  // is logged), listed in completing_in_background() until it ends.
  ~ThreadedVideoWriter();

  // Queues one frame; waits while three are queued. Once the encoder thread
  // has failed, returns its error at once, and at every later push.
  tl::expected<void, Error> push(korvex_spaces::Bytes buf, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t channels);

  // Ends the recording and waits until the file is complete: the Stats, or
  // the encoder thread's first error.
  tl::expected<Stats, Error> finish();

  // Ends the queue without waiting: the encoder thread completes the
  // recording with the frames queued; finish() then returns its outcome.
  void end_queue();
  // Ready once the encoder thread has ended; empty once finished.
  korvex_base::ProcessThreads::Ended ended() const { return ended_; }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& unfinished_path() const { return unfinished_path_; }

  // A recording let go unfinished whose encoder thread still runs.
  struct Completing {
    std::filesystem::path path;
    std::filesystem::path unfinished_path;
    korvex_base::ProcessThreads::Ended ended;
  };
  // Those of this process (a forked child has none of its parent's).
  static std::vector<Completing> completing_in_background();

 private:
  struct Outcome;

  ThreadedVideoWriter(std::filesystem::path path, std::filesystem::path unfinished_path,
                      std::shared_ptr<FrameChannel> sender, korvex_base::ProcessThreads::Ended ended,
                      std::shared_ptr<Outcome> outcome);

  tl::expected<Stats, Error> join();
  void drop_sender();

  std::filesystem::path path_;
  std::filesystem::path unfinished_path_;
  std::shared_ptr<FrameChannel> sender_;  // null once the queue is ended
  // The encoder thread's end; empty once waited for or let go. A ProcessThreads
  // thread: a writer released unfinished leaves it to complete the recording.
  korvex_base::ProcessThreads::Ended ended_;
  std::shared_ptr<Outcome> outcome_;
  // The encoder thread's error once a push has returned it: every later push
  // returns it, and finish once more.
  std::optional<Error> failed_;
};

}  // namespace korvex_viewer::record
