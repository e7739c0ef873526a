/*
 * Works out how much processor time the process may use, from its affinity set and from cgroup
 * quota files. The text of /proc/self/cgroup is split into lines, each line picks the v2 or v1
 * reader, and the reader walks from that cgroup up to the root while tighten keeps the smallest
 * quota. A file that is absent or does not parse counts as no limit at that level and does not end
 * the search. Nothing is cached between calls.
 */
#include "korvex_base/cpu_budget.hpp"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvex_base {

namespace {

// An empty file yields an empty string, not none; the parsers turn that down later.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Accepts digits only, so "max" and "-1" both come out as none.
std::optional<long long> parse_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the multiplication: a value up to 2^50 times ten, plus a digit, still fits a
    // long long.
    if (value > (1LL << 50)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A quota in processors from a quota and a period in microseconds; none for
// "no limit" (v2 "max", v1 -1) or for values that make no sense.
std::optional<double> quota_of(std::string_view quota, std::string_view period) {
  const auto q = parse_count(quota);
  const auto p = parse_count(period);
  // Also keeps a zero period out of the division. A quota of 150000 over 100000 gives 1.5.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

// "/a/b/c" → {"/a/b/c", "/a/b", "/a", ""}: the cgroup and its parents.
std::vector<std::string> with_parents(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root is spelled as an empty string, so that appending "/cpu.max" gives no double slash and
  // the root is not listed twice.
  if (path == "/") path.clear();
  std::vector<std::string> out;
  for (;;) {
    out.push_back(path);
    if (path.empty()) break;
    const auto slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return out;
}

void tighten(std::optional<double>& best, std::optional<double> found) {
  if (found && (!best || *found < *best)) best = found;
}

std::optional<double> v2_quota(const std::string& root, const std::string& path) {
  std::optional<double> best;
  // A parent's limit binds its children too: 4 processors here and 2 in the parent give 2.
  for (const auto& dir : with_parents(path)) {
    const auto text = read_file(root + dir + "/cpu.max");
    if (!text) continue;
    std::string_view line(*text);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // The period still carries the line's newline, which parse_count strips.
    tighten(best, quota_of(line.substr(0, space), line.substr(space + 1)));
  }
  return best;
}

std::optional<double> v1_quota(const std::string& controller_root, const std::string& path) {
  std::optional<double> best;
  for (const auto& dir : with_parents(path)) {
    const auto quota = read_file(controller_root + dir + "/cpu.cfs_quota_us");
    const auto period = read_file(controller_root + dir + "/cpu.cfs_period_us");
    if (!quota || !period) continue;
    tighten(best, quota_of(*quota, *period));
  }
  return best;
}

bool names_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    // Compares whole names, so "cpuset" and "cpuacct" do not match; without a comma, substr takes
    // all that is left.
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const std::string& cgroup_root, std::string_view proc_self_cgroup) {
  std::optional<double> best;
  // Lines are "hierarchy-id:controllers:path"; v2's is "0::path".
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    std::string_view line = proc_self_cgroup.substr(0, end);
    // A last line without a newline empties the view, which ends the loop.
    proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size() : end + 1);
    const auto first = line.find(':');
    // Passes npos on, because npos + 1 would wrap to 0 and search from the start. Later colons
    // stay part of the path.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') continue;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // A hybrid layout mounts the unified hierarchy below the v1 ones.
      tighten(best, v2_quota(cgroup_root, path));
      tighten(best, v2_quota(cgroup_root + "/unified", path));
    } else if (names_cpu_controller(controllers)) {
      // v1 mounts the controller as "cpu", "cpu,cpuacct" or both (one a link).
      for (const char* mount : {"/cpu", "/cpu,cpuacct"}) {
        const auto found = v1_quota(cgroup_root + mount, path);
        // One mount that yields a quota is enough, as the other name may lead to the same
        // directory.
        if (found) {
          tighten(best, found);
          break;
        }
      }
    }
  }
  return best;
}

unsigned read_affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call can fail when the kernel's mask is larger than
  // cpu_set_t; the fallback counts processors and may return 0 if unknown.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                     : std::thread::hardware_concurrency();
}

std::optional<double> read_cpu_quota() {
  const auto cgroup = read_file("/proc/self/cgroup");
  return cgroup ? cgroup_cpu_quota("/sys/fs/cgroup", *cgroup) : std::nullopt;
}

}  // namespace korvex_base
