// One bridge call against one real korvaned, and the same request from a bare local IPC client:
//   ratio bridge-call-vs-ipc   p50 of list_services from the UI's side (dispatch, worker job,
//                              request, daemon, services_snapshot converted and posted to the
//                              UI) against the bare client sending the same request (index 34)
//                              and waiting for the same event, reading each event it receives
//                              into a core event as any client of the daemon does
//   ratio bridge-call-mix-vs-ipc   answers per second for a call mix (post_clipboard of 4 KiB,
//                              offer_file to four devices, send_direct_message of 1 KiB,
//                              set_path_switch, refresh_sessions), each call waiting for its
//                              answer, against a bare client sending the same requests (the
//                              refresh as its four view requests) and waiting for each response
// It also prints both p99s and the dispatcher's time on the calling thread (p50 and p99), with
// the daemon answering and with it stalled.
// The daemon runs in a network namespace of its own inside a private session bus with an
// unlocked keyring, as the daemon's integration tests run it: the bench starts itself again
// inside one.
#include "bench_ratio.hpp"
#include "bridge_host.hpp"
// The scripted server's runtime uses asio::detached without including it.
#include <asio/detached.hpp>
#include "scripted_server.hpp"

#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_json.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/local_ipc/client.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ipc = korvane::local_ipc;
using Clock = std::chrono::steady_clock;
using bench_bridge::Counter;

constexpr int32_t kListServices = 49;      // the bridge's function id
constexpr ipc::LocalIpcOperation kListOp = 34;  // the request's operation index
constexpr int32_t kServicesSnapshot = 17;  // the bridge event kind
const std::string kListJson = R"({"command":"list_services"})";

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

