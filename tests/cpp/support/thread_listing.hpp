// This process's threads as /proc/self/task shows them, read so that no
// thread still running is left out, for tests that wait for threads to start
// or to end.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvex_test {

struct ListedThread {
  long id;
  std::string name;  // its comm: the first 15 bytes of its name
};

namespace detail {

// The process's thread count as the kernel keeps it (one number, read at once).
inline long counted_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// One walk of /proc/self/task, with each thread's name. A thread that ended
// before its name was read is left out.
inline std::vector<ListedThread> walk_threads() {
  std::vector<ListedThread> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* rest = nullptr;
    const long id = std::strtol(e->d_name, &rest, 10);
    if (rest == e->d_name || *rest != '\0') continue;  // "." and ".."
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back({id, std::move(name)});
  }
  ::closedir(dir);
  return out;
}

inline bool same_threads(const std::vector<ListedThread>& a, const std::vector<ListedThread>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id) return false;
  }
  return true;
}

}  // namespace detail

// Every thread of the process. A walk of /proc/self/task made while threads
// end can stop early: the kernel follows the thread list from the thread it
// listed last, and when that thread has ended meanwhile the walk stops there,
// leaving out threads that are still running (those started after it). So a
// walk counts only when it found as many threads as the process counted just
// before it and just after it, and it found the same threads as the walk
// before it. While threads keep starting and ending for longer than 10 s,
// the last walk is returned as it is.
inline std::vector<ListedThread> process_threads() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<ListedThread> last;
  bool have_last = false;
  for (;;) {
    const long before = detail::counted_threads();
    std::vector<ListedThread> now = detail::walk_threads();
    const long after = detail::counted_threads();
    const bool whole = before == after && static_cast<long>(now.size()) == before;
    if (whole && have_last && detail::same_threads(now, last)) return now;
    if (std::chrono::steady_clock::now() > give_up) return now;
    if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last = std::move(now);
    have_last = whole;
  }
}

// The names of every thread of the process.
inline std::vector<std::string> process_thread_names() {
  std::vector<std::string> names;
  for (ListedThread& t : process_threads()) names.push_back(std::move(t.name));
  return names;
}

// How many threads of the process have a name starting with `prefix`.
inline int threads_named(const std::string& prefix) {
  int count = 0;
  for (const ListedThread& t : process_threads()) {
    if (t.name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

}  // namespace korvex_test
