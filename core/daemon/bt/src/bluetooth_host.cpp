// BluezSpeakerHost: the operations of the core's Bluetooth speaker interface over BlueZ.
#include <korvane/daemon/bluetooth.hpp>

#include <async/blocking.hpp>

#include <exception>

namespace korvane::daemon::bluetooth {

using dbus::Value;

namespace {

// Frees the one-window guard when it goes, whichever way the window ends.
struct WindowGuard {
  // Shared with the host's window_busy_, so the flag stays valid for as long as a guard can still
  // write to it, even if the host has gone.
  std::shared_ptr<std::atomic<bool>> busy;
  ~WindowGuard() {
    // A guard that was never given a flag does nothing here. open_window fills the field only
    // after it has won the flag, so a refused open cannot free another caller's window.
    if (busy) busy->store(false);
  }
};

// What the undo of a window needs: the adapter values read before it was opened.
struct WindowContext {
  // Holds the connection and the adapter path together, so the undo writes to the adapter whose
  // values were read, even if the default adapter has changed since.
  BluezAdapter adapter;
  // Set from the result of serve and passed to withdraw by the undo, whereas open_window clears a
  // leftover agent by path alone.
  std::uint64_t agent_id = 0;
  std::uint32_t discoverable_timeout = 0;
  std::uint32_t pairable_timeout = 0;
  bool discoverable = false;
  bool pairable = false;
};

// The agent manager is reached at the fixed path "/org/bluez", not at an adapter's path, so no
// adapter has to be looked up for these calls.
dbus::MethodCall agent_manager_call(const char* member, dbus::Values args) {
  return dbus::MethodCall{kBluez, "/org/bluez", kAgentManagerInterface, member, std::move(args)};
}

// Unregisters and withdraws the agent, then writes back the four values; every failure is
// ignored.
asio::awaitable<void> undo_pairing_window(WindowContext ctx) {
  // A reference into ctx, which is a by-value parameter and so lives in the coroutine frame until
  // the last write-back has finished.
  auto& conn = *ctx.adapter.conn;
  auto unregister = agent_manager_call("UnregisterAgent", dbus::values(Value::object_path(kAgentPath)));
  (void)co_await conn.call(std::move(unregister));
  (void)co_await conn.withdraw(kAgentPath, ctx.agent_id);
  (void)co_await ctx.adapter.set_discoverable(ctx.discoverable);
  (void)co_await ctx.adapter.set_discoverable_timeout(ctx.discoverable_timeout);
  (void)co_await ctx.adapter.set_pairable(ctx.pairable);
  (void)co_await ctx.adapter.set_pairable_timeout(ctx.pairable_timeout);
}

// Owns everything the end of a window needs: the saved adapter values and the guard that keeps
// further windows out. If this object is destroyed without run, the guard is still released, but
// no adapter value is written back.
struct WindowUndo final : hosts::BluetoothWindowCloser::Undo {
  WindowUndo(WindowContext c, std::unique_ptr<WindowGuard> g) : ctx(std::move(c)), guard(std::move(g)) {}
  asio::awaitable<void> run() override {
    // Passes a copy of ctx, so the undo does not depend on this object's own fields while it is
    // suspended.
    co_await undo_pairing_window(ctx);
    // Released only after the undo has finished. Freed earlier, a new open_window could read the
    // values of the window still being closed and later restore those as if they were the original
    // ones.
    guard.reset();
  }
  WindowContext ctx;
  std::unique_ptr<WindowGuard> guard;
};

// Folds a failed read and a value of another type into nullopt, so open_window has one test for
// "this value cannot be restored later". The property arrives without its variant wrapper, unlike
// the dictionary entries that device_state unwraps.
asio::awaitable<std::optional<bool>> read_bool(const BluezAdapter& a, const char* name) {
  auto r = co_await a.conn->get_property(kBluez, a.path, kAdapterInterface, name);
  if (!r) co_return std::nullopt;
  co_return r.value().as_bool();
}

// The counterpart of read_bool for the two timeouts, with the same meaning of nullopt.
asio::awaitable<std::optional<std::uint32_t>> read_u32(const BluezAdapter& a, const char* name) {
  auto r = co_await a.conn->get_property(kBluez, a.path, kAdapterInterface, name);
  if (!r) co_return std::nullopt;
  co_return r.value().as_u32();
}

}  // namespace

BluezSpeakerHost::BluezSpeakerHost(std::shared_ptr<dbus::Connection> conn, HostOptions options)
    : conn_(std::move(conn)), options_(std::move(options)) {}

// Dereferences conn_ without a check, so a host must be built with a non-null connection, as
// connect_speaker_host does.
std::string BluezSpeakerHost::debug_text() const {
  return std::string("BluezSpeakerHost { connection: ") + conn_->unique_name() +
         ", output: " + (options_.output ? "attached" : "none") + " }";
}

// Gives the default adapter's address in upper case together with its power state. An adapter that
// cannot be found keeps the error of the lookup; a failed read of either property, or an address
// that is not a string, becomes failed.
asio::awaitable<BluetoothResult<std::pair<std::string, bool>>> BluezSpeakerHost::adapter_address() {
  auto adapter = co_await default_adapter(conn_);
  if (!adapter) co_return base::unexpected(adapter.error());
  auto address = co_await conn_->get_property(kBluez, adapter.value().path, kAdapterInterface, "Address");
  if (!address || !address.value().as_string()) co_return base::unexpected(BluetoothHostError::failed);
  auto powered = co_await adapter.value().powered();
  if (!powered) co_return base::unexpected(BluetoothHostError::failed);
  std::string text = *address.value().as_string();
  // Only the ASCII letters a to z are shifted, independent of the locale: "0a:bf" becomes "0A:BF",
  // while digits and colons stay as they are.
  for (auto& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  co_return std::make_pair(std::move(text), powered.value());
}

// Opens a pairing window in a fixed order: take the flag, read the values to restore, serve the
// agent object, register it, then switch the adapter. Nothing on the adapter changes before all
// four old values are known. On success the returned closer carries the undo and the flag; on
// failure both are dealt with here.
asio::awaitable<BluetoothResult<hosts::BluetoothWindowCloser>> BluezSpeakerHost::open_window(
    std::uint32_t seconds, async::mpsc::Sender<PairingConfirmationRequest> requests) {
  // One window at a time: a second open while one is opening or open touches nothing.
  if (window_busy_->exchange(true)) co_return base::unexpected(BluetoothHostError::failed);
  // From here on each early return frees the flag through this local guard, until it is moved into
  // the WindowUndo.
  auto guard = std::make_unique<WindowGuard>();
  guard->busy = window_busy_;

  auto adapter = co_await default_adapter(conn_);
  if (!adapter) co_return base::unexpected(adapter.error());
  WindowContext ctx{adapter.value()};
  auto discoverable = co_await read_bool(ctx.adapter, "Discoverable");
  auto discoverable_timeout = co_await read_u32(ctx.adapter, "DiscoverableTimeout");
  auto pairable = co_await read_bool(ctx.adapter, "Pairable");
  auto pairable_timeout = co_await read_u32(ctx.adapter, "PairableTimeout");
  // With any old value missing the undo could not restore the adapter, so the window is refused
  // before anything has been altered.
  if (!discoverable || !discoverable_timeout || !pairable || !pairable_timeout) {
    co_return base::unexpected(BluetoothHostError::failed);
  }
  ctx.discoverable = *discoverable;
  ctx.discoverable_timeout = *discoverable_timeout;
  ctx.pairable = *pairable;
  ctx.pairable_timeout = *pairable_timeout;

  // An agent left served by a closer dropped uncalled is not an error: the new one takes its place.
  (void)co_await conn_->withdraw(kAgentPath);
  // The object is served before RegisterAgent names its path, so that BlueZ finds something there
  // as soon as it calls. The requests sender moves into the handler, which then passes
  // confirmations on to the caller.
  auto served = co_await conn_->serve(kAgentPath, agent_handler(conn_, std::move(requests), options_.decision_deadline));
  if (!served) co_return base::unexpected(BluetoothHostError::failed);
  ctx.agent_id = served.value();

  // Each step below runs only if all before it succeeded, since && skips the co_await once ok is
  // false. If RequestDefaultAgent fails, for example, no timeout or switch is written.
  bool ok = true;
  auto reg = agent_manager_call("RegisterAgent",
                                dbus::values(Value::object_path(kAgentPath), Value::string(kAgentCapability)));
  ok = ok && co_await conn_->call(std::move(reg));
  auto def = agent_manager_call("RequestDefaultAgent", dbus::values(Value::object_path(kAgentPath)));
  ok = ok && co_await conn_->call(std::move(def));
  // Both timeouts are written before the switches, so the requested period is already in place
  // when the adapter becomes pairable and discoverable.
  ok = ok && co_await ctx.adapter.set_pairable_timeout(seconds);
  ok = ok && co_await ctx.adapter.set_discoverable_timeout(seconds);
  // Pairable goes on before discoverable, so by the time other devices can find the adapter it
  // already accepts pairing.
  ok = ok && co_await ctx.adapter.set_pairable(true);
  ok = ok && co_await ctx.adapter.set_discoverable(true);
  // The same full undo serves a failure at any step. Undoing a step that never ran is harmless to
  // the flow, because the undo ignores each result. The local guard still holds the flag until the
  // undo is done.
  if (!ok) {
    co_await undo_pairing_window(std::move(ctx));
    co_return base::unexpected(BluetoothHostError::failed);
  }
  // The guard moves along with the context, so the flag now stays set after this coroutine
  // returns, for as long as the undo object keeps it.
  hosts::BluetoothWindowCloser closer(std::make_unique<WindowUndo>(std::move(ctx), std::move(guard)));
  co_return std::move(closer);
}

// A device lookup error is passed on as it is, while a refused property write becomes failed. The
// lookup only computes a path, so a device BlueZ does not know shows up at the write.
asio::awaitable<BluetoothResult<void>> BluezSpeakerHost::trust_device(std::string address) {
  auto dev = co_await device(conn_, std::move(address));
  if (!dev) co_return base::unexpected(dev.error());
  auto r = co_await conn_->set_property(kBluez, dev.value().path, kDeviceInterface, "Trusted", Value::boolean(true));
  if (!r) co_return base::unexpected(BluetoothHostError::failed);
  co_return BluetoothResult<void>{};
}

// Connects the A2DP source profile first and then drops the two gateway profiles. Only the connect
// decides the result: if it fails, the gateway profiles are left untouched.
asio::awaitable<BluetoothResult<void>> BluezSpeakerHost::set_audio_profile(std::string address) {
  auto dev = co_await device(conn_, std::move(address));
  if (!dev) co_return base::unexpected(dev.error());
  // Copied out because three separate calls below need the same path.
  const std::string path = dev.value().path;
  dbus::MethodCall connect{kBluez, path, kDeviceInterface, "ConnectProfile", dbus::values(Value::string(kA2dpSource))};
  if (!co_await conn_->call(std::move(connect))) co_return base::unexpected(BluetoothHostError::failed);
  // The phone may have neither gateway connected: both outcomes are ignored.
  dbus::MethodCall hands_free{kBluez, path, kDeviceInterface, "DisconnectProfile",
                              dbus::values(Value::string(kHandsFreeGateway))};
  (void)co_await conn_->call(std::move(hands_free));
  dbus::MethodCall headset{kBluez, path, kDeviceInterface, "DisconnectProfile",
                           dbus::values(Value::string(kHeadsetGateway))};
  (void)co_await conn_->call(std::move(headset));
  co_return BluetoothResult<void>{};
}

// Reports failed when BlueZ refuses the call, which includes a device path it does not know.
asio::awaitable<BluetoothResult<void>> BluezSpeakerHost::disconnect_device(std::string address) {
  auto dev = co_await device(conn_, std::move(address));
  if (!dev) co_return base::unexpected(dev.error());
  dbus::MethodCall call{kBluez, dev.value().path, kDeviceInterface, "Disconnect", {}};
  if (!co_await conn_->call(std::move(call))) co_return base::unexpected(BluetoothHostError::failed);
  co_return BluetoothResult<void>{};
}

// RemoveDevice is a method of the adapter with the device path as its argument, so both paths are
// needed here and the device helper, which returns only the second, is not used.
asio::awaitable<BluetoothResult<void>> BluezSpeakerHost::remove_device(std::string address) {
  auto adapter = co_await default_adapter(conn_);
  if (!adapter) co_return base::unexpected(adapter.error());
  auto path = device_path(adapter.value().path, address);
  if (!path) co_return base::unexpected(BluetoothHostError::failed);
  dbus::MethodCall call{kBluez, adapter.value().path, kAdapterInterface, "RemoveDevice",
                        dbus::values(Value::object_path(*path))};
  if (!co_await conn_->call(std::move(call))) co_return base::unexpected(BluetoothHostError::failed);
  co_return BluetoothResult<void>{};
}

// Checks the states from the strongest condition down: adapter off, then streaming, connected,
// paired and finally unpaired. Bus failures while finding the adapter or listing the objects are
// errors, but an unknown or malformed address is simply unpaired.
asio::awaitable<BluetoothResult<BluetoothSpeakerState>> BluezSpeakerHost::device_state(std::string address) {
  auto adapter = co_await default_adapter(conn_);
  if (!adapter) co_return base::unexpected(adapter.error());
  auto powered = co_await adapter.value().powered();
  // A power state that cannot be read counts as off, not as an error.
  if (!powered || !powered.value()) co_return BluetoothSpeakerState::adapter_off;
  auto path = device_path(adapter.value().path, address);
  if (!path) co_return BluetoothSpeakerState::unpaired;
  auto objects = co_await managed_objects(*conn_);
  if (!objects) co_return base::unexpected(objects.error());
  // Points into objects, which is not modified afterwards, so the pointer and the iterator taken
  // from it stay valid to the end.
  const ManagedObject* own = nullptr;
  for (const auto& o : objects.value()) {
    if (o.path == *path) own = &o;
  }
  if (!own) co_return BluetoothSpeakerState::unpaired;
  auto dev = own->interfaces.find(kDeviceInterface);
  if (dev == own->interfaces.end()) co_return BluetoothSpeakerState::unpaired;
  for (const auto& o : objects.value()) {
    // Transports are objects below the device's path, so a prefix match keeps the device and its
    // children: with path ".../dev_X", the object ".../dev_X/fd0" is examined and ".../dev_Y/fd0"
    // is skipped.
    if (o.path.compare(0, path->size(), *path) != 0) continue;
    auto t = o.interfaces.find(kTransportInterface);
    if (t == o.interfaces.end()) continue;
    const Value* state = dbus::dict_find(t->second, "State");
    // Values in an a{sv} dictionary are wrapped in a variant, so the string has to be taken from
    // inside it.
    const Value* inner = state ? state->as_variant() : nullptr;
    if (inner && inner->as_string() && *inner->as_string() == "active") co_return BluetoothSpeakerState::streaming;
  }
  // A property that is missing or is not a boolean counts as false, so a sparse listing falls
  // through to the weaker state.
  auto flag = [&](const char* name) {
    const Value* v = dbus::dict_find(dev->second, name);
    const Value* inner = v ? v->as_variant() : nullptr;
    return inner && inner->as_bool() && *inner->as_bool();
  };
  // Tested before Paired because a connected device is usually paired too, and the stronger state
  // must win.
  if (flag("Connected")) co_return BluetoothSpeakerState::connected;
  if (flag("Paired")) co_return BluetoothSpeakerState::paired;
  co_return BluetoothSpeakerState::unpaired;
}

// Maps the probe's answer to three outcomes: 0 means not silent, 1 means silent, and any other
// number or a thrown std::exception means not known. Callers must keep nullopt apart from false.
asio::awaitable<std::optional<bool>> BluezSpeakerHost::output_silent() {
  // The probe waits on child processes: without a pool for blocking work it is not run at all.
  if (!options_.output || !options_.blocking) co_return std::nullopt;
  // The probe is copied because the call below consumes it, and options_ must keep its own for the
  // next query.
  auto probe = *options_.output;
  std::uint8_t answer = 2;
  try {
    answer = co_await async::run_blocking(options_.blocking, std::move(probe));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (answer == 0) co_return false;
  if (answer == 1) co_return true;
  co_return std::nullopt;
}

// Returns null when the system bus cannot be opened. The opening is a plain call, not a coroutine,
// so it is over before this function returns.
std::shared_ptr<BluezSpeakerHost> connect_speaker_host(asio::any_io_executor ex, HostOptions options) {
  auto conn = dbus::Connection::open_system(std::move(ex));
  if (!conn) return nullptr;
  return std::make_shared<BluezSpeakerHost>(std::move(conn.value()), std::move(options));
}

}  // namespace korvane::daemon::bluetooth
