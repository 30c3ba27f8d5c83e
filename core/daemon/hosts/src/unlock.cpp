#include <korvane/daemon/unlock.hpp>

#include <korvane/daemon/ble_advert.hpp>
#include <korvane/daemon/process.hpp>

#include <async/async.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

namespace korvane::daemon::unlock {

using namespace std::chrono_literals;
using dbus::Value;
using hosts::SessionLockOutcome;

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmDevice = "org.freedesktop.NetworkManager.Device";
constexpr size_t kIpOutputLimit = 16384;

UnlockHostState no_session(uint64_t generation) { return UnlockHostState{"", generation, std::nullopt}; }

// The two fields of a (uo), (so) structure.
const dbus::Values* pair_of(const Value& v, const char* signature) {
  if (v.signature() != signature) return nullptr;
  const dbus::Values* e = v.elements();
  return e && e->size() == 2 ? e : nullptr;
}

}  // namespace

struct LogindUnlockHost::Inner {
  explicit Inner(async::watch::Sender<UnlockHostState> s) : state(std::move(s)) {}
  std::shared_ptr<dbus::Connection> conn;
  uint32_t uid = 0;
  async::watch::Sender<UnlockHostState> state;
  std::atomic<uint64_t> generation{1};
  std::vector<std::string> ip_folders;
  std::chrono::milliseconds tick{250};
};

namespace {

using Inner = LogindUnlockHost::Inner;

asio::awaitable<SessionRead> read_session_of(Inner& in) {
  SessionRead fail{true, std::nullopt};
  auto& conn = *in.conn;
  dbus::MethodCall get_user{kLogind, kManagerPath, kManager, "GetUser", dbus::values(Value::u32(in.uid))};
  auto user_op = conn.call(std::move(get_user));
  auto user = co_await std::move(user_op);
  if (!user || user->size() != 1 || !user->front().as_path()) co_return fail;
  std::string user_path = *user->front().as_path();
  auto display_op = conn.get_property(kLogind, user_path, kUser, "Display");
  auto display = co_await std::move(display_op);
  if (!display) co_return fail;
  const dbus::Values* d = pair_of(*display, "(so)");
  if (!d) co_return fail;
  std::string id = *(*d)[0].as_string();
  std::string session_path = *(*d)[1].as_path();
  if (id.empty()) co_return SessionRead{};
  bool usable = true;
  static constexpr const char* kProperties[] = {"User", "Remote", "Active", "Class", "Type", "Seat"};
  for (const char* name : kProperties) {
    std::string prop = name;
    auto v_op = conn.get_property(kLogind, session_path, kSession, prop);
    auto v = co_await std::move(v_op);
    if (!v) co_return fail;
    if (prop == "User") {
      const dbus::Values* u = pair_of(*v, "(uo)");
      if (!u) co_return fail;
      usable = usable && (*u)[0].as_u32() == in.uid;
    } else if (prop == "Remote" || prop == "Active") {
      auto b = v->as_bool();
      if (!b) co_return fail;
      usable = usable && (*b == (prop == "Active"));
    } else if (prop == "Class" || prop == "Type") {
      const std::string* s = v->as_string();
      if (!s) co_return fail;
      usable = usable && (prop == "Class" ? *s == "user" : (*s == "wayland" || *s == "x11"));
    } else {
      const dbus::Values* s = pair_of(*v, "(so)");
      if (!s) co_return fail;
      usable = usable && !s->front().as_string()->empty();
    }
  }
  if (!usable) co_return SessionRead{};
  auto hint_op = conn.get_property(kLogind, session_path, kSession, "LockedHint");
  auto hint = co_await std::move(hint_op);
  if (!hint || !hint->as_bool()) co_return fail;
  co_return SessionRead{false, UnlockHostState{id, in.generation.load(), *hint->as_bool()}};
}

asio::awaitable<void> watch(std::weak_ptr<Inner> weak, dbus::SignalStream stream, std::chrono::milliseconds tick) {
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    bool item = false;
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick) {
      auto next = stream.next();
      auto r = co_await async::with_timeout(std::move(next), next_tick - now);
      if (r) {
        if (!*r) {
          // logind's subscription ended: the terminal state, never updated again.
          if (auto in = weak.lock()) in->state.send(no_session(0));
          co_return;
        }
        item = true;
      } else {
        next_tick += tick;
      }
    } else {
      next_tick += tick;  // catching up on missed periods, one pass each
    }
    auto in = weak.lock();
    if (!in) co_return;
    if (item) in->generation.fetch_add(1);
    auto read = read_session_of(*in);
    auto r = co_await async::with_timeout(std::move(read), std::chrono::seconds(2));
    std::string session;
    std::optional<bool> locked;
    if (r && !r->failed && r->state) {
      session = r->state->session;
      locked = r->state->locked;
    }
    UnlockHostState published = *in->state.borrow();
    if (session != published.session || locked != published.locked) in->generation.fetch_add(1);
    UnlockHostState next{session, in->generation.load(), locked};
    if (!(next == published)) in->state.send(std::move(next));
  }
}

