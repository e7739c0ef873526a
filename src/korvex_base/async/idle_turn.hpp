// A task on a thread that drives its own run may let everything already
// ready there go first: events its transport has received but nobody has
// polled yet, and the work they start. A local run waits so before it calls
// the model, so that every lane whose reply is already in joins that call
// instead of the next one. The thread's drive loop opens an `IdleTurns`
// scope and gives the waiting tasks their turn once nothing else is ready;
// on any other thread the wait is a plain yield to the work already queued.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <asio/awaitable.hpp>

namespace korvex_base::async {

class IdleTurns {
 public:
  IdleTurns();
  ~IdleTurns();
  IdleTurns(const IdleTurns&) = delete;
  IdleTurns& operator=(const IdleTurns&) = delete;

  // The calling thread's innermost scope, if any.
  static IdleTurns* here();

  bool waiting() const { return !resumes_.empty(); }
  // Hands every waiting task its turn (each resumes at its executor's next
  // poll). The drive loop calls it once it has found nothing else ready.
  void release();

  // Releases the tasks waiting and ends the scope early: tasks that wait
  // from here on only yield. Before the context goes on on another thread.
  void close();

  // A task's resumption, until it is released or withdrawn.
  std::uint64_t add(std::function<void()> resume);
  void withdraw(std::uint64_t id);

 private:
  IdleTurns* outer_;
  bool open_ = true;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> resumes_;
};

// Completes once the calling thread has nothing else ready (see above).
asio::awaitable<void> after_ready_work();

}  // namespace korvex_base::async
