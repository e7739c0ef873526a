#include "korvex_grpc/server/completion_queue.hpp"

#include <chrono>
#include <utility>

#include "korvex_base/thread_name.hpp"
#include "korvex_grpc/spin_wait.hpp"

namespace korvex_grpc::server {

namespace {

// Runs the queue's events until it is shut down and drained. A client
// stepping in a loop sends its next request soon after each reply: the wait
// polls briefly before it sleeps, so such a request wakes no sleeping thread.
void poll(grpc::ServerCompletionQueue& cq) {
  SpinWait spin;
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const auto status = spin.next(cq, &tag, &ok, std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (status == grpc::CompletionQueue::SHUTDOWN) return;
    if (status == grpc::CompletionQueue::GOT_EVENT) static_cast<CompletionTag*>(tag)->proceed(ok);
  }
}

}  // namespace

void CompletionPoller::start(std::string thread_name) {
  thread = std::thread([queue = cq.get(), name = std::move(thread_name)] {
    korvex_base::set_current_thread_name(name);
    poll(*queue);
  });
}

void CompletionPoller::stop() {
  if (!cq) return;
  cq->Shutdown();
  if (thread.joinable()) thread.join();
}

void CompletionPoller::discard() {
  if (!cq) return;
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
  }
  cq.reset();
}

}  // namespace korvex_grpc::server
