/*
 * Checks a channel that carries one value, from the side that sends and the side that receives.
 * The early tests fix the outcome by choosing the order of send, wait, close and drop around
 * poll(). The later ones race receivers against timers, then account for the value afterwards: it
 * must still be there to receive, or its reference count must be back to one.
 */
#include "korvex_base/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "korvex_base/async/run_util.hpp"

using korvex_base::async::make_oneshot;
using korvex_base::async::OneshotReceiver;
using korvex_base::async::OneshotSender;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> receive_into(OneshotReceiver<std::string> rx, std::optional<std::string>& out) {
  out = co_await rx.receive();
}

TEST(Oneshot, DeliversAValueSentBeforeOrAfterTheWait) {
  // With send_first the value is waiting when the receiver arrives; otherwise poll() parks the
  // receiver first and the send has to wake it.
  for (bool send_first : {true, false}) {
    asio::io_context ctx;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<std::string> got;
    if (send_first) {
      EXPECT_TRUE(tx.send("reply").has_value());
    }
    korvex_test::spawn(ctx, receive_into(std::move(rx), got));
    ctx.poll();
    if (!send_first) {
      EXPECT_TRUE(tx.send("reply").has_value());
    }
    ctx.restart();
    ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 2s));
    EXPECT_EQ(got, "reply");
  }
}

TEST(Oneshot, ReceiverSeesTheSenderGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_oneshot<std::string>();
  // Filled beforehand, so that an empty result proves the coroutine ran and stored none.
  std::optional<std::string> got = "unset";
  korvex_test::spawn(ctx, receive_into(std::move(rx), got));
  ctx.poll();
  { auto gone = std::move(tx); }
  ctx.restart();
  ASSERT_TRUE(korvex_test::run_threads(ctx, 1, 2s));
  EXPECT_FALSE(got.has_value());
}

TEST(Oneshot, SenderGetsItsValueBackWhenTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  // A refused send hands the value back as the error, so the caller does not lose it.
  auto r = tx.send("lost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lost");
  // A spent sender refuses too.
  EXPECT_FALSE(tx.send("again").has_value());
}

TEST(Oneshot, OnlyOneValueIsEverDelivered) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.is_ready());
  EXPECT_FALSE(rx.try_receive());
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_FALSE(tx.send(2).has_value());
  EXPECT_TRUE(rx.is_ready());
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.try_receive());
}

TEST(Oneshot, WaitLosingARaceTakesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = make_oneshot<int>();
  int lost_races = 0;
  std::optional<int> got;
  korvex_test::spawn(ctx, [](OneshotReceiver<int>& r, int& lost, std::optional<int>& g) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      // Uses wait(), which leaves the value in place for the receive() after the loop.
      auto res = co_await (r.wait() || korvex_test::sleep_for(50us));
      if (res.index() == 1) ++lost;
    }
    g = co_await r.receive();
  }(rx, lost_races, got));
  // The value is sent only once every wait has lost its race, however long
  // the machine takes to run them.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lost_races < 5 && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
  // Sending any earlier could let the value win a race, and fewer than five would be lost.
  ASSERT_EQ(lost_races, 5);
  ASSERT_TRUE(tx.send(42).has_value());
  ctx.restart();
  ASSERT_TRUE(korvex_test::run_threads(ctx, 2, 5s));
  EXPECT_EQ(lost_races, 5);
  EXPECT_EQ(got, 42);
}

// Atomic because the coroutines run on four threads while a further thread sends.
struct AbandonStats {
  std::atomic<int> received{0};
  std::atomic<int> closed{0};
  std::atomic<int> handed_back{0};
  std::atomic<int> timed_out{0};
};

// Owns the receiver, so its end closes the slot whatever happened. Index 0 means the receive
// finished, with a value or with none because the sender had gone; index 1 means the timer won.
asio::awaitable<void> wait_briefly(OneshotReceiver<std::shared_ptr<int>> rx, AbandonStats& st, int i) {
  auto r = co_await (rx.receive() || korvex_test::sleep_for(std::chrono::microseconds(i % 30)));
  if (r.index() == 0) {
    if (std::get<0>(r).has_value()) {
      ++st.received;
    } else {
      ++st.closed;
    }
  } else {
    ++st.timed_out;
  }
  // rx is dropped here: the slot is abandoned if nothing was received.
}

TEST(Oneshot, AbandonRacesLoseNothingAndLeakNothing) {
  auto value = std::make_shared<int>(7);
  AbandonStats st;
  constexpr int kSlots = 2000;
  {
    // The inner scope destroys the context, the coroutine frames and the senders before the
    // references to value are counted.
    asio::io_context ctx;
    std::vector<OneshotSender<std::shared_ptr<int>>> senders;
    for (int i = 0; i < kSlots; ++i) {
      auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
      senders.push_back(std::move(tx));
      korvex_test::spawn(ctx, wait_briefly(std::move(rx), st, i));
    }
    std::thread sender([&] {
      for (int i = 0; i < kSlots; ++i) {
        // Every third sender is dropped: 2000 / 3 = 666 of them, which leaves 1334 that send.
        // Those are the upper limits for closed and received below; timeouts make the real numbers
        // smaller.
        if (i % 3 == 2) {
          senders[i] = {};  // walk away without sending
          continue;
        }
        // A copy handed back dies with the temporary result, so a refused send keeps no reference.
        if (!senders[i].send(value).has_value()) ++st.handed_back;
      }
    });
    ASSERT_TRUE(korvex_test::run_threads(ctx, 4, 20s));
    sender.join();
  }
  // Each coroutine records exactly one outcome, whichever way the race went.
  EXPECT_EQ(st.received + st.closed + st.timed_out, kSlots);
  EXPECT_LE(st.received.load(), kSlots - kSlots / 3);
  EXPECT_LE(st.closed.load(), kSlots / 3);
  // Every copy handed out was received, handed back or dropped with its slot.
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
