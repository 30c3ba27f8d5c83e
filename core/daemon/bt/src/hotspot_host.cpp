// NetworkManagerHotspotHost: start, the connectivity task and the hotspot operations.
#include <korvane/daemon/ble_advert.hpp>
#include <korvane/daemon/hotspot.hpp>

#include <async/async.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>

namespace korvane::daemon::hotspot {

using dbus::Value;

namespace {

// The name becomes one directory level below counters_root. Refusing an empty name, a slash and a
// leading dot keeps "..", "a/b" and absolute paths from leading elsewhere.
bool valid_interface_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.front() != '.';
}

// Tests before adding, so the sum never wraps: with a = UINT64_MAX - 1 and b = 5, a exceeds
// UINT64_MAX - 5 and the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The arg0 part limits the stream to changes on NetworkManager's main interface, which is the one
// carrying Connectivity.
const char* kConnectivityMatch =
    "type='signal',sender='org.freedesktop.NetworkManager',path='/org/freedesktop/NetworkManager',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='org.freedesktop.NetworkManager'";

// Both a failed read and a value that is not a u32 give nullopt. connect_host treats that as a
// failed start, forward_connectivity as no change.
asio::awaitable<std::optional<std::uint32_t>> read_connectivity(dbus::Connection& conn) {
  auto r = co_await conn.get_property(kNetworkManager, kNetworkManagerPath, kNetworkManager, "Connectivity");
  if (!r) co_return std::nullopt;
  co_return r.value().as_u32();
}

// The bus itself sends this signal, hence the different sender; arg0 narrows it to
// NetworkManager's own name.
const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.NetworkManager'";

// What the two signal streams tell the connectivity task.
struct Change {
  std::optional<std::uint32_t> value;  // a new Connectivity
  bool gone = false;                    // NetworkManager left the bus
};

// Turns PropertiesChanged signals into Change messages. It holds the connection weakly, so this
// task alone does not keep it open, and it ends when the stream closes or the receiver has gone.
asio::awaitable<void> forward_connectivity(std::weak_ptr<dbus::Connection> weak, dbus::SignalStream changes,
                                           async::mpsc::Sender<Change> out) {
  for (;;) {
    auto signal = co_await changes.next();
    if (!signal) co_return;
    const auto& args = signal->args;
    // The arguments are the interface name, the changed values and the names of invalidated
    // properties. The signatures are checked here so that the dereferences below hold.
    if (args.size() != 3 || args[1].signature() != "a{sv}" || args[2].signature() != "as") continue;
    Change change;
    // A signal may carry the new value directly or only name the property as invalidated. The
    // first needs no further bus call.
    if (const Value* changed = dbus::dict_find(args[1], "Connectivity")) {
      change.value = changed->as_variant()->as_u32();
    } else {
      bool invalidated = false;
      for (const auto& name : *args[2].elements()) invalidated = invalidated || *name.as_string() == "Connectivity";
      // Signals about other properties end here without a message.
      if (!invalidated) continue;
      // Only invalidated: read it again.
      if (auto c = weak.lock()) change.value = co_await read_connectivity(*c);
    }
    // A value that is not a number leaves the watched value as it was.
    if (!change.value) continue;
    if (!co_await out.send(std::move(change))) co_return;
  }
}

// Watches for NetworkManager giving up its bus name and sends a single final message. It does not
// wait for the name to come back, so a host does not follow a restarted NetworkManager.
asio::awaitable<void> forward_owner(dbus::SignalStream owners, async::mpsc::Sender<Change> out) {
  for (;;) {
    auto signal = co_await owners.next();
    if (!signal) co_return;
    const auto& args = signal->args;
    // The third argument is the new owner, and an empty one means that nobody holds the name any
    // more. A change from one owner to another is passed over.
    if (args.size() == 3 && args[2].as_string() && args[2].as_string()->empty()) {
      Change gone;
      gone.gone = true;
      (void)co_await out.send(std::move(gone));
      co_return;
    }
  }
}

// Follows "Connectivity" until NetworkManager leaves the bus or the connection closes, then
// stores unknown and closes the watch.
asio::awaitable<void> property_task(async::mpsc::Receiver<Change> changes, async::watch::Sender<Connectivity> tx) {
  for (;;) {
    auto change = co_await changes.recv();
    // The channel yields nothing once both forwarders have ended, as they do when the connection
    // closes. For other messages value is set, because forward_connectivity drops those without
    // one, so the dereference below is valid.
    if (!change || change->gone) break;
    tx.send(connectivity_from(*change->value));
  }
  tx.send(Connectivity::unknown);
}

}  // namespace

