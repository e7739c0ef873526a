// Names the calling thread as tools (top, gdb, /proc/self/task/*/comm) show it.
// Linux keeps 15 bytes of a name, so longer names are cut, never refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex_base {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the OS will keep it: the first 15 bytes.
std::string truncated_thread_name(std::string_view name);

// Best effort: a refusal by the OS leaves the old name and is not reported.
void set_current_thread_name(std::string_view name);

}  // namespace korvex_base