asio::awaitable<std::optional<std::string>> session_path(dbus::Connection& conn, const std::string& id) {
  dbus::MethodCall get{kLogind, kManagerPath, kManager, "GetSession", dbus::values(Value::string(id))};
  auto r_op = conn.call(std::move(get));
  auto r = co_await std::move(r_op);
  if (!r || r->size() != 1 || !r->front().as_path()) co_return std::nullopt;
  co_return *r->front().as_path();
}

asio::awaitable<bool> call_session(dbus::Connection& conn, const std::string& path, const char* member) {
  dbus::MethodCall call{kLogind, path, kSession, member, {}};
  auto r_op = conn.call(std::move(call));
  auto r = co_await std::move(r_op);
  co_return static_cast<bool>(r);
}

asio::awaitable<std::optional<uint32_t>> u32_property(dbus::Connection& conn, const std::string& path,
                                                      const char* name) {
  auto v_op = conn.get_property(kNm, path, kNmDevice, name);
  auto v = co_await std::move(v_op);
  if (!v) co_return std::nullopt;
  co_return v->as_u32();
}

}  // namespace

std::vector<std::string> default_ip_folders() { return {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}; }

std::optional<std::string> checkable_address(const std::string& address) {
  unsigned char b[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, address.c_str(), b) == 1) {
    if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || (b[0] >> 4) == 0xE ||
        (b[0] == 100 && b[1] >= 64 && b[1] <= 127)) {
      return std::nullopt;
    }
    inet_ntop(AF_INET, b, text, sizeof text);
    return std::string(text);
  }
  if (inet_pton(AF_INET6, address.c_str(), b) == 1) {
    static const unsigned char zero[16] = {};
    static const unsigned char mesh[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    bool loopback = std::memcmp(b, zero, 15) == 0 && b[15] == 1;
    if (loopback || std::memcmp(b, zero, 16) == 0 || b[0] == 0xff || std::memcmp(b, mesh, 6) == 0) {
      return std::nullopt;
    }
    inet_ntop(AF_INET6, b, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> direct_route_interface(std::string_view ip_output) {
  if (ip_output.size() > kIpOutputLimit) return std::nullopt;
  auto j = nlohmann::json::parse(ip_output.begin(), ip_output.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.size() != 1 || !j[0].is_object()) return std::nullopt;
  const auto& route = j[0];
  if (route.contains("gateway") || route.contains("via")) return std::nullopt;
  if (auto t = route.find("type"); t != route.end() && t->is_string() && t->get<std::string>() != "unicast") {
    return std::nullopt;
  }
  auto dev = route.find("dev");
  if (dev == route.end() || !dev->is_string()) return std::nullopt;
  return dev->get<std::string>();
}

asio::awaitable<bool> route_check(dbus::Connection& conn, std::string address, std::vector<std::string> ip_folders) {
  auto text = checkable_address(address);
  if (!text) co_return false;
  auto ip = process::find_tool(ip_folders, "ip");
  if (!ip) co_return false;
  process::Spawn spawn{*ip, {"-j", "route", "get", *text}, {"LANG=C.UTF-8"}};
  auto ex = co_await asio::this_coro::executor;
  auto run_op = process::async_run(ex, std::move(spawn), kIpOutputLimit);
  auto out = co_await std::move(run_op);
  if (!out || out->overflow || out->status != 0) co_return false;
  auto dev = direct_route_interface(out->out);
  if (!dev) co_return false;
  dbus::MethodCall get{kNm, kNmPath, kNm, "GetDeviceByIpIface", dbus::values(Value::string(*dev))};
  auto device_op = conn.call(std::move(get));
  auto device = co_await std::move(device_op);
  if (!device || device->size() != 1 || !device->front().as_path()) co_return false;
  std::string path = *device->front().as_path();
  auto type = co_await u32_property(conn, path, "DeviceType");
  if (!type) co_return false;
  auto state = co_await u32_property(conn, path, "State");
  if (!state) co_return false;
  auto real_op = conn.get_property(kNm, path, kNmDevice, "Real");
  auto real = co_await std::move(real_op);
  if (!real || !real->as_bool()) co_return false;
  co_return *real->as_bool() && (*type == 1 || *type == 2) && *state == 100;
}

asio::awaitable<std::shared_ptr<LogindUnlockHost>> LogindUnlockHost::start(asio::any_io_executor ex, Options options) {
  auto conn = dbus::Connection::open_system(ex);
  if (!conn) co_return nullptr;
  auto op = start_on(std::move(*conn), std::move(options));
  co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<LogindUnlockHost>> LogindUnlockHost::start_on(std::shared_ptr<dbus::Connection> conn,
                                                                             Options options) {
  auto [tx, rx_unused] = async::watch::channel<UnlockHostState>(no_session(0));
  auto inner = std::make_shared<Inner>(std::move(tx));
  inner->conn = conn;
  inner->uid = options.uid_given ? options.uid : static_cast<uint32_t>(::geteuid());
  inner->ip_folders = std::move(options.ip_folders);
  inner->tick = options.tick;
  // Only logind's signals: its replies to our own reads must not count as news.
  std::string rule = std::string("type='signal',sender='") + kLogind + "'";
  auto stream_op = conn->subscribe(std::move(rule));
  auto stream = co_await std::move(stream_op);
  if (!stream) co_return nullptr;
  std::weak_ptr<Inner> weak = inner;
  auto task = watch(std::move(weak), std::move(*stream), inner->tick);
  async::spawn(conn->executor(), std::move(task));
  co_return std::make_shared<LogindUnlockHost>(std::move(inner));
}

std::string debug_text(const UnlockHostState& s) {
  return "UnlockHostState { session: \"" + s.session + "\", generation: " + std::to_string(s.generation) +
         ", locked: " + (s.locked ? (*s.locked ? "Some(true)" : "Some(false)") : std::string("None")) + " }";
}

std::string LogindUnlockHost::debug_text() const {
  return "LogindUnlockHost { uid: " + std::to_string(inner_->uid) +
         ", generation: " + std::to_string(inner_->generation.load()) + " }";
}

async::watch::Receiver<UnlockHostState> LogindUnlockHost::watch_state() { return inner_->state.subscribe(); }

asio::awaitable<SessionRead> LogindUnlockHost::read_session() { co_return co_await read_session_of(*inner_); }

asio::awaitable<SessionLockOutcome> LogindUnlockHost::lock_session() {
  auto in = inner_;
  auto read = co_await read_session_of(*in);
  if (read.failed || !read.state || !read.state->locked) co_return SessionLockOutcome::failed;
  if (*read.state->locked) co_return SessionLockOutcome::already_locked;
  auto path = co_await session_path(*in->conn, read.state->session);
  if (!path) co_return SessionLockOutcome::failed;
  auto rx = in->state.subscribe();
  if (!co_await call_session(*in->conn, *path, "Lock")) co_return SessionLockOutcome::failed;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (rx.get().locked == std::optional<bool>(true)) co_return SessionLockOutcome::locked;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return SessionLockOutcome::failed;
    auto changed = rx.changed();
    auto r = co_await async::with_timeout(std::move(changed), left);
    if (!r || !*r) co_return SessionLockOutcome::failed;
  }
}

asio::awaitable<bool> LogindUnlockHost::unlock_session(UnlockHostState expected) {
  auto in = inner_;
  if (expected.locked != std::optional<bool>(true)) co_return false;
  if (!(*in->state.borrow() == expected)) co_return false;
  auto read = co_await read_session_of(*in);
  if (read.failed || !read.state || !(*read.state == expected)) co_return false;
  auto path = co_await session_path(*in->conn, expected.session);
  if (!path) co_return false;
  // Anything logind said since the state was seen moved the counter.
  if (in->generation.load() != expected.generation) co_return false;
  auto rx = in->state.subscribe();
  if (!co_await call_session(*in->conn, *path, "Unlock")) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  for (;;) {
    auto now = rx.get();
    if (now.session != expected.session || !now.locked) co_return false;
    if (!*now.locked) co_return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto changed = rx.changed();
    auto r = co_await async::with_timeout(std::move(changed), left);
    if (!r || !*r) co_return false;
  }
}

asio::awaitable<bool> LogindUnlockHost::check_route(std::string address) {
  auto in = inner_;
  auto check = route_check(*in->conn, std::move(address), in->ip_folders);
  auto r = co_await async::with_timeout(std::move(check), std::chrono::seconds(2));
  co_return r && *r;
}

asio::awaitable<bool> LogindUnlockHost::advertise_nearby(std::array<uint8_t, 8> identifier, uint32_t seconds) {
  auto in = inner_;
  base::Bytes data(identifier.begin(), identifier.end());
  std::string path = kBeaconPath;
  std::string uuid = kBeaconUuid;
  auto op = ble_advert::advertise(in->conn, std::move(path), std::move(uuid), std::move(data), seconds);
  co_return co_await std::move(op);
}

}  // namespace korvane::daemon::unlock
