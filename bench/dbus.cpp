// D-Bus through the Asio connection against blocking sd-bus, on a private bus.
//
// BM_SdBusCall: GetNameOwner with sd_bus_call, one call in flight (the reference).
// BM_DbusCall: the same call through dbus::Connection::call, awaited from a coroutine, one in
// flight. BM_DbusCall32: 32 calls in flight at a time; its items per second are calls per second.
// Prints "ratio dbus-call-vs-sdbus V" (sd-bus time over ours), then the pairing agent's turnaround
// when the core answers at once: "figure agent-turnaround-p50-us V" and "...-p99-us V".
//
// The connection runs on a runtime of one thread. Without a bus of its own the benchmark runs
// itself again under tests/integration/with-system-bus.sh.
#include "bench_ratio.hpp"

#include <dbus/connection.hpp>
#include <korvane/daemon/bluetooth.hpp>

#include <async/async.hpp>

#include <asio.hpp>
#include <systemd/sd-bus.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<dbus::Connection> conn;
  Runtime() {
    for (int i = 0; i < 1; ++i) threads.emplace_back([this] { io.run(); });
    auto c = dbus::Connection::open_system(io.get_executor());
    if (c) conn = c.value();
  }
  ~Runtime() {
    conn.reset();
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class F>
  void run(F f) {
    asio::co_spawn(asio::make_strand(io), f(), asio::use_future).get();
  }
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

dbus::MethodCall name_owner() {
  return dbus::MethodCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          dbus::values(dbus::Value::string("org.freedesktop.DBus"))};
}

void BM_SdBusCall(benchmark::State& state) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    state.SkipWithError("no bus");
    return;
  }
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", "org.freedesktop.DBus");
    const char* owner = nullptr;
    if (r >= 0) sd_bus_message_read(reply, "s", &owner);
    benchmark::DoNotOptimize(owner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
}

void BM_DbusCall(benchmark::State& state) {
  auto& rt = runtime();
  rt.run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto call = name_owner();
      auto r = co_await rt.conn->call(std::move(call));
      benchmark::DoNotOptimize(r);
    }
  });
}

void BM_DbusCall32(benchmark::State& state) {
  auto& rt = runtime();
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      std::vector<async::JoinHandle<dbus::Result<dbus::Values>>> calls;
      for (int i = 0; i < 32; ++i) calls.push_back(async::spawn(ex, rt.conn->call(name_owner())));
      for (auto& c : calls) benchmark::DoNotOptimize(co_await c.join());
    }
  });
  state.SetItemsProcessed(state.iterations() * 32);
}

BENCHMARK(BM_SdBusCall)->Apply(bench::fastest_of<9>);
BENCHMARK(BM_DbusCall)->Apply(bench::fastest_of<9>);
BENCHMARK(BM_DbusCall32)->Apply(bench::fastest_of<3>);

// RequestConfirmation round trips from a second connection while the core answers at once.
void agent_turnaround() {
  namespace bt = korvane::daemon::bluetooth;
  auto& rt = runtime();
  auto served = dbus::Connection::open_system(rt.io.get_executor());
  if (!served) return;
  auto agent = served.value();
  std::vector<double> micros;
  rt.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::mpsc::channel<korvane::hosts::PairingConfirmationRequest>(2);
    auto ok = co_await agent->serve(bt::kAgentPath, bt::agent_handler(agent, tx, std::chrono::seconds(40)));
    if (!ok) co_return;
    auto core = [](async::mpsc::Receiver<korvane::hosts::PairingConfirmationRequest> rx) -> asio::awaitable<void> {
      while (auto req = co_await rx.recv()) (void)req->reply.send(true);
    };
    async::spawn(co_await asio::this_coro::executor, core(std::move(rx)));
    // The agent answers BlueZ only: the calling connection takes its name.
    dbus::MethodCall take{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          dbus::values(dbus::Value::string("org.bluez"), dbus::Value::u32(4))};
    if (!co_await rt.conn->call(std::move(take))) co_return;
    for (int i = 0; i < 2000; ++i) {
      dbus::MethodCall call{agent->unique_name(), bt::kAgentPath, bt::kAgentInterface, "RequestConfirmation",
                            dbus::values(dbus::Value::object_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"),
                                         dbus::Value::u32(123456))};
      auto start = std::chrono::steady_clock::now();
      auto r = co_await rt.conn->call(std::move(call));
      auto end = std::chrono::steady_clock::now();
      if (r) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    (void)co_await agent->withdraw(bt::kAgentPath);
  });
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  std::printf("figure agent-turnaround-p50-us %.1f\n", micros[micros.size() / 2]);
  std::printf("figure agent-turnaround-p99-us %.1f\n", micros[micros.size() * 99 / 100]);
  agent.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KORVANE_BENCH_PRIVATE_BUS")) {
    setenv("KORVANE_BENCH_PRIVATE_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>(KORVANE_SOURCE_DIR "/tests/integration/with-system-bus.sh")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("bench dbus: with-system-bus.sh");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("dbus-call-vs-sdbus", times.ns("BM_SdBusCall"), times.ns("BM_DbusCall"));
  double per_batch = times.ns("BM_DbusCall32");
  if (per_batch > 0) std::printf("figure dbus-calls-per-second-32-in-flight %.0f\n", 32e9 / per_batch);
  agent_turnaround();
  return 0;
}
