// One environment or model call run under a time limit, with an exception
// it throws carried back to the caller instead of being lost with the
// abandoned task.
//
// The call runs as a task of its own on the caller's executor (so it can be
// left behind when the limit passes) and answers through one reply slot that
// the call and the limit's timer race for: the first to arrive decides it.
// The caller waits on that slot alone, so a call that answers in time costs
// no second task, no strand and no cancelled branch.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_runtime/bounded.hpp"

namespace korvex_runtime::driver {

namespace detail {

// The reply slot the call and its timer race for.
template <typename Caught>
class CallRace {
 public:
  explicit CallRace(korvex_base::async::OneshotSender<Caught> tx) : tx_(std::move(tx)) {}

  // Delivers `value` unless the slot was already decided.
  void decide(Caught value) {
    auto tx = take();
    if (tx) (void)tx->send(std::move(value));
  }
  // The call's task has ended: a slot it left undecided is closed, so the
  // caller learns the call ended without a result.
  void call_ended() {
    auto tx = take();
    std::lock_guard lock(mu_);
    call_ended_ = true;
  }
  bool call_has_ended() const {
    std::lock_guard lock(mu_);
    return call_ended_;
  }

 private:
  std::optional<korvex_base::async::OneshotSender<Caught>> take() {
    std::lock_guard lock(mu_);
    if (!tx_) return std::nullopt;
    std::optional<korvex_base::async::OneshotSender<Caught>> tx(std::move(*tx_));
    tx_.reset();
    return tx;
  }

  mutable std::mutex mu_;
  std::optional<korvex_base::async::OneshotSender<Caught>> tx_;
  bool call_ended_ = false;
};

}  // namespace detail

// The call's value, or none when the limit passed first (the call is then
// told to stop and left behind). A limit beyond the clock's range is none.
// The caller's executor must run the call's task and the caller one at a
// time (a strand or a single thread).
template <typename F, typename T = typename korvex_runtime::detail::awaitable_value<std::invoke_result_t<F&>>::type>
asio::awaitable<std::optional<T>> call_within(F call, korvex_base::Duration limit) {
  struct TimedOut {};
  using Caught = std::variant<T, std::exception_ptr, TimedOut>;
  using Race = detail::CallRace<Caught>;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [tx, rx] = korvex_base::async::make_oneshot<Caught>();
  auto race = std::make_shared<Race>(std::move(tx));
  auto stop = std::make_shared<asio::cancellation_signal>();
  const auto deadline = korvex_base::deadline_after(limit);

  asio::co_spawn(
      executor,
      [call = std::move(call), race, deadline]() mutable -> asio::awaitable<void> {
        struct Ended {
          std::shared_ptr<Race> race;
          ~Ended() { race->call_ended(); }
        } ended{race};
        // A call that ran on the executor's only thread (a local run's
        // calling thread runs the model there) kept the timer from firing
        // while it ran: running when the limit passed, it has lost the race
        // all the same. (One that only started once the limit was due, as
        // with a zero limit, is decided by whoever comes first, as before.)
        const bool started_in_time = deadline && std::chrono::steady_clock::now() < *deadline;
        auto late = [&] { return started_in_time && std::chrono::steady_clock::now() >= *deadline; };
        try {
          auto op = call();
          T value = co_await std::move(op);
          if (late()) {
            race->decide(Caught(std::in_place_index<2>));
          } else {
            race->decide(Caught(std::in_place_index<0>, std::move(value)));
          }
        } catch (...) {
          if (late()) {
            race->decide(Caught(std::in_place_index<2>));
          } else {
            race->decide(Caught(std::in_place_index<1>, std::current_exception()));
          }
        }
      },
      // The handler owns the signal: its slot stays valid while the task runs.
      asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));

  // Whatever way the caller leaves, a call still running is told to stop.
  struct StopOnLeave {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> stop;
    std::shared_ptr<Race> race;
    ~StopOnLeave() {
      if (race->call_has_ended()) return;
      asio::post(executor, [stop = std::move(stop)] { stop->emit(asio::cancellation_type::terminal); });
    }
  } stop_on_leave{executor, stop, race};

  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(executor, *deadline);
    timer->async_wait([race](std::error_code ec) {
      if (!ec) race->decide(Caught(std::in_place_index<2>));
    });
  }

  std::optional<Caught> outcome = co_await rx.receive();
  if (!outcome) throw std::runtime_error("call ended without a result");
  if (outcome->index() == 2) co_return std::nullopt;
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  co_return std::move(std::get<0>(*outcome));
}

}  // namespace korvex_runtime::driver
