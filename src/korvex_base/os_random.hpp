// Bytes from the operating system's random source (getrandom), for identifiers
// and seeds that must not be predictable. Never fails: a source that cannot be
// read is a broken system, and the process aborts rather than hand out zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex_base {

void fill_os_random(void* buf, std::size_t len);
std::uint64_t os_random_u64();

}  // namespace korvex_base