// Expects a receiver whose sender is already driven by property_task; the constructor starts
// nothing itself.
NetworkManagerHotspotHost::NetworkManagerHotspotHost(std::shared_ptr<dbus::Connection> conn,
                                                     async::watch::Receiver<Connectivity> connectivity,
                                                     HostOptions options)
    : conn_(std::move(conn)), connectivity_(std::move(connectivity)), options_(std::move(options)) {}

// Prints the connectivity as its number and leaves the baseline out, so baseline_mu_ need not be
// taken.
std::string NetworkManagerHotspotHost::debug_text() const {
  return "NetworkManagerHotspotHost { connection: " + conn_->unique_name() + ", connectivity: " +
         std::to_string(static_cast<int>(*connectivity_.borrow())) + ", baseline: .. }";
}

// Returns a copy of the receiver, and the host keeps its own for debug_text.
async::watch::Receiver<Connectivity> NetworkManagerHotspotHost::watch_state() { return connectivity_; }

// Gives nullopt only when the list itself cannot be read. A connection that cannot be read or is
// not a usable wifi network is skipped, so an empty list means that none qualified.
asio::awaitable<std::optional<std::vector<hosts::HotspotNetwork>>> NetworkManagerHotspotHost::list_networks() {
  dbus::MethodCall call{kNetworkManager, kSettingsPath, kSettingsInterface, "ListConnections", {}};
  auto r = co_await conn_->call(std::move(call));
  if (!r || r.value().size() != 1 || r.value()[0].signature() != "ao") co_return std::nullopt;
  std::vector<hosts::HotspotNetwork> out;
  for (const auto& p : *r.value()[0].elements()) {
    auto settings = co_await connection_settings(*conn_, *p.as_path());
    if (!settings) continue;
    auto wifi = parse_wifi_connection(*settings);
    if (!wifi) continue;
    out.push_back(hosts::HotspotNetwork{std::move(wifi->uuid), std::move(wifi->id)});
  }
  // Sorted by name in byte order; networks with equal names keep the order in which NetworkManager
  // listed them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return out;
}

// Tells whether an access point with the saved network's ssid is known to any wifi device. It asks
// for a scan but answers from the present lists, so false can turn into true on a later call.
asio::awaitable<HotspotResult<bool>> NetworkManagerHotspotHost::scan_networks(std::string network_id) {
  auto saved = co_await saved_wifi_connection(*conn_, std::move(network_id));
  if (!saved) co_return base::unexpected(saved.error());
  // saved_wifi_connection returns only the path, so the settings are read again for the ssid. A
  // connection deleted between the two reads ends as not_found.
  auto settings = co_await connection_settings(*conn_, saved.value());
  if (!settings) co_return base::unexpected(HotspotHostError::not_found);
  auto wifi = parse_wifi_connection(*settings);
  if (!wifi) co_return base::unexpected(HotspotHostError::not_found);
  auto devices = co_await wifi_devices(*conn_);
  if (!devices) co_return base::unexpected(HotspotHostError::unavailable);
  for (const auto& dev : *devices) {
    // A refused scan is ignored and not waited for: the access points known now are compared.
    dbus::MethodCall scan{kNetworkManager, dev, kWirelessInterface, "RequestScan", dbus::values(Value::empty_options())};
    (void)co_await conn_->call(std::move(scan));
    dbus::MethodCall list{kNetworkManager, dev, kWirelessInterface, "GetAllAccessPoints", {}};
    auto aps = co_await conn_->call(std::move(list));
    // A device whose list cannot be read is passed over, and the others can still produce a match.
    if (!aps || aps.value().size() != 1 || aps.value()[0].signature() != "ao") continue;
    for (const auto& ap : *aps.value()[0].elements()) {
      auto ssid = co_await conn_->get_property(kNetworkManager, *ap.as_path(), kAccessPointInterface, "Ssid");
      if (!ssid || !ssid.value().as_bytes()) continue;
      // Compared as raw bytes, since an ssid need not be valid text.
      if (*ssid.value().as_bytes() == wifi->ssid) co_return true;
    }
  }
  co_return false;
}

// Adds received and sent bytes. Both counters must be readable, because a total made of only one
// would make later differences wrong.
std::optional<std::uint64_t> NetworkManagerHotspotHost::interface_total(const std::string& interface) const {
  if (!valid_interface_name(interface)) return std::nullopt;
  auto rx = read_interface_counter(options_.counters_root, interface, "rx_bytes");
  if (!rx) return std::nullopt;
  auto tx = read_interface_counter(options_.counters_root, interface, "tx_bytes");
  if (!tx) return std::nullopt;
  return saturating_add(*rx, *tx);
}

