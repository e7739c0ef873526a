// Runs one environment or model operation as its own task and waits for it at
// most a given time. On expiry the task is told to stop at its next wait and
// left behind: whatever it delivers later is dropped, so it never reaches the
// caller's state again. The operation is a callable returning the awaitable;
// it is kept alive (with everything it captured) by the task itself.
//
//   auto r = co_await run_bounded([env = group_env, req = std::move(req)]() mutable {
//     return env.step(std::move(req));
//   }, spec.step_timeout);
//   if (!r) return prepared_timeout;  // or: the task ended without a result
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/duration.hpp"

namespace korvex_runtime {

enum class BoundedFailure : std::uint8_t {
  TimedOut,
  // The task ended without a value (it threw or was stopped from elsewhere).
  NoResult,
};

namespace detail {

template <typename A>
struct awaitable_value;
template <typename T, typename Ex>
struct awaitable_value<asio::awaitable<T, Ex>> {
  using type = T;
};

// Tells the operation's task to stop when the caller leaves, in every
// outcome; harmless once the task has finished.
class StopOnExit {
 public:
  StopOnExit(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    asio::post(strand_, [signal = std::move(signal_)] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

template <typename T>
asio::awaitable<bool> ready_before(korvex_base::async::OneshotReceiver<T>& rx, korvex_base::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto deadline = korvex_base::deadline_after(limit);
  // A limit beyond the clock's range is no limit.
  if (!deadline) {
    co_await rx.wait();
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto first = co_await (rx.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace detail

// What a raced operation left: its value when it had arrived by the time the
// race was decided, and whether the race saw the answer (a value, or the
// operation's end without one) before anything else.
template <typename T>
struct RaceOutcome {
  std::optional<T> value;
  bool answered_first = false;
};

// Runs `operation` as its own task on a strand of its own and awaits
// `race(answer)`, which waits for the operation's answer against whatever
// may end the wait first (a deadline, a cancellation) and returns true when
// the answer came first; the race runs on a strand of its own too, and
// `race` is kept alive until it has ended. When this returns, in every
// outcome, the operation's task is told to stop at its next wait and left
// to end on its own.
template <typename F, typename Race,
          typename T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<RaceOutcome<T>> race_stoppable(F operation, Race race) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto [tx, rx] = korvex_base::async::make_oneshot<T>();
  detail::StopOnExit stop(strand, signal);

  asio::co_spawn(
      strand,
      [operation = std::move(operation), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        T value = co_await operation();
        (void)tx.send(std::move(value));
      },
      // The handler owns the signal: its slot stays valid while the task runs.
      asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));

  asio::awaitable<bool> first = race(rx);
  RaceOutcome<T> out;
  out.answered_first = co_await asio::co_spawn(asio::make_strand(executor), std::move(first), asio::use_awaitable);
  // An answer that is already there when the race is decided still counts:
  // the operation is looked at after the race.
  if (auto value = rx.try_receive()) out.value.emplace(std::move(*value));
  co_return out;
}

template <typename F, typename T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<tl::expected<T, BoundedFailure>> run_bounded(F operation, korvex_base::Duration limit) {
  auto in_time = [limit](korvex_base::async::OneshotReceiver<T>& answer) {
    return detail::ready_before(answer, limit);
  };
  RaceOutcome<T> raced = co_await race_stoppable(std::move(operation), std::move(in_time));
  if (raced.value) co_return std::move(*raced.value);
  co_return tl::unexpected(raced.answered_first ? BoundedFailure::NoResult : BoundedFailure::TimedOut);
}

}  // namespace korvex_runtime
