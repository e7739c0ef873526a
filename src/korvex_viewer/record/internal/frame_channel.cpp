// A mutex and two condition variables: one frame moves per lock.
#include "korvex_viewer/record/internal/frame_channel.hpp"

#include <utility>

namespace korvex_viewer::record {

// Frames pass first in, first out through one queue under one mutex, each side signalling the
// other after it has changed the state and let go of the lock.
bool FrameChannel::send(FrameMsg&& msg) {
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
  if (receiver_closed_) return false;
  queue_.push_back(std::move(msg));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

std::optional<FrameMsg> FrameChannel::receive() {
  std::unique_lock<std::mutex> lock(mu_);
  not_empty_.wait(lock, [&] { return sender_closed_ || !queue_.empty(); });
  // The wait also ends on a closed sender, so an empty queue here means the end; frames queued
  // before the close still come out first.
  if (queue_.empty()) return std::nullopt;
  FrameMsg msg = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return msg;
}

void FrameChannel::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sender_closed_ = true;
  }
  not_empty_.notify_all();
}

void FrameChannel::close_receiver() {
  // Declared outside the locked block, so the dropped frames' buffers are freed after the lock is
  // released.
  std::deque<FrameMsg> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_closed_ = true;
    dropped.swap(queue_);
  }
  not_full_.notify_all();
}

}  // namespace korvex_viewer::record
