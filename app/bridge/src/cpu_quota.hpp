// The processor quota a container sets on the process through its control group: the cpu
// controller's quota over its period, read from cgroup v2's "cpu.max" or, where the cpu controller
// is mounted as cgroup v1, from "cpu.cfs_quota_us" and "cpu.cfs_period_us". The process's own
// group and each group above it up to the root of the mount may set one; the smallest counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge::cpu_quota {

// The processors a "cpu.max" text allows: "QUOTA PERIOD" gives QUOTA / PERIOD rounded up;
// "max PERIOD" (no quota) and text that does not read give none.
std::optional<size_t> from_cpu_max(std::string_view text);
// The same from the texts of "cpu.cfs_quota_us" and "cpu.cfs_period_us"; a quota of -1 is none.
std::optional<size_t> from_cfs(std::string_view quota, std::string_view period);

// Where the process's cpu controller files are: its own group's folder first, then each folder
// above it up to the mount point, from the texts of /proc/self/cgroup and /proc/self/mountinfo.
struct Folders {
  bool v1 = false;  // the cpu controller is mounted as cgroup v1
  std::vector<std::string> paths;
};
std::optional<Folders> folders(std::string_view self_cgroup, std::string_view mountinfo);

// The quota of the running process, none when no group sets one or nothing can be read.
std::optional<size_t> of_process();

}  // namespace korvane::bridge::cpu_quota
