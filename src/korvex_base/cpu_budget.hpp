// What this process may really use of the machine's processors: its
// affinity set, and a cgroup CPU quota where one is set (a container run with
// --cpus=2 sees every processor of the machine in its affinity set, but gets
// the time of two). Busy-waiting is only worth it where a processor is free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex_base {

// The CPU quota, in processors (quota / period, e.g. 1.5), that applies to the
// cgroup named by `proc_self_cgroup` (the text of /proc/self/cgroup) under the
// cgroup file system mounted at `cgroup_root` (normally "/sys/fs/cgroup").
// Reads cgroup v2's cpu.max and v1's cpu.cfs_quota_us / cpu.cfs_period_us,
// of the process's own cgroup and of every parent up to the root; the
// tightest quota wins. None when no quota is set or nothing can be read.
std::optional<double> cgroup_cpu_quota(const std::string& cgroup_root, std::string_view proc_self_cgroup);

// The processors in the calling thread's affinity set.
unsigned read_affinity_processors();

// This process's cgroup CPU quota in processors, none when none is set.
// Read anew at every call.
std::optional<double> read_cpu_quota();

}  // namespace korvex_base
