#include "korvex_grpc/server/completion_queue.hpp"

#include <utility>

#include "korvex_base/thread_name.hpp"

namespace korvex_grpc::server {

void poll(grpc::ServerCompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->proceed(ok);
}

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
