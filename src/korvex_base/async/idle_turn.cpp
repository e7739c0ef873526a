#include "korvex_base/async/idle_turn.hpp"

#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvex_base::async {

namespace {

thread_local IdleTurns* t_idle_turns = nullptr;

}  // namespace

IdleTurns::IdleTurns() : outer_(t_idle_turns) { t_idle_turns = this; }

// Tasks still parked get their turn rather than wait forever.
IdleTurns::~IdleTurns() { close(); }

void IdleTurns::close() {
  if (!open_) return;
  release();
  open_ = false;
  if (t_idle_turns == this) t_idle_turns = outer_;
}

IdleTurns* IdleTurns::here() { return t_idle_turns; }

void IdleTurns::release() {
  auto resumes = std::exchange(resumes_, {});
  for (auto& [id, resume] : resumes) resume();
}

std::uint64_t IdleTurns::add(std::function<void()> resume) {
  const std::uint64_t id = next_++;
  resumes_.emplace(id, std::move(resume));
  return id;
}

void IdleTurns::withdraw(std::uint64_t id) { resumes_.erase(id); }

asio::awaitable<void> after_ready_work() {
  auto executor = co_await asio::this_coro::executor;
  IdleTurns* turns = IdleTurns::here();
  if (!turns) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  // A timer that never expires on its own: the turn cancels it, and its
  // handler then runs on the task's executor like any other completion.
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  struct Parked {
    IdleTurns* turns;
    std::uint64_t id;
    ~Parked() {
      // Only while this thread's scope is still the one it was parked in.
      if (IdleTurns::here() == turns) turns->withdraw(id);
    }
  } parked{turns, turns->add([&timer] { timer.cancel(); })};
  std::error_code cancelled;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

}  // namespace korvex_base::async