// Activates the saved network on the first wifi device, waits until it is up and then records the
// byte total from which usage counts. Success depends on the activation alone, not on the
// baseline.
asio::awaitable<HotspotResult<void>> NetworkManagerHotspotHost::join(std::string network_id) {
  auto saved = co_await saved_wifi_connection(*conn_, network_id);
  if (!saved) co_return base::unexpected(saved.error());
  auto devices = co_await wifi_devices(*conn_);
  if (!devices) co_return base::unexpected(HotspotHostError::unavailable);
  // wifi_devices never returns an empty list, so front() is valid. The last argument "/" names no
  // particular access point and leaves that choice to NetworkManager.
  dbus::MethodCall activate{kNetworkManager, kNetworkManagerPath, kNetworkManager, "ActivateConnection",
                            dbus::values(Value::object_path(saved.value()), Value::object_path(devices->front()),
                                         Value::object_path("/"))};
  auto active = co_await conn_->call(std::move(activate));
  if (!active || active.value().size() != 1 || !active.value()[0].as_path()) {
    co_return base::unexpected(HotspotHostError::failed);
  }
  const std::string active_path = *active.value()[0].as_path();
  // Polls the state: 2 ends the wait with true, 4 or a failed read ends it with false, and other
  // values sleep and try again. States 1, 1, 2 thus take two sleeps. Connection and path are
  // by-value parameters, so the coroutine owns what it uses.
  auto wait = [](std::shared_ptr<dbus::Connection> conn, std::string path,
                 std::chrono::steady_clock::duration poll) -> asio::awaitable<bool> {
    for (;;) {
      auto state = co_await active_connection_state(*conn, path);
      if (!state || state.value() == 4) co_return false;
      if (state.value() == 2) co_return true;
      co_await async::sleep_for(poll);
    }
  };
  // A wait that fails or runs out leaves the activation to NetworkManager.
  auto waited = co_await async::with_timeout(wait(conn_, active_path, options_.join_poll), options_.join_limit);
  if (!waited || !waited.value()) co_return base::unexpected(HotspotHostError::failed);
  auto interface = co_await active_connection_interface(*conn_, active_path);
  // The network is up at this point, so an unknown interface is not an error. The baseline stays
  // as it was, and usage replaces it if it does not match.
  if (!interface) co_return HotspotResult<void>{};
  std::uint64_t total = interface_total(*interface).value_or(0);
  {
    // The lock covers just the assignment. No co_await may come inside, since the coroutine could
    // resume on another thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(baseline_mu_);
    baseline_ = UsageBaseline{std::move(network_id), std::move(*interface), total};
  }
  co_return HotspotResult<void>{};
}

// A network that is not active, or whose state cannot be read or differs from 2, gives false. Only
// a failed listing of the active connections is an error.
asio::awaitable<HotspotResult<bool>> NetworkManagerHotspotHost::link_state(std::string network_id) {
  auto active = co_await find_active_connection(*conn_, std::move(network_id));
  if (!active) co_return base::unexpected(active.error());
  if (!active.value()) co_return false;
  auto state = co_await active_connection_state(*conn_, *active.value());
  co_return state && state.value() == 2;
}

// Reports the bytes moved since the baseline. not_found means that the network is not active,
// failed that its interface or counters cannot be read.
asio::awaitable<HotspotResult<std::uint64_t>> NetworkManagerHotspotHost::usage(std::string network_id) {
  auto active = co_await find_active_connection(*conn_, network_id);
  if (!active) co_return base::unexpected(active.error());
  if (!active.value()) co_return base::unexpected(HotspotHostError::not_found);
  auto interface = co_await active_connection_interface(*conn_, *active.value());
  if (!interface) co_return base::unexpected(HotspotHostError::failed);
  auto total = interface_total(*interface);
  if (!total) co_return base::unexpected(HotspotHostError::failed);
  // Taken after the last co_await, so the lock is never held while suspended, yet comparing and
  // replacing the baseline is one step.
  std::lock_guard lock(baseline_mu_);
  // The counters belong to an interface, so a baseline from another network or interface cannot be
  // compared. In that case counting starts here and this call returns 0.
  if (!baseline_ || baseline_->network_id != network_id || baseline_->interface != *interface) {
    baseline_ = UsageBaseline{std::move(network_id), std::move(*interface), *total};
    co_return std::uint64_t{0};
  }
  // With a baseline of 1000, a total of 1500 gives 500. If the counters have started over and the
  // total is 200, the result is 0 instead of a wrapped, huge number.
  co_return *total >= baseline_->total ? *total - baseline_->total : std::uint64_t{0};
}

