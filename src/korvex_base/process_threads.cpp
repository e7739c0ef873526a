#include "korvex_base/process_threads.hpp"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// The process's thread count as the kernel keeps it (one number, read at
// once), or -1 when it cannot be read.
long counted_threads() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  long count = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      count = std::strtol(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return count;
}

// One walk of /proc/self/task, sorted; false when it cannot be opened.
bool walk_thread_ids(std::vector<pid_t>& ids) {
  ids.clear();
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    char* rest = nullptr;
    const long id = std::strtol(e->d_name, &rest, 10);
    if (rest == e->d_name || *rest != '\0' || id <= 0) continue;  // "." and ".."
    ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return true;
}

}  // namespace

std::vector<pid_t> process_thread_ids() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> seen;
  std::vector<pid_t> last;
  bool have_last = false;
  for (;;) {
    const long before = counted_threads();
    std::vector<pid_t> now;
    const bool walked = walk_thread_ids(now);
    const long after = counted_threads();
    // Without the count or the listing (no /proc) there is nothing to check
    // against, and waiting would not bring it.
    if (!walked || before < 0 || after < 0) return now;
    const bool whole = before == after && static_cast<long>(now.size()) == before;
    if (whole && have_last && now == last) return now;
    std::vector<pid_t> both;
    std::set_union(seen.begin(), seen.end(), now.begin(), now.end(), std::back_inserter(both));
    seen = std::move(both);
    if (std::chrono::steady_clock::now() > give_up) return seen;
    if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last = std::move(now);
    have_last = whole;
  }
}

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
