/*
 * Checks a bounded queue of frames between threads: a send into a full queue blocks until a
 * receive frees a slot, queued frames outlive the sender's close, and closing the receiver makes
 * blocked and later sends fail.
 */
#include "korvex_viewer/record/internal/frame_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvex_viewer::record {
namespace {

// The width doubles as a serial number, by which the tests tell which message came out.
FrameMsg msg(std::uint32_t width) { return FrameMsg{{1, 2, 3}, width, 1, 3}; }

TEST(FrameChannel, AFourthSendWaitsUntilTheReceiverTakesTheFirst) {
  FrameChannel channel(3);
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(channel.send(msg(i)));
  std::atomic<bool> fourth_sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(channel.send(msg(4)));
    fourth_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fourth_sent.load());
  auto first = channel.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1u);
  // Joining before the receive above would hang, since the fourth send needs the freed slot.
  sender.join();
  EXPECT_TRUE(fourth_sent.load());
}

TEST(FrameChannel, TheReceiverTakesWhatIsQueuedThenSeesTheEnd) {
  FrameChannel channel(3);
  ASSERT_TRUE(channel.send(msg(1)));
  ASSERT_TRUE(channel.send(msg(2)));
  channel.close_sender();
  EXPECT_EQ(channel.receive()->width, 1u);
  EXPECT_EQ(channel.receive()->width, 2u);
  EXPECT_FALSE(channel.receive());
}

TEST(FrameChannel, AClosedReceiverRefusesWaitingAndLaterSenders) {
  FrameChannel channel(1);
  ASSERT_TRUE(channel.send(msg(1)));
  std::atomic<int> refused{0};
  std::thread waiting([&] { refused += channel.send(msg(2)) ? 0 : 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The one slot is still taken, so only this close can end the waiting send.
  channel.close_receiver();
  waiting.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(channel.send(msg(3)));
}

}  // namespace
}  // namespace korvex_viewer::record
