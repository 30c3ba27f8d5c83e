/*
 * Turns the texts of the kernel's control group files into a whole number of processors.
 * of_process reads the process's group and mount tables, folders joins them into a list of
 * directories, and from_cpu_max or from_cfs works out the count for one directory. Only of_process
 * decides which files to read; the parsers take text, and the views they pass around point into
 * it, so it must outlive them. Text that is absent or does not parse becomes an empty optional.
 */
#include "cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace korvane::bridge::cpu_quota {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The whole text must be the number: "100000us" fails the end check, and a value too large for T
// fails by its error code.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dividing before rounding up avoids the overflow that quota + period - 1 could have. 150000 over
// 100000 gives 1 + 1 = 2, and 50000 over 100000 gives 0 + 1 = 1, so the result is at least 1.
std::optional<size_t> share(uint64_t quota, uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  return static_cast<size_t>(quota / period + (quota % period != 0));
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(by);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool lists(std::string_view list, std::string_view item) {
  auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Mount {
  std::string_view root, point;
};

// The mount of the cgroup v1 hierarchy that holds the cpu controller, else the cgroup v2 one.
std::optional<std::pair<Mount, bool>> cpu_mount(std::string_view mountinfo) {
  // Held back until all lines are seen, because a v1 mount with the cpu controller may follow and
  // takes precedence.
  std::optional<Mount> v2;
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // A varying number of optional fields stands before the "-", so type and options are counted
    // from it: dash[1] is the type, dash[3] the options. The empty piece after the last newline is
    // dropped here too.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    Mount m{fields[3], fields[4]};
    if (dash[1] == "cgroup" && lists(dash[3], "cpu")) return std::pair{m, true};
    if (dash[1] == "cgroup2" && !v2) v2 = m;
  }
  if (v2) return std::pair{*v2, false};
  return std::nullopt;
}

// The process's group in the hierarchy: the line of the cpu controller in v1, of hierarchy 0 in v2.
std::optional<std::string_view> group(std::string_view self_cgroup, bool v1) {
  for (auto line : split(self_cgroup, '\n')) {
    auto first = line.find(':');
    // Without a first colon the search must not go on, as npos + 1 wraps to 0.
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto id = line.substr(0, first);
    auto controllers = line.substr(first + 1, second - first - 1);
    bool match = v1 ? lists(controllers, "cpu") : id == "0" && controllers.empty();
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> from_cpu_max(std::string_view text) {
  auto parts = split(trimmed(text), ' ');
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  auto quota = number<uint64_t>(parts[0]);
  auto period = number<uint64_t>(parts[1]);
  if (!quota || !period) return std::nullopt;
  return share(*quota, *period);
}

std::optional<size_t> from_cfs(std::string_view quota_text, std::string_view period_text) {
  auto quota = number<int64_t>(trimmed(quota_text));
  auto period = number<uint64_t>(trimmed(period_text));
  // The sign is checked before the cast, which would turn -1 into a huge quota.
  if (!quota || !period || *quota <= 0) return std::nullopt;
  return share(static_cast<uint64_t>(*quota), *period);
}

std::optional<Folders> folders(std::string_view self_cgroup, std::string_view mountinfo) {
  auto mount = cpu_mount(mountinfo);
  if (!mount) return std::nullopt;
  auto [m, v1] = *mount;
  auto path = group(self_cgroup, v1);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  // The group's path below the mounted part of the hierarchy; a group outside it (another
  // namespace's view) is taken as the mount's own. A process outside its group namespace's root
  // is shown with ".." steps ("0::/../../sibling"): its group is not below the mount at all, and
  // following those steps would read files above the mount.
  std::string_view below;
  // With root "/docker/ab", the path "/docker/ab/web" leaves "/web", while "/docker/abc" does not
  // match because a '/' must follow the root.
  if (m.root == "/") below = *path;
  else if (path->substr(0, m.root.size()) == m.root && (path->size() == m.root.size() || (*path)[m.root.size()] == '/'))
    below = path->substr(m.root.size());
  // The steps are split once before the loop, so clearing the path inside it is harmless to the
  // iteration.
  for (auto step : split(below, '/'))
    if (step == ".." || step == ".") below = {};
  Folders out{v1, {}};
  std::string point(m.point);
  while (!below.empty() && below.back() == '/') below.remove_suffix(1);
  // For the point "/sys/fs/cgroup" and "/a/b" below it, this lists "/sys/fs/cgroup/a/b",
  // "/sys/fs/cgroup/a" and "/sys/fs/cgroup". What remains starts with '/' or is empty, so rfind
  // finds a slash and the loop ends.
  for (;;) {
    out.paths.push_back(point + std::string(below));
    if (below.empty()) return out;
    below = below.substr(0, below.rfind('/'));
  }
}

std::optional<size_t> of_process() {
  auto self = read_text("/proc/self/cgroup");
  auto mounts = read_text("/proc/self/mountinfo");
  if (!self || !mounts) return std::nullopt;
  auto found = folders(*self, *mounts);
  if (!found) return std::nullopt;
  std::optional<size_t> least;
  for (const auto& dir : found->paths) {
    std::optional<size_t> q;
    if (found->v1) {
      auto quota = read_text(dir + "/cpu.cfs_quota_us");
      auto period = read_text(dir + "/cpu.cfs_period_us");
      if (quota && period) q = from_cfs(*quota, *period);
    } else if (auto max = read_text(dir + "/cpu.max")) {
      q = from_cpu_max(*max);
    }
    // A folder without a readable quota leaves q empty and does not affect the minimum.
    if (q && (!least || *q < *least)) least = q;
  }
  return least;
}

}  // namespace korvane::bridge::cpu_quota
