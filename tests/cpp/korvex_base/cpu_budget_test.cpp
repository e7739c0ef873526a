/*
 * Checks how a CPU quota is read from cgroup files and how many processors the affinity set
 * allows. The quota cases build a small directory tree, pass its root and a made-up
 * /proc/self/cgroup text to the reader, and compare the result. The last test asks the real system
 * instead.
 */
#include "korvex_base/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for one case and removes it with everything inside on destruction.
class CgroupTree {
 public:
  CgroupTree() {
    // The process id separates test processes running at once, and the counter separates trees
    // within one process.
    root_ = fs::temp_directory_path() / ("korvex-cgroup-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter_++));
    fs::create_directories(root_);
  }
  ~CgroupTree() { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the reader opens it.
    std::ofstream(file) << text;
  }
  std::string root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(CpuBudget, ReadsTheTightestQuotaOfTheProcesssCgroupAndItsParents) {
  struct File {
    std::string path;
    std::string text;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::string proc_self_cgroup;
    std::optional<double> expected;
  };
  // The expected value is quota divided by period. In the nested case the parent gives 150000 /
  // 100000 = 1.5 and the child 4.0, and the smaller one holds. A quota of max or -1 means no
  // limit, which is reported as no value rather than a number.
  const std::vector<Case> cases{
      {"v2 in a container's own namespace", {{"cpu.max", "200000 100000\n"}}, "0::/\n", 2.0},
      {"v2 without a limit", {{"cpu.max", "max 100000\n"}}, "0::/\n", std::nullopt},
      {"v2 nested: the parent is tighter",
       {{"a/cpu.max", "150000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
       "0::/a/b\n",
       1.5},
      {"v2 in a hybrid layout", {{"unified/svc/cpu.max", "50000 100000\n"}}, "0::/svc\n", 0.5},
      {"v1 cpu controller",
       {{"cpu/docker/x/cpu.cfs_quota_us", "300000\n"}, {"cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/docker/x\n2:cpu,cpuacct:/docker/x\n0::/\n",
       3.0},
      {"v1 mounted as the container's own root",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "2:cpu,cpuacct:/docker/x\n",
       1.0},
      {"v1 without a limit",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       std::nullopt},
      {"a controller that is not cpu is not read",
       {{"cpuset/cpu.cfs_quota_us", "100000\n"}, {"cpuset/cpu.cfs_period_us", "100000\n"}},
       "3:cpuset:/\n",
       std::nullopt},
      {"nonsense in the files", {{"cpu.max", "lots 0\n"}}, "0::/\n", std::nullopt},
      {"a zero period", {{"cpu.max", "100000 0\n"}}, "0::/\n", std::nullopt},
      {"no files at all", {}, "0::/\n1:cpu:/\n", std::nullopt},
      {"an unreadable /proc/self/cgroup", {{"cpu.max", "100000 100000\n"}}, "garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    CgroupTree tree;
    for (const auto& f : c.files) tree.write(f.path, f.text);
    const auto quota = korvex_base::cgroup_cpu_quota(tree.root(), c.proc_self_cgroup);
    // Stops on a mismatch, so the comparison below never dereferences an empty expectation.
    ASSERT_EQ(quota.has_value(), c.expected.has_value()) << c.what;
    if (quota) EXPECT_DOUBLE_EQ(*quota, *c.expected) << c.what;
  }
}

TEST(CpuBudget, ThisProcessSeesItsOwnAffinitySet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(korvex_base::read_affinity_processors(), static_cast<unsigned>(CPU_COUNT(&set)));
  const auto quota = korvex_base::read_cpu_quota();
  // The limit depends on the machine running the test, so only its sign can be checked.
  if (quota) EXPECT_GT(*quota, 0.0);
}

}  // namespace
