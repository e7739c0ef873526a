#include "korvex_base/process_threads.hpp"

#include <pthread.h>

#include <list>
#include <mutex>
#include <thread>

#include "korvex_base/thread_name.hpp"

namespace korvex_base {

namespace {

struct Record {
  std::string name;
};

struct Registry {
  std::mutex mu;
  std::list<Record> running;
};

// Never destroyed: a thread started here may still be ending while the
// process exits, and it removes its record as its last act. Made once with
// pthread_once, which a fork in the middle of it does not leave pending in
// the child (a function's static would be, and the child's first thread
// would wait on it for ever).
Registry* g_registry = nullptr;
pthread_once_t g_registry_once = PTHREAD_ONCE_INIT;

Registry& registry() {
  (void)pthread_once(&g_registry_once, [] { g_registry = new Registry(); });
  return *g_registry;
}

// A forked child has none of these threads: its records start empty, and its
// mutex is not left held by a parent thread that was mid-start. Registered
// as the library loads, so that no fork can come between the registry's
// making and its handlers.
[[maybe_unused]] const int g_fork_watch = pthread_atfork([] { registry().mu.lock(); },
                                                         [] { registry().mu.unlock(); },
                                                         [] {
                                                           Registry& child = registry();
                                                           child.running.clear();
                                                           child.mu.unlock();
                                                         });

}  // namespace

ProcessThreads::Ended ProcessThreads::start_body(std::string name, std::unique_ptr<Body> body) {
  Registry& r = registry();
  auto ended = std::make_shared<std::promise<void>>();
  Ended out = ended->get_future().share();
  // The record goes in before the thread exists, so it is there for the
  // thread to take out at its end. No lock is held while the thread is made:
  // a refused thread destroys the body here, and that may start threads too.
  std::list<Record>::iterator record;
  {
    std::lock_guard lock(r.mu);
    record = r.running.insert(r.running.end(), Record{name});
  }
  try {
    std::thread([&r, record, name = std::move(name), body = std::move(body), ended]() mutable {
      if (!name.empty()) set_current_thread_name(name);
      body->run();
      body.reset();
      {
        std::lock_guard lock(r.mu);
        r.running.erase(record);
      }
      ended->set_value();
    }).detach();
  } catch (...) {
    std::lock_guard lock(r.mu);
    r.running.erase(record);
    throw;
  }
  return out;
}

std::vector<std::string> ProcessThreads::running() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.running.size());
  for (const Record& record : r.running) names.push_back(record.name);
  return names;
}

}  // namespace korvex_base
