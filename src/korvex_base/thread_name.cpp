/*
 * Copies at most kMaxThreadNameBytes bytes into a std::string, which supplies the terminating null
 * that pthread_setname_np needs and a string_view lacks.
 */
#include "korvex_base/thread_name.hpp"

#include <algorithm>

#include <pthread.h>

namespace korvex_base {

std::string truncated_thread_name(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxThreadNameBytes)));
}

void set_current_thread_name(std::string_view name) {
  const std::string kept = truncated_thread_name(name);
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace korvex_base
