/*
 * Runs environment tasks as spawned coroutines and passes their results to the consumer through
 * one unbounded channel. Each task's id enters the running map before the coroutine starts, and
 * try_next accepts a result only if it can erase that id. Aborting empties the map, so late
 * results match nothing.
 */
#include "korvex_runtime/driver/internal/task_set.hpp"

#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "korvex_base/async/waking_executor.hpp"
#include "korvex_base/exception_text.hpp"

namespace korvex_runtime::driver {

namespace {

template <typename Sender, typename Item>
asio::awaitable<void> run_and_send(asio::awaitable<EnvOutcome> task, Sender tx, std::uint64_t id) {
  EnvOutcome outcome = co_await std::move(task);
  (void)tx.send(Item{id, TaskResult(std::move(outcome))});
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {
  auto [tx, rx] = korvex_base::async::unbounded_channel<Item>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<EnvOutcome> task) {
  const std::uint64_t id = next_id_++;
  auto strand = korvex_base::async::serial_executor(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  running_.emplace(id, Running{strand, signal});
  // Sends only for an exception, since run_and_send has already sent a normal result. Capturing
  // the signal keeps it alive until the coroutine ends.
  auto on_exit = [tx = tx_, id, signal](std::exception_ptr e) mutable {
    if (e) (void)tx.send(Item{id, TaskResult(TaskFailed{korvex_base::exception_text(e)})});
  };
  asio::co_spawn(strand, run_and_send<korvex_base::async::UnboundedSender<Item>, Item>(std::move(task), tx_, id),
                 asio::bind_cancellation_slot(signal->slot(), std::move(on_exit)));
}

void TaskSet::Waker::wake() const { (void)tx_.send(Item{kWakeId, TaskResult(TaskFailed{})}); }

std::optional<TaskResult> TaskSet::try_next() {
  while (auto item = rx_.try_recv()) {
    // Results of tasks aborted earlier are dropped.
    if (running_.erase(item->id) == 0) continue;
    return std::move(item->result);
  }
  return std::nullopt;
}

asio::awaitable<void> TaskSet::ready() { return rx_.wait(); }

void TaskSet::abort_all() {
  // A cancellation signal is not thread-safe, so it is emitted on the task's own strand. The
  // posted copy outlives the clear below.
  for (auto& [id, running] : running_)
    asio::post(running.strand, [signal = running.signal] { signal->emit(asio::cancellation_type::terminal); });
  running_.clear();
}

}  // namespace korvex_runtime::driver
