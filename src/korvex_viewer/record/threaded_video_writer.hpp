// A VideoWriter on a thread of its own ("korvex-av1-encode"): the caller only
// moves each frame into a queue of three, so an evaluation loop keeps
// stepping while frames are checked, converted, encoded and written. The
// encoder thread's first error comes back by finish at the latest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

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
  // Unfinished: closes the queue and leaves the thread to finish the file in
  // the background (logged, as is a later failure there).
  ~ThreadedVideoWriter();

  // Queues one frame; waits while three are queued. Frame errors surface
  // here only when the encoder thread has already ended.
  tl::expected<void, Error> push(korvex_spaces::Bytes buf, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t channels);

  // Ends the recording and waits until the file is complete: the Stats, or
  // the encoder thread's first error.
  tl::expected<Stats, Error> finish();

 private:
  struct Outcome;

  ThreadedVideoWriter(std::filesystem::path path, std::shared_ptr<FrameChannel> sender,
                      korvex_base::ProcessThreads::Ended ended, std::shared_ptr<Outcome> outcome);

  tl::expected<Stats, Error> join();
  void drop_sender();

  std::filesystem::path path_;
  std::shared_ptr<FrameChannel> sender_;  // null once finished
  // The encoder thread's end; empty once waited for or let go. A ProcessThreads
  // thread: a writer released unfinished leaves it to complete the recording.
  korvex_base::ProcessThreads::Ended ended_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace korvex_viewer::record
