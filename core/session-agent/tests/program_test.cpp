// The program itself on a private Xvfb and a private session bus, against another client of the
// bus: what a call to its tray's menu makes it hold.
#include "bus_support.hpp"
#include "x_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbus::Value;
using dbus::Values;
using x_test::Process;
using x_test::Xvfb;

// The resident memory of a process in KiB, from its status file.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The agent on its own runtime folder and home, with the test's display and session bus.
struct Agent {
  fs::path root = fs::path(::testing::TempDir()) / ("agent-program-" + std::to_string(::getpid()));
  Xvfb x;
  std::optional<Process> process;

  Agent() {
    fs::remove_all(root);
    fs::create_directories(root / "rt");
    fs::create_directories(root / "home");
    ::chmod((root / "rt").c_str(), 0700);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    process.emplace(std::vector<std::string>{"env", "-i", "DISPLAY=" + x.display(),
                                             std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : ""),
                                             "XDG_RUNTIME_DIR=" + (root / "rt").string(),
                                             "HOME=" + (root / "home").string(), KORVANE_SESSION_AGENT_PROGRAM},
                    false, false);
  }
  ~Agent() {
    process.reset();
    fs::remove_all(root);
  }
  pid_t pid() const { return process->pid(); }
};

struct Client : tray_bus_test::BusThread {
  std::shared_ptr<dbus::Connection> conn = open();
  ~Client() { conn.reset(); }

  dbus::Result<Values> bus_call(std::string member, Values args = {}) {
    return wait(conn->call(dbus::MethodCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            std::move(member), std::move(args)}));
  }
  // The unique name of the connection the process `pid` holds on the bus.
  std::string name_of(pid_t pid) {
    auto names = bus_call("ListNames");
    if (!names) return "";
    for (const auto& v : *names.value()[0].elements()) {
      const std::string& name = *v.as_string();
      if (!name.starts_with(":")) continue;
      auto owner = bus_call("GetConnectionUnixProcessID", dbus::values(Value::string(name)));
      if (owner && owner.value()[0].as_u32() == static_cast<uint32_t>(pid)) return name;
    }
    return "";
  }
  dbus::Result<Values> menu_call(const std::string& service, std::string member, Values args) {
    return wait(conn->call(
        dbus::MethodCall{service, "/MenuBar", "com.canonical.dbusmenu", std::move(member), std::move(args)}));
  }
};

// Every id of a layout node and its subtree, in pre-order.
void layout_ids(const Value& node, std::vector<int32_t>& out) {
  const auto& f = *node.elements();
  out.push_back(std::get<int32_t>(f[0].data()));
  for (const auto& c : *f[2].elements()) layout_ids(*c.as_variant(), out);
}

// A million ids, the menu's own and one it does not have over and over, are answered with each of
// the menu's items once, and the agent's memory returns to about where it was.
TEST(AgentProgram, GroupPropertiesOfAMillionRepeatedIds) {
  Agent agent;
  Client client;
  std::string service;
  std::vector<int32_t> ids;
  for (int i = 0; i < 200 && ids.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    if (service.empty()) service = client.name_of(agent.pid());
    if (service.empty()) continue;
    auto layout = client.menu_call(service, "GetLayout", dbus::values(Value::i32(0), Value::i32(-1), Value::array("s", {})));
    if (layout) layout_ids(layout.value()[1], ids);
  }
  ASSERT_FALSE(ids.empty()) << "the agent's menu never answered";
  std::this_thread::sleep_for(500ms);
  long baseline = rss_kib(agent.pid());

  Values asked;
  asked.reserve(1'000'000);
  for (size_t i = 0; asked.size() < 1'000'000; ++i)
    asked.push_back(Value::i32(i % 4 == 3 ? 999999 : ids[(i / 4) % ids.size()]));
  auto group = client.menu_call(service, "GetGroupProperties",
                                dbus::values(Value::array("i", std::move(asked)), Value::array("s", {})));
  ASSERT_TRUE(group) << group.error().message;
  std::vector<int32_t> answered;
  for (const auto& entry : *group.value()[0].elements()) answered.push_back(std::get<int32_t>((*entry.elements())[0].data()));
  std::vector<int32_t> expected = ids;
  std::set<int32_t> seen;
  expected.erase(std::remove_if(expected.begin(), expected.end(), [&](int32_t id) { return !seen.insert(id).second; }),
                 expected.end());
  EXPECT_EQ(answered, expected);

  std::this_thread::sleep_for(500ms);
  long after = rss_kib(agent.pid());
  std::printf("agent RSS: %ld KiB before, %ld KiB after a GetGroupProperties of 1,000,000 ids\n", baseline, after);
  EXPECT_LT(after, baseline + 20 * 1024);
  EXPECT_EQ(::waitpid(agent.pid(), nullptr, WNOHANG), 0) << "the agent ended";
}

}  // namespace
