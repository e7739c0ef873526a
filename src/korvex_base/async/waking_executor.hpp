// A thread that runs its own io_context and, while its tasks wait on a
// transport, sleeps inside that transport's wait (WaitDriver::drive_until)
// instead of inside the context: work other threads hand the context then
// must wake the transport's wait, or it would sit there until the slice
// ends. `DriveWake` is what the two sides share, and `WakingExecutor` the
// context's executor that pokes it whenever another thread hands work in.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "korvex_base/async/wait_driver.hpp"

namespace korvex_base::async {

class DriveWake {
 public:
  // Created on the thread that runs the context; only that thread drives.
  DriveWake();

  // The owning thread is about to sleep in `driver`'s wait, or is back from
  // it (null). Work handed in after `enter` wakes the driver; work handed in
  // before it is found by the context poll that must follow `enter`.
  void enter(std::shared_ptr<WaitDriver> driver);
  void leave();

  // Another thread has handed the context work: the wait the owner sleeps
  // in, if any, returns soon. Nothing on the owning thread itself.
  void poke() const;

 private:
  const void* owner_;
  mutable std::mutex mu_;
  std::shared_ptr<WaitDriver> driving_;
};

// `wake` must outlive the context (keep both in one object): the executor
// holds it by pointer, as it holds the context, so that it is small enough
// for asio::any_io_executor to keep in place; a larger one is put on the
// heap each time a post makes a new one.
template <typename Inner>
class WakingExecutor {
 public:
  WakingExecutor(Inner inner, DriveWake* wake) : inner_(std::move(inner)), wake_(wake) {}

  template <typename Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> WakingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), wake_};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> WakingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), wake_};
  }

  template <typename F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, std::forward<F>(f));
    wake_->poke();
  }

  friend bool operator==(const WakingExecutor& a, const WakingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.wake_ == b.wake_;
  }
  friend bool operator!=(const WakingExecutor& a, const WakingExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename>
  friend class WakingExecutor;

  Inner inner_;
  DriveWake* wake_;
};

// Whether `executor` runs what it is given one at a time on one thread: a
// WakingExecutor over an io_context, which only its owning thread runs (or,
// once that thread has left it, one thread at a time).
bool runs_serially(const asio::any_io_executor& executor);

// An executor that runs the tasks given to it one at a time: `executor`
// itself when it already does, else a new strand on it (a strand costs
// allocations and locks on every hand-off, for nothing on one thread).
asio::any_io_executor serial_executor(const asio::any_io_executor& executor);

}  // namespace korvex_base::async
