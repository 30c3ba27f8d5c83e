// The tray's menu object against libdbusmenu-glib on one private session bus.
//
// BM_LibdbusmenuGetLayout: GetLayout(0, -1, []) round trips to dbusmenu-testapp serving the
// tree loaded from JSON (the reference). BM_TrayGetLayout: the same call to the tray's menu
// object serving the same tree (the test app leaves out properties at their default, so its
// reply is somewhat smaller). One blocking sd-bus client makes both calls. The menu is the
// fullest the tray builds: every map and list of the state at its limit of 32.
// BM_TrayRebuild: one rebuild of that menu (build_menu and install_layout), alternating two
// states so that each rebuild installs a changed layout.
// Prints "ratio tray-getlayout-vs-libdbusmenu V" (libdbusmenu's time over ours) and
// "figure tray-rebuild-us V". Without a session bus of its own the benchmark runs itself again
// under dbus-run-session.
#include "bench_ratio.hpp"

#include <korvane/session_agent/tray/dbusmenu.hpp>
#include <korvane/tray_model/menu.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <systemd/sd-bus.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace model = korvane::tray;
namespace core = korvane::core;
using namespace korvane::session_agent::tray;

core::RawSummary device(uint8_t n) {
  core::RawSummary d;
  d.device_id[0] = 0x12;
  d.device_id[1] = 0x20;
  d.device_id[2] = n;
  d.device_label = "Phone_" + std::to_string(n);
  d.device_platform = 2;
  d.paired_at_ms = n;
  using C = korvane::protocol::Capability;
  d.inbound_capabilities = {C::screen_share, C::remote_control, C::camera, C::microphone, C::audio_output, C::hotspot};
  return d;
}

// Every map and list at 32 entries.
model::TrayState full_state(uint8_t variant) {
  model::TrayState s;
  for (uint8_t i = 1; i <= 32; ++i) {
    s.devices.push_back(device(i));
    s.reach[s.devices.back().device_id] = static_cast<korvane::shared::PeerReach>(i % 9);
    model::TransferId t{};
    t[0] = i;
    s.offers[t] = model::OfferEntry{"offered-" + std::to_string(i) + ".bin", 1000u * i, 1u << 30, device(i).device_id};
    t[1] = 1;
    s.receiving[t] = model::TransferEntry{core::TransferEta{core::TransferEta::Kind::remaining_seconds, 61u * i},
                                          "in-" + std::to_string(i), 100u * i + variant, 100000};
    t[1] = 2;
    s.sending[t] = model::TransferEntry{std::nullopt, "out-" + std::to_string(i), 10u * i, 100000};
    s.pending_sends.push_back(model::PendingSend{"p", i});
  }
  core::HotspotView h;
  for (uint8_t i = 1; i <= 32; ++i) {
    core::HotspotLinkView l;
    l.peer_device_id = device(i).device_id;
    l.state.kind = i % 2 ? core::HotspotState::Kind::online : core::HotspotState::Kind::idle;
    l.bytes = 12345678u * i;
    h.links.push_back(l);
  }
  s.hotspot = h;
  s.chosen_device = device(2).device_id;
  return s;
}

nlohmann::json to_json(const Entry& e) {
  nlohmann::json j;
  j["id"] = e.id;
  for (const auto& [name, value] : e.properties)
    std::visit([&](const auto& v) { j[name] = v; }, value);
  if (!e.children.empty()) {
    j["submenu"] = nlohmann::json::array();
    for (const auto& c : e.children) j["submenu"].push_back(to_json(c));
  }
  return j;
}

struct Served {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<dbus::Connection> conn;
  std::shared_ptr<SharedMenuState> menu = std::make_shared<SharedMenuState>();
  pid_t reference = 0;
  sd_bus* client = nullptr;

  Served() {
    auto c = dbus::Connection::open_address(io.get_executor(), std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (!c) return;
    conn = c.value();
    auto [tx, rx] = async::mpsc::unbounded_channel<TrayAction>();
    auto serve = [](std::shared_ptr<dbus::Connection> c, dbus::Connection::Handler h) -> asio::awaitable<bool> {
      auto serving = c->serve(kMenuPath, std::move(h));
      auto r = co_await std::move(serving);
      co_return static_cast<bool>(r);
    };
    if (!asio::co_spawn(io, serve(conn, menu_object(conn, menu, tx)), asio::use_future).get()) return;
    install_layout(menu->state, model::build_menu(full_state(0), 0).items);
    std::string file = "/tmp/tray-bench-" + std::to_string(::getpid()) + ".json";
    // The test app serves the first menu of a list of menus.
    std::ofstream(file) << nlohmann::json::array({to_json(*menu->state.root)}).dump();
    std::vector<std::string> args = {"/usr/libexec/dbusmenu-testapp", file};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    if (::posix_spawn(&reference, argv[0], nullptr, nullptr, argv.data(), environ) != 0) reference = 0;
    sd_bus_open_user(&client);
    for (int i = 0; i < 200; ++i) {
      sd_bus_message* m = nullptr;
      int r = sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", nullptr, &m, "s", "org.dbusmenu.test");
      int has = 0;
      if (r >= 0) sd_bus_message_read(m, "b", &has);
      sd_bus_message_unref(m);
      if (has) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::unlink(file.c_str());
  }
  ~Served() {
    if (reference > 0) {
      ::kill(reference, SIGTERM);
      ::waitpid(reference, nullptr, 0);
    }
    if (client) sd_bus_flush_close_unref(client);
    conn.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.reset();
    io.stop();
    thread.join();
  }
  bool get_layout(const char* destination) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_call_method(client, destination, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", nullptr, &m,
                               "iias", 0, -1, 0);
    sd_bus_message_unref(m);
    return r >= 0;
  }
};

Served& served() {
  static Served s;
  return s;
}

void BM_LibdbusmenuGetLayout(benchmark::State& state) {
  for (auto _ : state)
    if (!served().get_layout("org.dbusmenu.test")) state.SkipWithError("no reference menu");
}
BENCHMARK(BM_LibdbusmenuGetLayout)->Apply(bench::fastest_of<5>);

void BM_TrayGetLayout(benchmark::State& state) {
  std::string name = served().conn ? served().conn->unique_name() : "";
  for (auto _ : state)
    if (!served().get_layout(name.c_str())) state.SkipWithError("no tray menu");
}
BENCHMARK(BM_TrayGetLayout)->Apply(bench::fastest_of<5>);



void BM_TrayRebuild(benchmark::State& state) {
  model::TrayState states[2] = {full_state(0), full_state(1)};
  MenuState menu;
  size_t i = 0;
  for (auto _ : state) {
    auto m = model::build_menu(states[i++ % 2], 0);
    benchmark::DoNotOptimize(install_layout(menu, m.items));
  }
}
BENCHMARK(BM_TrayRebuild)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KORVANE_BENCH_PRIVATE_BUS")) {
    setenv("KORVANE_BENCH_PRIVATE_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("bench tray_getlayout: dbus-run-session");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("tray-getlayout-vs-libdbusmenu", times.ns("BM_LibdbusmenuGetLayout"), times.ns("BM_TrayGetLayout"));
  double rebuild = times.ns("BM_TrayRebuild");
  if (rebuild > 0) std::printf("figure tray-rebuild-us %.1f\n", rebuild / 1000);
  return 0;
}