pid_t start_daemon(const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(KORVANED, KORVANED, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Greets the daemon until it answers "ready".
bool wait_ready(ipc_test::Runtime& rt, const std::string& socket) {
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    auto c = rt.run(ipc::LocalIpcClient::connect(socket));
    if (c) {
      auto r = rt.run(c->request(ipc::operation::hello, {}));
      c->stop();
      if (r && std::string(r->begin(), r->end()) == "\"ready\"") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace core = korvane::core;
namespace cmd = korvane::core::cmd;

korvane::protocol::DeviceId mix_device(int n) {
  korvane::protocol::DeviceId d{0x12, 0x20};
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 29 + i);
  return d;
}
core::Uuid mix_uuid(uint32_t n) {
  core::Uuid u{0x5e, 0x11, 0x0c, 0x4a, 0, 0, 0x40, 0x01, 0x80, 0x02, 0, 0, 0, 0, 0, 0};
  std::memcpy(u.data() + 12, &n, 4);
  return u;
}
const std::string kMixText(4096, 'c');
const std::string kMixBody(1024, 'm');
const std::string kMixPath = "/tmp/korvane-bench-offer.bin";
const std::string kMixConversation = "5e110c4a-0000-4001-8002-000000000000";

// The bare client's requests for one mix: (operation index, payload), in the bridge's order.
std::vector<std::pair<ipc::LocalIpcOperation, std::string>> bare_mix(uint32_t round) {
  std::vector<core::CoreCommand> commands;
  commands.push_back(cmd::PostClipboard{kMixText, false});
  commands.push_back(cmd::OfferFile{kMixPath, {mix_device(1), mix_device(2), mix_device(3), mix_device(4)}});
  commands.push_back(cmd::SendDirectMessage{{mix_uuid(0), mix_uuid(round + 1), kMixBody}});
  commands.push_back(cmd::SetPathSwitch{core::PathSwitch::session_resume, true});
  commands.push_back(cmd::GetSpeaker{});
  commands.push_back(cmd::GetWebcam{});
  commands.push_back(cmd::GetMicrophone{});
  commands.push_back(cmd::GetMirror{});
  std::vector<std::pair<ipc::LocalIpcOperation, std::string>> out;
  for (const auto& c : commands) {
    auto ops = korvane::daemon::command_operations(c.declaration_index());
    if (ops.empty()) {
      std::fprintf(stderr, "bench: a mix command has no operation\n");
      std::exit(2);
    }
    out.emplace_back(ops[0].operation, ops[0].empty_payload ? std::string() : korvane::daemon::write_command(c));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("KORVANE_KEYRING_SESSION")) {
    std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<char*> args = {const_cast<char*>(KORVANE_NAMESPACE_RUNNER), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KORVANE_NAMESPACE_RUNNER, args.data());
    std::perror("bench: cannot start the namespace runner");
    return 2;
  }
  const char* home = std::getenv("HOME");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!home || !run) return 2;
  ::setenv("XDG_STATE_HOME", (fs::path(home) / ".local/state").c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  const std::string socket = (fs::path(run) / "korvane/core.sock").string();
  const fs::path log = fs::path(home) / "korvaned.log";
  pid_t daemon = start_daemon(log);
  ipc_test::Runtime runtime;
  if (!wait_ready(runtime, socket)) {
    std::fprintf(stderr, "bench: korvaned never became ready (its log: %s)\n", log.c_str());
    ::kill(daemon, SIGKILL);
    return 1;
  }

  // Ours: the library as the UI loads it, its core object in daemon mode.
  bench_bridge::Library lib(KORVANE_BRIDGE_LIBRARY);
  Counter ours, ready, mix_answers;
  std::atomic<bool> stalled_daemon{false};
  constexpr int64_t kMixPort = 5000;
  std::atomic<uint64_t> handle{0};
  bench_bridge::on_message = [&](int64_t port, const uint8_t* p, size_t n) {
    if (port == bench_bridge::kHandlePort) handle = bench_bridge::reply_handle(p, n);
    if (port == kMixPort) {
      if ((n == 0 || p[0] != 0) && !stalled_daemon.load()) std::fprintf(stderr, "bench: a mix call failed: %.*s\n", int(n > 5 ? n - 5 : 0), n > 5 ? reinterpret_cast<const char*>(p + 5) : "");
      mix_answers.add();
    }
    if (port != bench_bridge::kStreamPort) return;
    int32_t kind = bench_bridge::event_kind(p, n);
    if (kind == kServicesSnapshot) ours.add();
    if (kind == 1) ready.add();
  };
  uint64_t h = bench_bridge::open_daemon_core(lib, handle);
  if (!ready.wait_for(1)) {
    std::fprintf(stderr, "bench: the bridge's event stream never showed ready\n");
    ::kill(daemon, SIGKILL);
    return 1;
  }

  // The reference: a bare client that counts the services snapshots it receives.
  Counter theirs;
  auto client = runtime.run(ipc::LocalIpcClient::connect(socket));
  if (!client) return 1;
  std::promise<void> subscribed;
  runtime.start([](ipc::LocalIpcClient c, Counter& n, std::promise<void>& up) -> asio::awaitable<void> {
    auto rx = c.subscribe();
    up.set_value();
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) {
        if (e.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
        break;
      }
      auto event = korvane::daemon::read_event(
          std::string_view(reinterpret_cast<const char*>(e->payload.data()), e->payload.size()));
      if (event && std::holds_alternative<korvane::core::events::ServicesSnapshot>(*event)) n.add();
    }
  }(*client, theirs, subscribed));
  subscribed.get_future().get();

  // Every request brings one services snapshot to each of the two connections. Before a call,
  // both have seen the snapshots of all earlier calls, so a late copy of the other side's
  // snapshot never ends a measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t ours0 = ours.get(), theirs0 = theirs.get();
  uint64_t calls = 0;
  auto settle = [&] {
    ours.wait_for(ours0 + calls, std::chrono::seconds(2));
    theirs.wait_for(theirs0 + calls, std::chrono::seconds(2));
  };
  std::vector<double> ours_total, ours_dispatch, theirs_total;
  auto call_ours = [&](bool keep) {
    settle();
    auto t0 = Clock::now();
    lib.retain(h);
    bench_bridge::Args a(lib, 8);
    a.u64(h);
    auto d0 = Clock::now();
    lib.dispatch_async(kListServices, 22, a.data, a.cap, a.len);
    auto d1 = Clock::now();
    if (!ours.wait_for(ours0 + ++calls)) {
      std::fprintf(stderr, "bench: no services snapshot reached the UI\n");
      std::exit(1);
    }
    auto t1 = Clock::now();
    if (keep) {
      ours_total.push_back(micros(t1 - t0));
      ours_dispatch.push_back(micros(d1 - d0));
    }
  };
  auto call_theirs = [&](bool keep) {
    settle();
    auto t0 = Clock::now();
    auto slot = client->enqueue(ipc::fresh_request_id(), kListOp, base::Bytes(kListJson.begin(), kListJson.end()));
    if (!slot || !theirs.wait_for(theirs0 + ++calls)) {
      std::fprintf(stderr, "bench: no services snapshot reached the bare client\n");
      std::exit(1);
    }
    auto t1 = Clock::now();
    if (keep) theirs_total.push_back(micros(t1 - t0));
  };
  for (int i = 0; i < 200; ++i) {
    call_ours(false);
    call_theirs(false);
  }
  // Alternating call by call, so that a change in the machine's load weighs on both alike.
  for (int i = 0; i < 2000; ++i) {
    call_ours(true);
    call_theirs(true);
  }
  auto o = percentiles(ours_total), t = percentiles(theirs_total), d = percentiles(ours_dispatch);
  std::printf("list_services to services_snapshot: bridge p50 %.1f us p99 %.1f us; bare client p50 %.1f us "
              "p99 %.1f us; dispatcher on the calling thread p50 %.2f us p99 %.2f us\n",
              o.p50, o.p99, t.p50, t.p99, d.p50, d.p99);
  bench::print_ratio("bridge-call-vs-ipc", t.p50, o.p50);

  // The call mix. The library answers a forwarding call once its request is queued on the
  // connection and reads the daemon's response later (a refusal arrives as an error event), so
  // each side sends the mix one call after another without waiting for the daemon, then
  // list_services, and waits for that request's services snapshot: the daemon answers a
  // connection's requests in order, so the mix has then been answered on both sides alike.
  // Mixes alternate between the two sides.
  constexpr int kMixCalls = 5;
  const std::string devices[] = {korvane::protocol::device_id_text(mix_device(1)),
                                 korvane::protocol::device_id_text(mix_device(2)),
                                 korvane::protocol::device_id_text(mix_device(3)),
                                 korvane::protocol::device_id_text(mix_device(4))};
  auto mix_ours = [&] {
    settle();
    auto dispatch = [&](int32_t id, auto fill, int32_t cap) {
      lib.retain(h);
      bench_bridge::Args a(lib, cap);
      a.u64(h);
      fill(a);
      uint64_t before = mix_answers.get();
      lib.dispatch_async(id, kMixPort, a.data, a.cap, a.len);
      if (!mix_answers.wait_for(before + 1)) {
        std::fprintf(stderr, "bench: call %d was not answered\n", id);
        std::exit(1);
      }
    };
    auto u8 = [](bench_bridge::Args& a, uint8_t v) { a.put(&v, 1); };
    dispatch(69, [&](bench_bridge::Args& a) {
      a.text(kMixText);
      u8(a, 0);
    }, 8 + 4 + 4096 + 1);
    dispatch(65, [&](bench_bridge::Args& a) {
      a.text(kMixPath);
      int32_t n = 4;
      a.put(&n, 4);
      for (const auto& d : devices) a.text(d);
    }, 8 + 4 + int32_t(kMixPath.size()) + 4 + 4 * (4 + int32_t(devices[0].size())));
    dispatch(85, [&](bench_bridge::Args& a) {
      a.text(kMixConversation);
      a.text(kMixBody);
    }, 8 + 4 + int32_t(kMixConversation.size()) + 4 + 1024);
    dispatch(92, [&](bench_bridge::Args& a) {
      a.text("session_resume");
      u8(a, 1);
    }, 8 + 4 + 14 + 1);
    dispatch(73, [](bench_bridge::Args&) {}, 8);
    dispatch(kListServices, [](bench_bridge::Args&) {}, 8);
    if (!ours.wait_for(ours0 + ++calls)) {
      std::fprintf(stderr, "bench: the mix's services snapshot never reached the UI\n");
      std::exit(1);
    }
  };
  auto mix_theirs = [&](uint32_t round) {
    settle();
    std::vector<ipc::ReplySlot> slots;
    for (auto& [op, payload] : bare_mix(round)) {
      auto slot = client->enqueue(ipc::fresh_request_id(), op, base::Bytes(payload.begin(), payload.end()));
      if (!slot) {
        std::fprintf(stderr, "bench: the bare client could not queue a mix request\n");
        std::exit(1);
      }
      slots.push_back(std::move(*slot));
    }
    auto slot = client->enqueue(ipc::fresh_request_id(), kListOp, base::Bytes(kListJson.begin(), kListJson.end()));
    if (!slot || !theirs.wait_for(theirs0 + ++calls)) {
      std::fprintf(stderr, "bench: the mix's services snapshot never reached the bare client\n");
      std::exit(1);
    }
  };
  std::vector<double> mix_ours_s, mix_theirs_s;
  for (uint32_t round = 0; round < 330; ++round) {
    auto t0 = Clock::now();
    mix_ours();
    auto t1 = Clock::now();
    mix_theirs(round);
    auto t2 = Clock::now();
    if (round < 30) continue;
    mix_ours_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    mix_theirs_s.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  auto mo = percentiles(mix_ours_s), mt = percentiles(mix_theirs_s);
  std::printf("call mix (%d calls and the list_services that ends it): bridge %.0f answers/s (median mix %.0f us), "
              "bare client %.0f answers/s (median mix %.0f us)\n",
              kMixCalls, kMixCalls / mo.p50, mo.p50 * 1e6, kMixCalls / mt.p50, mt.p50 * 1e6);
  bench::print_ratio("bridge-call-mix-vs-ipc", mt.p50, mo.p50);

  // The dispatcher's time on the calling thread with the daemon stalled (stopped by a signal):
  // the same list_services calls, each waiting for its reply before the next.
  {
    stalled_daemon = true;
    ::kill(daemon, SIGSTOP);
    std::vector<double> stalled;
    for (int i = 0; i < 500; ++i) {
      lib.retain(h);
      bench_bridge::Args a(lib, 8);
      a.u64(h);
      uint64_t before = mix_answers.get();
      auto d0 = Clock::now();
      lib.dispatch_async(kListServices, kMixPort, a.data, a.cap, a.len);
      auto d1 = Clock::now();
      if (!mix_answers.wait_for(before + 1)) {
        std::fprintf(stderr, "bench: a call was not answered while the daemon was stalled\n");
        ::kill(daemon, SIGCONT);
        std::exit(1);
      }
      stalled.push_back(micros(d1 - d0));
    }
    ::kill(daemon, SIGCONT);
    auto st = percentiles(stalled);
    std::printf("dispatcher on the calling thread with the daemon stalled: p50 %.2f us p99 %.2f us "
                "(answering: p50 %.2f us p99 %.2f us)\n", st.p50, st.p99, d.p50, d.p99);
  }

  client->stop();
  lib.release(h);
  ::kill(daemon, SIGTERM);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  return 0;
}
