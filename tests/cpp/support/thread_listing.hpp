// This process's threads as /proc/self/task shows them, read so that no
// thread still running is left out, for tests that wait for threads to start
// or to end.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "korvex_base/process_threads.hpp"

namespace korvex_test {

struct ListedThread {
  long id;
  std::string name;  // its comm: the first 15 bytes of its name
};

// Every thread of the process, from a whole listing (see
// korvex_base::process_thread_ids), with each thread's name. A thread that
// ended before its name was read is left out.
inline std::vector<ListedThread> process_threads() {
  std::vector<ListedThread> out;
  for (const pid_t id : korvex_base::process_thread_ids()) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back({id, std::move(name)});
  }
  return out;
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