// Looks for an adapter first so that a missing one is reported as unavailable, apart from an
// advertisement that failed.
asio::awaitable<HotspotResult<void>> NetworkManagerHotspotHost::announce(std::array<std::uint8_t, 10> service_data,
                                                                         std::uint32_t seconds) {
  if (!co_await ble_advert::find_adapter(*conn_)) co_return base::unexpected(HotspotHostError::unavailable);
  base::Bytes data(service_data.begin(), service_data.end());
  bool ok = co_await ble_advert::advertise(conn_, kAnnouncementPath, kAnnouncementUuid, std::move(data), seconds);
  if (!ok) co_return base::unexpected(HotspotHostError::failed);
  co_return HotspotResult<void>{};
}

asio::awaitable<bool> NetworkManagerHotspotHost::can_announce() {
  co_return (co_await ble_advert::find_adapter(*conn_)).has_value();
}

// Builds a host or returns null on any failed step. The same limit bounds the opening of the bus
// and, through with_timeout, the whole start, so a slow opening leaves less time for the steps
// after it.
asio::awaitable<std::shared_ptr<NetworkManagerHotspotHost>> connect_host(asio::any_io_executor ex, HostOptions options,
                                                                         std::chrono::steady_clock::duration limit) {
  auto start = [](asio::any_io_executor ex, HostOptions options, std::chrono::steady_clock::duration limit)
      -> asio::awaitable<std::shared_ptr<NetworkManagerHotspotHost>> {
    auto open = [ex, limit] {
      return dbus::Connection::open_system(ex, std::chrono::duration_cast<std::chrono::microseconds>(limit));
    };
    // Opening the bus blocks, so it runs on the blocking pool and does not hold up the executor's
    // thread.
    auto conn = co_await async::run_blocking(options.blocking, std::move(open));
    if (!conn) co_return nullptr;
    auto c = conn.value();
    // Subscribed before the first read, so that no change after the read is missed.
    auto changes = co_await c->subscribe(kConnectivityMatch);
    if (!changes) co_return nullptr;
    // Also subscribed before the read, so NetworkManager leaving during the start is still seen by
    // forward_owner.
    auto owners = co_await c->subscribe(kOwnerMatch);
    if (!owners) co_return nullptr;
    auto value = co_await read_connectivity(*c);
    if (!value) co_return nullptr;
    // The watch starts with the value just read, so the first reader never sees a placeholder.
    auto [tx, rx] = async::watch::channel<Connectivity>(connectivity_from(*value));
    auto [change_tx, change_rx] = async::mpsc::channel<Change>(64);
    // This task gets a copy of the sender and the next one the original, leaving none here. The
    // channel can therefore close once both tasks have ended, which is what stops property_task.
    async::spawn(ex, forward_connectivity(c, std::move(changes.value()), change_tx));
    async::spawn(ex, forward_owner(std::move(owners.value()), std::move(change_tx)));
    async::spawn(ex, property_task(std::move(change_rx), std::move(tx)));
    co_return std::make_shared<NetworkManagerHotspotHost>(c, std::move(rx), std::move(options));
  };
  auto r = co_await async::with_timeout(start(ex, std::move(options), limit), limit);
  if (!r) co_return nullptr;
  co_return std::move(r.value());
}

// Lets a caller outside any coroutine start the host and wait for it. A start that fails, throws
// or takes too long gives null.
std::shared_ptr<hosts::HotspotHost> run_host(asio::io_context& io, HostOptions options,
                                             std::chrono::steady_clock::duration limit) {
  auto ex = io.get_executor();
  auto future = asio::co_spawn(asio::make_strand(ex), connect_host(ex, std::move(options), limit), asio::use_future);
  // Drives the runtime from this thread too, so that the start also completes before any other
  // thread runs it. Driving ends a little after the limit: a caller that gave up on this start may
  // by then be shutting the runtime down, which must not be restarted from here.
  const auto give_up = std::chrono::steady_clock::now() + limit + std::chrono::seconds(1);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    // A context that ran out of work is stopped, and run_one_for would then return at once without
    // running anything.
    if (io.stopped()) io.restart();
    // Waits in short slices because another thread may complete the future, which would not wake
    // this call; the loop conditions are checked again at least every 20 ms or so.
    io.run_one_for(std::chrono::milliseconds(20));
  }
  try {
    // Rethrows whatever the start threw, which the handler turns into null.
    return future.get();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace korvane::daemon::hotspot
