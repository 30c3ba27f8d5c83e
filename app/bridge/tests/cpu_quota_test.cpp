// The worker pool's processor count under a container's processor quota: the quota texts of both
// control group versions, where the files are found from /proc/self/cgroup and the mounts, and a
// process moved into a group with a quota (as root, in a group made for the test and removed
// after it).
#include "cpu_quota.hpp"
#include "pool.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::bridge {
namespace {

using Strings = std::vector<std::string>;

// The count is the quota divided by the period, rounded up: 150000 over 100000 is 1.5 and gives 2,
// and 200001 over 100000 gives 3. Anything but two positive whole numbers, or the word max, gives
// no value instead of a count.
TEST(CpuQuota, CpuMaxTexts) {
  struct Row {
    const char* text;
    std::optional<size_t> processors;
  };
  for (const Row& r : {
           Row{"max 100000\n", std::nullopt},
           Row{"150000 100000\n", 2},
           Row{"50000 100000\n", 1},
           Row{"100000 100000", 1},
           Row{"200001 100000\n", 3},
           Row{"", std::nullopt},
           Row{"garbage\n", std::nullopt},
           Row{"150000\n", std::nullopt},
           Row{"150000 0\n", std::nullopt},
           Row{"0 100000\n", std::nullopt},
           Row{"-50000 100000\n", std::nullopt},
           Row{"1.5 1\n", std::nullopt},
           Row{"150000 100000 7\n", std::nullopt},
       }) {
    // The quotes around the text make an empty row or a trailing newline visible in a failure
    // message.
    EXPECT_EQ(cpu_quota::from_cpu_max(r.text), r.processors) << '"' << r.text << '"';
  }
}

// Version 1 keeps quota and period in two files, so both texts are passed. A quota of -1 means no
// limit, and a zero period must give no value, as it cannot be a divisor.
TEST(CpuQuota, CfsTexts) {
  struct Row {
    const char* quota;
    const char* period;
    std::optional<size_t> processors;
  };
  for (const Row& r : {
           Row{"-1\n", "100000\n", std::nullopt},
           Row{"150000\n", "100000\n", 2},
           Row{"50000\n", "100000\n", 1},
           Row{"400000\n", "100000\n", 4},
           Row{"0\n", "100000\n", std::nullopt},
           Row{"150000\n", "0\n", std::nullopt},
           Row{"lots\n", "100000\n", std::nullopt},
       }) {
    EXPECT_EQ(cpu_quota::from_cfs(r.quota, r.period), r.processors) << r.quota << " / " << r.period;
  }
}

TEST(CpuQuota, FoldersFromTheProcessGroupAndTheMounts) {
  const std::string v2 = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
  // In each mount line the fourth field is the group mounted as the root and the fifth is the
  // mount point. For version 1 the controllers stand in the last field. The version 2 hierarchy
  // here must lose to the version 1 mount that carries cpu.
  const std::string hybrid =
      "25 23 0:22 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
      "27 25 0:24 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
      "31 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw shared:12 - cgroup cgroup rw,cpu,cpuacct\n";
  struct Row {
    const char* name;
    std::string mountinfo;
    std::string self;
    std::optional<bool> v1;  // none: no folders
    // Ordered from the process's own group up to the mount point, which comes last; QuotaGroups
    // relies on that order to find the root.
    Strings paths;
  };
  for (const Row& r : {
           Row{"v2, a service's group and the groups above it", v2, "0::/user.slice/app.scope\n", false,
               {"/sys/fs/cgroup/user.slice/app.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
           Row{"v2 in a container with a group namespace", v2, "0::/\n", false, {"/sys/fs/cgroup"}},
           Row{"v1 cpu beside an empty v2 hierarchy", hybrid,
               "5:memory:/m\n4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n", true,
               {"/sys/fs/cgroup/cpu,cpuacct/docker/abc", "/sys/fs/cgroup/cpu,cpuacct/docker",
                "/sys/fs/cgroup/cpu,cpuacct"}},
           Row{"v1 with the container's own group mounted as the root",
               "40 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "1:cpu:/docker/abc\n", true,
               {"/sys/fs/cgroup/cpu"}},
           Row{"v1 cpuacct alone is not the cpu controller",
               "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n" + v2, "2:cpuacct:/a\n0::/b\n",
               false, {"/sys/fs/cgroup/b", "/sys/fs/cgroup"}},
           Row{"v2 seen from outside the group namespace's root stays at the mount", v2,
               "0::/../../sibling/app.scope\n", false, {"/sys/fs/cgroup"}},
           Row{"v1 with a step up inside the path stays at the mount",
               "31 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "4:cpu:/a/../../b\n", true,
               {"/sys/fs/cgroup/cpu"}},
           Row{"no control group mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", std::nullopt, {}},
       }) {
    SCOPED_TRACE(r.name);
    auto got = cpu_quota::folders(r.self, r.mountinfo);
    // This has to be an assertion: past it, a value in got guarantees one in r.v1, which is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), r.v1.has_value());
    if (!got) continue;
    EXPECT_EQ(got->v1, *r.v1);
    EXPECT_EQ(got->paths, r.paths);
  }
}

// The stream buffers the text, so a refusal by the kernel may only show once the file is closed.
// The state is therefore read after close, not after the write.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return bool(out);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A group with a quota and a group below it without one, made under the root of the hierarchy
// that holds the cpu controller, and removed again.
class QuotaGroups {
 public:
  // A failed step leaves its reason in why_not_ and returns with ready_ still false. It doesn't
  // throw, so the destructor still runs and removes a group that was already made.
  QuotaGroups() {
    // The made-up group text puts the process at the root in both versions, so the result doesn't
    // depend on where the test itself runs.
    auto found = cpu_quota::folders("0::/\n1:cpu:/\n", read_file("/proc/self/mountinfo"));
    if (!found) {
      why_not_ = "no cpu controller hierarchy is mounted";
      return;
    }
    v1_ = found->v1;
    root_ = found->paths.back();
    if (!v1_ && read_file(root_ + "/cgroup.subtree_control").find("cpu") == std::string::npos) {
      why_not_ = "the cgroup v2 cpu controller is not enabled below " + root_;
      return;
    }
    // The process id keeps test runs at the same time from sharing a group.
    outer_ = root_ + "/korvane-quota-" + std::to_string(getpid());
    inner_ = outer_ + "/inner";
    if (mkdir(outer_.c_str(), 0755) != 0) {
      why_not_ = "cannot make a group at " + outer_ + " (needs root): " + std::strerror(errno);
      // An empty path tells the destructor that there is nothing of its own to remove, for example
      // when the folder already existed.
      outer_.clear();
      return;
    }
    // In version 2 a group has cpu.max only if its parent enables the controller, so without this
    // the inner group could take no quota.
    if (!v1_ && !write_file(outer_ + "/cgroup.subtree_control", "+cpu")) {
      why_not_ = "cannot enable the cpu controller below " + outer_;
      return;
    }
    if (mkdir(inner_.c_str(), 0755) != 0) {
      why_not_ = "cannot make a group at " + inner_;
      inner_.clear();
      return;
    }
    ready_ = true;
  }
  ~QuotaGroups() {
    // The inner group goes first, since a group that still has a child cannot be removed.
    for (const auto* dir : {&inner_, &outer_}) {
      if (dir->empty()) continue;
      // A group may stay busy briefly after its process ends. Up to 100 tries with 10 ms between
      // them allow about a second; any other error ends the loop.
      for (int i = 0; i < 100 && rmdir(dir->c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string& why_not() const { return why_not_; }
  bool ready() const { return ready_; }

  // Sets a group's quota in tenths of a processor over a period of 100 ms; none: no quota.
  bool set(bool outer, std::optional<int> tenths) {
    const std::string& dir = outer ? outer_ : inner_;
    if (v1_) {
      // With 15 tenths the quota is 150000 microseconds in each period of 100000, which is 1.5
      // processors.
      return write_file(dir + "/cpu.cfs_period_us", "100000") &&
             write_file(dir + "/cpu.cfs_quota_us", tenths ? std::to_string(*tenths * 10000) : "-1");
    }
    return write_file(dir + "/cpu.max", (tenths ? std::to_string(*tenths * 10000) : "max") + " 100000");
  }

  // The processor count of a process moved into the inner group.
  std::optional<size_t> processors_inside() {
    // A forked child makes the move, so the test process stays in its own group, and the count
    // comes back through this pipe. Zero stands for a failed move.
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      size_t n = 0;
      if (write_file(inner_ + "/cgroup.procs", std::to_string(getpid()))) n = available_processors();
      (void)!write(fds[1], &n, sizeof n);
      // Leaves without running destructors, which in the child would try to remove the groups the
      // parent still uses.
      _exit(0);
    }
    // With the parent's write end open, the read below would never see the end of the pipe if the
    // child died before writing.
    close(fds[1]);
    size_t n = 0;
    ssize_t got = read(fds[0], &n, sizeof n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof n || n == 0) return std::nullopt;
    return n;
  }

 private:
  std::string why_not_, root_, outer_, inner_;
  bool v1_ = false;
  bool ready_ = false;
};

TEST(CpuQuota, AProcessInAGroupWithAQuotaCountsItsShare) {
  QuotaGroups groups;
  if (!groups.ready()) GTEST_SKIP() << groups.why_not();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The affinity mask caps the count too, so expectations are built from it and hold on a machine
  // with a single processor.
  const size_t affinity = size_t(CPU_COUNT(&set));
  struct Row {
    const char* name;
    std::optional<int> outer, inner;  // tenths of a processor
    size_t expected;
  };
  // The tightest limit wins: 15 tenths above and 5 on the group itself give half a processor,
  // rounded up to 1. In the last row, an affinity of 8 gives 90 tenths, or 9 processors, and the
  // count stays 8.
  for (const Row& r : {
           Row{"no quota anywhere", std::nullopt, std::nullopt, affinity},
           Row{"1.5 processors on the group above", 15, std::nullopt, std::min<size_t>(affinity, 2)},
           Row{"half a processor on its own group", 15, 5, 1},
           Row{"more than there are", std::nullopt, int(affinity) * 10 + 10, affinity},
       }) {
    SCOPED_TRACE(r.name);
    // cgroup v1 refuses a quota below one larger than the group's above it: the inner one is
    // cleared first and set last.
    ASSERT_TRUE(groups.set(false, std::nullopt));
    ASSERT_TRUE(groups.set(true, r.outer));
    ASSERT_TRUE(groups.set(false, r.inner));
    EXPECT_EQ(groups.processors_inside(), r.expected);
  }
}

}  // namespace
}  // namespace korvane::bridge
