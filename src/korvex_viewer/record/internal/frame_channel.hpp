// The bounded queue between a recording's caller and its encoder thread:
// sending waits while the queue is full, receiving waits while it is empty,
// and either side can close its end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "korvex_spaces/bytes.hpp"

namespace korvex_viewer::record {

// One queued frame, HWC uint8, owned.
struct FrameMsg {
  korvex_spaces::Bytes buf;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
};

class FrameChannel {
 public:
  explicit FrameChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room. False (and the frame dropped) once the receiving end is
  // closed.
  bool send(FrameMsg&& msg);
  // Waits for a frame. Nothing once the sending end is closed and the queue
  // is empty.
  std::optional<FrameMsg> receive();

  // Receivers take what is queued, then see the end.
  void close_sender();
  // Wakes waiting senders with a refusal; queued frames are dropped.
  void close_receiver();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<FrameMsg> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace korvex_viewer::record
