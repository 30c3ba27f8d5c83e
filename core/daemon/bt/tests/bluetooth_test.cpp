// The Bluetooth speaker host and its agent against python-dbusmock's BlueZ on a private system
// bus; the test plays BlueZ toward the agent. Last, the speaker engine's Bluetooth link on this
// host, with BlueZ's pairing questions asked by the mock as bluetoothd would.
#include <korvane/daemon/bluetooth.hpp>

#include "mock.hpp"
#include "speaker_fakes.hpp"

#include <async/async.hpp>

#include <asio/thread_pool.hpp>

using namespace std::chrono_literals;
using dbus::MethodCall;
using dbus::Value;
using dbus_test::run;
using korvane::hosts::BluetoothHostError;
using korvane::hosts::BluetoothSpeakerState;
using korvane::hosts::PairingConfirmationRequest;
namespace bt = korvane::daemon::bluetooth;

namespace {

// Exercises the two path converters as inverses on a well-formed address and checks that they give
// nullopt, not an error or a partial result, on malformed input. AA:BB:CC:DD:EE:FF on
// /org/bluez/hci0 becomes the last segment dev_AA_BB_CC_DD_EE_FF, and that segment gives the same
// address back.
TEST(BluezPaths, AddressesAndDevicePaths) {
  EXPECT_EQ(bt::device_path("/org/bluez/hci0", "AA:BB:CC:DD:EE:FF"), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
  // In order: lower-case digits, no colons, five pairs instead of six, a digit outside hexadecimal
  // (the G in FG), and the empty string.
  for (const char* bad : {"aa:bb:cc:dd:ee:ff", "AABBCCDDEEFF", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FG", ""}) {
    EXPECT_EQ(bt::device_path("/org/bluez/hci0", bad), std::nullopt) << bad;
  }
  EXPECT_EQ(bt::device_address("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), "AA:BB:CC:DD:EE:FF");
  // In order: the adapter's own path, an empty suffix, lower-case digits, an object below the
  // device such as a transport, and a last segment that merely contains dev_. Accepting the fourth
  // would let a transport's path pass for its device's.
  for (const char* bad : {"/org/bluez/hci0", "/org/bluez/hci0/dev_", "/org/bluez/hci0/dev_aa_bb_cc_dd_ee_ff",
                          "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/fd0", "/org/bluez/hci0/xdev_AA_BB_CC_DD_EE_FF"}) {
    EXPECT_EQ(bt::device_address(bad), std::nullopt) << bad;
  }
}

// The test's side of the bus. The io context comes first because the control connection is built
// on it, and reverse destruction then drops the connection before the context. Several hosts can
// be made on one Bus, as the output test does.
struct Bus {
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::shared_ptr<dbus::Connection> control = dbus_test::system_bus(io);

  // Makes a fresh host on this io context at each call. Without arguments it has no output probe
  // and a 40 s deadline, longer than these tests are meant to wait.
  std::shared_ptr<bt::BluezSpeakerHost> host(std::optional<bt::OutputProbe> probe = std::nullopt,
                                             std::chrono::steady_clock::duration deadline = 40s) {
    bt::HostOptions options{blocking.get_executor(), std::move(probe), deadline};
    return bt::connect_speaker_host(io.get_executor(), std::move(options));
  }
};

// BlueZ's mock on the test bus and a speaker host connected to the bus.
struct MockedBluez {
  // Member order matters twice. Initialisers run from top to bottom, so the host is connected
  // after the mock has been found ready and the bus exists. The tests also unpack the fixture as
  // [mock, bus, host], which binds by position, so a reordering would change what those names
  // mean.
  bt_test::Mock mock{"bluez_mock.py", "org.bluez"};
  Bus bus;
  // Stays null when the mock didn't start, which makes ready() false and ends the test at its
  // first assertion instead of running it against a bus without BlueZ.
  std::shared_ptr<bt::BluezSpeakerHost> host = mock.ready() ? bus.host() : nullptr;

  bool ready() const { return mock.ready() && host && bus.control; }
};

// Builds a call to the mock's own control interface on its root object. Real BlueZ has no such
// interface; the tests use it to create adapters, devices and transports and to make the mock ask
// pairing questions.
MethodCall mock_call(const char* member, dbus::Values args) {
  return MethodCall{"org.bluez", "/", "org.bluez.Mock", member, std::move(args)};
}

// The strings are taken by value so that the coroutine frame owns them across suspension, while
// the connection is referenced and must outlive the call. A refusal is recorded with EXPECT, so
// the calling test carries on and may then fail further down as a consequence.
asio::awaitable<void> add_adapter(dbus::Connection& c, std::string name) {
  auto call = mock_call("AddAdapter", dbus::values(Value::string(std::move(name)), Value::string("korvane-test")));
  auto r = co_await c.call(std::move(call));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
}

asio::awaitable<void> add_device(dbus::Connection& c, std::string adapter, std::string address) {
  auto call = mock_call("AddDevice", dbus::values(Value::string(std::move(adapter)), Value::string(std::move(address)),
                                                  Value::string("phone")));
  auto r = co_await c.call(std::move(call));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
}

// Writes straight to the mock, bypassing the host under test, so that a test can set up a state
// the host must then read back. A failure names the property, since one test makes many of these
// calls.
asio::awaitable<void> set_prop(dbus::Connection& c, std::string path, const char* iface, const char* name, Value v) {
  auto r = co_await c.set_property("org.bluez", std::move(path), iface, name, std::move(v));
  EXPECT_TRUE(r) << name << (r ? "" : r.error().text());
}

asio::awaitable<Value> get_prop(dbus::Connection& c, std::string path, const char* iface, const char* name) {
  auto r = co_await c.get_property("org.bluez", std::move(path), iface, name);
  // A failed read becomes a string that differs from the booleans and numbers the tests expect, so
  // the comparison at the caller fails and prints it, with no separate error check there.
  if (!r) co_return Value::string("<unreadable>");
  co_return r.value();
}

// No mock is started here, so org.bluez has no owner on the private bus. The host must still be
// created, and the missing service must show as unavailable in its answers rather than as a failed
// connection.
TEST(BluezSpeakerHost, WithoutBluezEverythingIsUnavailable) {
  Bus bus;
  auto host = bus.host();
  ASSERT_TRUE(host);
  // The coroutine reads its captures through the closure, a temporary that lives until the end of
  // this statement. That is enough because run drives the coroutine within the same statement;
  // storing the coroutine for later would leave it with dangling captures.
  run(bus.io, [&]() -> asio::awaitable<void> {
    auto a = co_await host->adapter_address();
    // gtest's own ASSERT macros leave with a plain return, which a coroutine may not contain,
    // hence the CO_ variants. Stopping here also keeps the next line from reading an error out of
    // a successful result.
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), BluetoothHostError::unavailable);
    auto [tx, rx] = async::mpsc::channel<PairingConfirmationRequest>(2);
    auto w = co_await host->open_window(120, std::move(tx));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), BluetoothHostError::unavailable);
    // The receiver reports the end of the channel once the last sender is destroyed. Had the
    // failed open kept its sender, this wait would have nothing to end it.
    EXPECT_FALSE(co_await rx.recv());  // the sender was released
    EXPECT_EQ((co_await host->device_state("AA:BB:CC:DD:EE:FF")).error(), BluetoothHostError::unavailable);
    EXPECT_EQ((co_await host->trust_device("AA:BB:CC:DD:EE:FF")).error(), BluetoothHostError::unavailable);
    EXPECT_EQ((co_await host->remove_device("AA:BB:CC:DD:EE:FF")).error(), BluetoothHostError::unavailable);
    // Without a probe the answer is nullopt, meaning unknown. It isn't an error like the calls
    // above, because it doesn't depend on BlueZ.
    EXPECT_EQ(co_await host->output_silent(), std::nullopt);
  }());
}

// Shows that the host picks the adapter whose path is lowest in byte order, not numeric order, and
// looks again at each query, so an adapter that appears later can take over.
TEST(BluezSpeakerHost, AdapterChoiceByByteOrderAndItsAddress) {
  MockedBluez fixture;
  ASSERT_TRUE(fixture.ready());
  auto& [mock, bus, host] = fixture;
  run(bus.io, [&]() -> asio::awaitable<void> {
    co_await add_adapter(*bus.control, "hci2");
    co_await add_adapter(*bus.control, "hci10");
    // hci10 sorts before hci2; its address gets upper case and the powered flag comes along.
    co_await set_prop(*bus.control, "/org/bluez/hci10", bt::kAdapterInterface, "Address",
                      Value::string("aa:bb:cc:dd:ee:0f"));
    co_await set_prop(*bus.control, "/org/bluez/hci10", bt::kAdapterInterface, "Powered", Value::boolean(false));
    auto a = co_await host->adapter_address();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(a.value(), std::make_pair(std::string("AA:BB:CC:DD:EE:0F"), false));
    // The device state follows the chosen adapter: with hci10 unpowered the answer is adapter_off,
    // whatever is known about the device itself.
    EXPECT_EQ((co_await host->device_state("AA:BB:CC:DD:EE:FF")).value(), BluetoothSpeakerState::adapter_off);
    // In hci0 and hci10 the first differing characters are 0 and 1, so hci0 now comes first and
    // replaces hci10. Its address and powered flag are left as the mock created them, which is
    // what the last check expects.
    co_await add_adapter(*bus.control, "hci0");
    auto b = co_await host->adapter_address();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(b.value(), std::make_pair(std::string("00:01:02:03:04:05"), true));
  }());
}

// Walks one device up through the states unpaired, paired, connected and streaming by changing one
// mock property at a time, then tries the calls that act on a device. The order is essential,
// since each state builds on the properties set before it.
TEST(BluezSpeakerHost, DeviceStatesAndDeviceCalls) {
  MockedBluez fixture;
  ASSERT_TRUE(fixture.ready());
  auto& [mock, bus, host] = fixture;
  run(bus.io, [&]() -> asio::awaitable<void> {
    co_await add_adapter(*bus.control, "hci0");
    const std::string phone = "AA:BB:CC:DD:EE:FF";
    const std::string dev = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
    // There is no device object yet, and that reads as unpaired rather than as an error. The next
    // check gets the same answer from an object that exists but isn't paired.
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::unpaired);
    co_await add_device(*bus.control, "hci0", phone);
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::unpaired);
    co_await set_prop(*bus.control, dev, bt::kDeviceInterface, "Paired", Value::boolean(true));
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::paired);
    co_await set_prop(*bus.control, dev, bt::kDeviceInterface, "Connected", Value::boolean(true));
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::connected);
    // Adds an idle transport below the device, at sep1/fd0. Its mere presence must leave the state
    // at connected; it is the change of its State to active that turns the answer into streaming.
    auto add = mock_call("AddTransport", dbus::values(Value::string(dev), Value::string("sep1/fd0"), Value::string("idle")));
    auto transport = co_await bus.control->call(std::move(add));
    CO_ASSERT_TRUE(transport);
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::connected);
    co_await set_prop(*bus.control, dev + "/sep1/fd0", bt::kTransportInterface, "State", Value::string("active"));
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::streaming);
    // A lower-case address gives no device path. For this query that means unpaired, even though
    // the same device is streaming under its upper-case address, whereas the acting calls below
    // answer failed.
    EXPECT_EQ((co_await host->device_state("aa:bb:cc:dd:ee:ff")).value(), BluetoothSpeakerState::unpaired);

    EXPECT_TRUE(co_await host->trust_device(phone));
    EXPECT_EQ(co_await get_prop(*bus.control, dev, bt::kDeviceInterface, "Trusted"), Value::boolean(true));
    EXPECT_TRUE(co_await host->set_audio_profile(phone));
    auto connect = MethodCall{"org.bluez", dev, bt::kDeviceInterface, "Connect", {}};
    CO_ASSERT_TRUE(co_await bus.control->call(std::move(connect)));
    EXPECT_TRUE(co_await host->disconnect_device(phone));
    for (const char* lower : {"aa:bb:cc:dd:ee:ff"}) {
      EXPECT_EQ((co_await host->trust_device(lower)).error(), BluetoothHostError::failed);
      EXPECT_EQ((co_await host->set_audio_profile(lower)).error(), BluetoothHostError::failed);
      EXPECT_EQ((co_await host->disconnect_device(lower)).error(), BluetoothHostError::failed);
      EXPECT_EQ((co_await host->remove_device(lower)).error(), BluetoothHostError::failed);
    }
    // The address is well formed but no such device was added. Removing it is a failure, unlike
    // asking for its state, which would answer unpaired.
    EXPECT_EQ((co_await host->remove_device("11:22:33:44:55:66")).error(), BluetoothHostError::failed);
    EXPECT_TRUE(co_await host->remove_device(phone));
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::unpaired);
  }());
  auto log = mock.log();
  // The positions in the mock's log give the order of the calls. The profile must be connected
  // before the two others are disconnected.
  auto connect = log.find("ConnectProfile \"0000110a-0000-1000-8000-00805f9b34fb\"");
  auto hands_free = log.find("DisconnectProfile \"0000111f-0000-1000-8000-00805f9b34fb\"");
  auto headset = log.find("DisconnectProfile \"00001112-0000-1000-8000-00805f9b34fb\"");
  EXPECT_NE(connect, std::string::npos) << log;
  EXPECT_LT(connect, hands_free);
  EXPECT_LT(hands_free, headset);
  // npos is the largest size_t, so a missing last entry would still satisfy the comparison above
  // and needs its own check. A missing middle entry doesn't: npos is less than nothing, so the
  // second EXPECT_LT fails.
  EXPECT_NE(headset, std::string::npos);
}

// The positions of the lines of `log` that contain each needle, in order; npos when missing.
std::vector<size_t> positions(const std::string& log, std::vector<std::string> needles) {
  std::vector<size_t> out;
  // The search starts at the top of the log for each needle, so a repeated line gives its first
  // position. The window test relies on this: Pairable True is logged when the window opens and
  // again when the closer restores it, and the first one is meant.
  for (const auto& n : needles) out.push_back(log.find(n));
  return out;
}

// Follows the host through four opens: one that succeeds and is closed, one refused while that
// window is open, one whose closer is dropped, and a last one proving that the drop freed the host
// for another window.
TEST(BluezSpeakerHost, PairingWindowOpensOnceAndItsCloserRestores) {
  MockedBluez fixture;
  ASSERT_TRUE(fixture.ready());
  auto& [mock, bus, host] = fixture;
  const std::string hci0 = "/org/bluez/hci0";
  run(bus.io, [&]() -> asio::awaitable<void> {
    co_await add_adapter(*bus.control, "hci0");
    // 7 differs from the mock's initial 0, so finding 7 after the close shows that the earlier
    // value was restored and not a fixed default written.
    co_await set_prop(*bus.control, hci0, bt::kAdapterInterface, "PairableTimeout", Value::u32(7));
    auto [tx, rx] = async::mpsc::channel<PairingConfirmationRequest>(2);
    // The sender is copied, not moved, so the test still holds one end of the channel. It must
    // give that up before it can use the receiver to see whether the agent has gone.
    auto window = co_await host->open_window(120, tx);
    CO_ASSERT_TRUE(window);
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Pairable"), Value::boolean(true));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(true));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "PairableTimeout"), Value::u32(120));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "DiscoverableTimeout"), Value::u32(120));

    // A second open while the first is open answers failed and writes nothing.
    auto sets_before = mock.log().size();
    auto [tx2, rx2] = async::mpsc::channel<PairingConfirmationRequest>(2);
    auto second = co_await host->open_window(60, std::move(tx2));
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), BluetoothHostError::failed);
    EXPECT_FALSE(co_await rx2.recv());
    // Looks at the part of the log written since the position taken before the second open. The
    // first window's Set lines lie before that position and would otherwise be found here.
    EXPECT_EQ(mock.log().substr(sets_before).find("Set "), std::string::npos) << mock.log().substr(sets_before);

    // Whatever the values are now, the closer writes back those read before the open.
    co_await set_prop(*bus.control, hci0, bt::kAdapterInterface, "Pairable", Value::boolean(false));
    // Between open and close the value goes from 120 to 33, yet the closer must write 180, the
    // value before the open. Likewise Pairable is now false and must return to true.
    co_await set_prop(*bus.control, hci0, bt::kAdapterInterface, "DiscoverableTimeout", Value::u32(33));
    tx = async::mpsc::channel<PairingConfirmationRequest>(1).first;  // only the agent holds the sender now
    // The closer runs on an rvalue, so closing consumes the window object and it isn't used again.
    co_await std::move(window.value()).close();
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Pairable"), Value::boolean(true));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(false));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "PairableTimeout"), Value::u32(7));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "DiscoverableTimeout"), Value::u32(180));
    EXPECT_FALSE(co_await rx.recv());  // the agent and its sender are gone
    // Calls the agent's path on the host's own connection. Release is a method the agent answers
    // while it is served, so an error here shows that the object has been taken off the bus.
    auto ping = MethodCall{host->connection()->unique_name(), bt::kAgentPath, bt::kAgentInterface, "Release", {}};
    EXPECT_FALSE(co_await bus.control->call(std::move(ping)));

    // The guard is free again, also after a closer dropped uncalled (which undoes nothing).
    auto [tx3, rx3] = async::mpsc::channel<PairingConfirmationRequest>(2);
    auto third = co_await host->open_window(30, std::move(tx3));
    CO_ASSERT_TRUE(third);
    { auto dropped = std::move(third.value()); }
    // Dropping the closer releases the host's guard but leaves the adapter as the open set it, so
    // it is still discoverable.
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(true));
    // The dropped window also left its agent registered at BlueZ. The test removes it by hand
    // because a second registration of the same path is refused, and the fourth open would then
    // fail for a reason other than the guard.
    auto unregister = MethodCall{"org.bluez", "/org/bluez", bt::kAgentManagerInterface, "UnregisterAgent",
                                 dbus::values(Value::object_path(bt::kAgentPath))};
    EXPECT_TRUE(co_await bus.control->call(std::move(unregister)));
    auto [tx4, rx4] = async::mpsc::channel<PairingConfirmationRequest>(2);
    auto fourth = co_await host->open_window(30, std::move(tx4));
    EXPECT_TRUE(fourth);
    if (fourth) co_await std::move(fourth.value()).close();
  }());
  auto log = mock.log();
  // The required order of an open: the agent is registered and made the default before the adapter
  // becomes pairable or discoverable, so a pairing attempt finds it in place, and both timeouts
  // are written before the flags they limit. The unregistration comes from the closer, after all
  // of these.
  auto order = positions(log, {"RegisterAgent \"/app/korvane/speaker/agent\" \"DisplayYesNo\"",
                               "RequestDefaultAgent \"/app/korvane/speaker/agent\"",
                               "Set /org/bluez/hci0 org.bluez.Adapter1.PairableTimeout 120",
                               "Set /org/bluez/hci0 org.bluez.Adapter1.DiscoverableTimeout 120",
                               "Set /org/bluez/hci0 org.bluez.Adapter1.Pairable True",
                               "Set /org/bluez/hci0 org.bluez.Adapter1.Discoverable True",
                               "UnregisterAgent \"/app/korvane/speaker/agent\""});
  for (size_t i = 0; i < order.size(); ++i) {
    // The comparison alone would accept a missing last entry, since npos is greater than any real
    // position. This check also prints the whole log for diagnosis.
    EXPECT_NE(order[i], std::string::npos) << i << "\n" << log;
    if (i > 0) EXPECT_LT(order[i - 1], order[i]) << i;
  }
}

// Checks the failure path of an open: after BlueZ refuses the agent, the sender is released, the
// agent's path is no longer served and the adapter holds its initial values.
TEST(BluezSpeakerHost, ARefusedRegistrationUndoesTheWindow) {
  MockedBluez fixture;
  ASSERT_TRUE(fixture.ready());
  auto& [mock, bus, host] = fixture;
  const std::string hci0 = "/org/bluez/hci0";
  run(bus.io, [&]() -> asio::awaitable<void> {
    co_await add_adapter(*bus.control, "hci0");
    // Someone else holds the agent path at BlueZ: RegisterAgent is refused.
    auto other = MethodCall{"org.bluez", "/org/bluez", bt::kAgentManagerInterface, "RegisterAgent",
                            dbus::values(Value::object_path(bt::kAgentPath), Value::string("NoInputNoOutput"))};
    // The registration comes from the test's connection but uses the host's agent path, which is
    // enough for the mock to refuse the host's own attempt.
    CO_ASSERT_TRUE(co_await bus.control->call(std::move(other)));
    auto [tx, rx] = async::mpsc::channel<PairingConfirmationRequest>(2);
    auto window = co_await host->open_window(120, std::move(tx));
    CO_ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), BluetoothHostError::failed);
    EXPECT_FALSE(co_await rx.recv());
    EXPECT_FALSE(co_await host->connection()->serves(bt::kAgentPath));
    // These four values are the ones the mock gives a new adapter. They check the end state, so
    // the test holds whether the host wrote nothing or wrote and then undid it.
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(false));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Pairable"), Value::boolean(true));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "DiscoverableTimeout"), Value::u32(180));
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "PairableTimeout"), Value::u32(0));
  }());
}

// Maps the probe's byte to an answer: 0 is not silent, 1 is silent, and another value, an
// exception or a missing probe is unknown. An exception must be caught on the way, not passed on
// to the caller.
TEST(BluezSpeakerHost, OutputSilenceFromTheProbe) {
  Bus bus;
  struct Case {
    std::optional<bt::OutputProbe> probe;
    // nullopt here is an expected result of its own, meaning unknown, and must not be confused
    // with false, which means sound is being output.
    std::optional<bool> expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {bt::OutputProbe([] { return std::uint8_t{0}; }), false},
      {bt::OutputProbe([] { return std::uint8_t{1}; }), true},
      {bt::OutputProbe([] { return std::uint8_t{2}; }), std::nullopt},
      {bt::OutputProbe([]() -> std::uint8_t { throw std::runtime_error("pactl gone"); }), std::nullopt},
  };
  for (auto& c : cases) {
    auto host = bus.host(c.probe);
    ASSERT_TRUE(host);
    EXPECT_EQ(run(bus.io, host->output_silent()), c.expected);
  }
}

// The agent served on one connection, called from another as BlueZ would.
struct AgentBus {
  // Two connections are needed because the agent judges its caller by who it is on the bus. The
  // served one holds the agent, and the control connection inside Bus plays the caller. Bus stands
  // first because the served connection uses its io context.
  Bus bus;
  std::shared_ptr<dbus::Connection> served = dbus_test::system_bus(bus.io);

  // Takes the name "org.bluez" on the calling connection.
  asio::awaitable<bool> become_bluez() {
    MethodCall call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    dbus::values(Value::string("org.bluez"), Value::u32(4))};
    auto r = co_await bus.control->call(std::move(call));
    // By the D-Bus specification, reply code 1 to RequestName means that the caller now owns the
    // name. Other codes count as failure, since the agent would then still treat this connection
    // as a stranger.
    co_return r && r.value()[0].as_u32() && *r.value()[0].as_u32() == 1;
  }

  // Sends one call to the agent, addressed by the serving connection's unique name because it owns
  // no well-known one. The interface defaults to the agent's own; the properties and introspection
  // checks pass theirs instead.
  asio::awaitable<dbus::Result<dbus::Values>> ask(std::string member, dbus::Values args,
                                                  std::string iface = bt::kAgentInterface) {
    auto call = MethodCall{served->unique_name(), bt::kAgentPath, std::move(iface), std::move(member), std::move(args)};
    co_return co_await bus.control->call(std::move(call));
  }
};

// The argument types are part of the contract: an object path, then an unsigned 32-bit passkey.
// The same path sent as a plain string is answered with an invalid-arguments error.
dbus::Values confirmation(const char* device, std::uint32_t passkey) {
  return dbus::values(Value::object_path(device), Value::u32(passkey));
}

// Compares both the error's name and its text, so a call that failed for another reason, such as
// wrong arguments or an unknown method, doesn't pass for a refusal.
bool rejected(const dbus::Result<dbus::Values>& r) {
  return !r && r.error().name == bt::kRejected && r.error().message == bt::kRejectedText;
}

// Covers the agent's one question that needs a decision: who may ask it, how it travels through
// the channel and back, and which outcomes count as a refusal.
TEST(PairingAgent, ConfirmationsReachTheCoreWhichDecides) {
  AgentBus a;
  ASSERT_TRUE(a.served && a.bus.control);
  run(a.bus.io, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::mpsc::channel<PairingConfirmationRequest>(2);
    // The 300 ms deadline is short so that the case with no answer ends quickly. The handler gets
    // a copy of the sender; the test's own copy keeps the channel open, so an empty channel reads
    // as Empty and not as closed.
    CO_ASSERT_TRUE(co_await a.served->serve(bt::kAgentPath, bt::agent_handler(a.served, tx, 300ms)));
    // A caller that is not BlueZ is refused and the core is not asked: gdbus, from outside,
    // types its arguments from the agent's introspection.
    auto outside = std::async(std::launch::async, [&] {
      // The command blocks until the agent answers, and the agent is served by this test's io
      // context. It therefore runs on another thread, while the loop below yields to the context
      // every 10 ms. Run directly, it would wait for a reply that nothing could send.
      return bt_test::shell("gdbus call --system --dest " + a.served->unique_name() +
                            " --object-path /app/korvane/speaker/agent --method org.bluez.Agent1.RequestConfirmation"
                            " /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF 123456 2>&1");
    });
    while (outside.wait_for(0s) != std::future_status::ready) co_await async::sleep_for(10ms);
    auto [out, status] = outside.get();
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("org.bluez.Error.Rejected: refused by KorVane"), std::string::npos) << out;
    EXPECT_EQ(rx.try_recv().error(), async::ChannelError::Empty);

    // The test's connection plays BlueZ from here on.
    CO_ASSERT_TRUE(co_await a.become_bluez());
    // The call is spawned because it completes only after the question has been answered, and this
    // same coroutine gives the answer. Awaiting it here would stop the test until the deadline
    // refused it.
    auto accepted = async::spawn(co_await asio::this_coro::executor,
                                 a.ask("RequestConfirmation", confirmation("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", 123456)));
    auto request = co_await rx.recv();
    CO_ASSERT_TRUE(request);
    EXPECT_EQ(request->address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(request->passkey, 123456u);
    EXPECT_TRUE(request->reply.send(true));
    auto reply = co_await accepted.join();
    // Two results are nested: the outer one says whether the spawned task finished, the inner one
    // is the D-Bus reply. Acceptance is a successful reply without values.
    CO_ASSERT_TRUE(reply && reply.value());
    EXPECT_TRUE(reply.value().value().empty());

    // False, a dropped reply and silence past the deadline are refusals.
    for (int outcome = 0; outcome < 3; ++outcome) {
      auto pending = async::spawn(co_await asio::this_coro::executor,
                                  a.ask("RequestConfirmation", confirmation("/org/bluez/hci0/dev_00_11_22_33_44_55", 42)));
      auto req = co_await rx.recv();
      CO_ASSERT_TRUE(req);
      if (outcome == 0) (void)req->reply.send(false);
      // Destroying the request drops its reply sender, which must refuse at once. In the third
      // round the request is kept alive on purpose, so that the 300 ms deadline ends the wait and
      // not a dropped sender.
      if (outcome == 1) req.reset();
      auto r = co_await pending.join();
      CO_ASSERT_TRUE(r);
      EXPECT_TRUE(rejected(r.value())) << outcome;
      if (outcome == 2) EXPECT_TRUE(req->reply.is_closed());  // a later answer goes nowhere
    }

    // Paths that give no address are refused without asking the core.
    for (const char* path : {"/org/bluez/hci0/dev_aa_bb_cc_dd_ee_ff", "/org/bluez/hci0/dev_", "/org/bluez/hci0",
                             "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/fd0"}) {
      EXPECT_TRUE(rejected(co_await a.ask("RequestConfirmation", confirmation(path, 1)))) << path;
    }
    // Wrong argument types run nothing.
    auto wrong = co_await a.ask("RequestConfirmation", dbus::values(Value::string("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"),
                                                                   Value::u32(1)));
    CO_ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().name, dbus::kErrorInvalidArgs);
    // The path has the right type and the passkey too, but the third argument, a 16-bit count, is
    // missing. Too few arguments are treated like wrong ones.
    auto wrong_pin = co_await a.ask("DisplayPasskey", dbus::values(Value::object_path("/x"), Value::u32(1)));
    EXPECT_EQ(wrong_pin.error().name, dbus::kErrorInvalidArgs);
    // Covers the calls since the loop: neither the unusable paths nor the wrong arguments may have
    // left a request in the channel.
    EXPECT_EQ(rx.try_recv().error(), async::ChannelError::Empty);

    // A closed channel refuses at once.
    rx.close();
    // With the receiver closed nobody can decide, so the agent refuses. This has to be the last
    // step, as the channel can't take further questions.
    EXPECT_TRUE(rejected(co_await a.ask("RequestConfirmation", confirmation("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", 7))));
  }());
}

TEST(PairingAgent, OtherMethodsPropertiesAndIntrospection) {
  AgentBus a;
  ASSERT_TRUE(a.served && a.bus.control);
  run(a.bus.io, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::mpsc::channel<PairingConfirmationRequest>(2);
    CO_ASSERT_TRUE(co_await a.served->serve(bt::kAgentPath, bt::agent_handler(a.served, tx, 40s)));
    const Value dev = Value::object_path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
    // One call and its expected outcome: refused means the agent's rejection error, otherwise a
    // successful reply without values.
    struct Row {
      const char* member;
      dbus::Values args;
      bool refused;
    };
    std::vector<Row> rows;
    rows.push_back({"Release", {}, false});
    rows.push_back({"RequestPinCode", dbus::values(dev), true});
    rows.push_back({"DisplayPinCode", dbus::values(dev, Value::string("0000")), true});
    rows.push_back({"RequestPasskey", dbus::values(dev), true});
    // Here the call has its three arguments, including the 16-bit one, and is accepted. It merely
    // reports a passkey, so there is nothing to decide, unlike the refused requests around it.
    rows.push_back({"DisplayPasskey", dbus::values(dev, Value::u32(123456), Value::u16(2)), false});
    rows.push_back({"RequestAuthorization", dbus::values(dev), true});
    rows.push_back({"AuthorizeService", dbus::values(dev, Value::string("0000110a-0000-1000-8000-00805f9b34fb")), true});
    rows.push_back({"Cancel", {}, false});
    for (auto& row : rows) {
      auto r = co_await a.ask(row.member, row.args);
      if (row.refused) {
        EXPECT_TRUE(rejected(r)) << row.member;
      } else {
        EXPECT_TRUE(r && r.value().empty()) << row.member;
      }
    }
    // Whatever the outcome, none of the rows may have put a question to the core.
    EXPECT_EQ(rx.try_recv().error(), async::ChannelError::Empty);
    auto unknown = co_await a.ask("Frobnicate", {});
    EXPECT_EQ(unknown.error().name, dbus::kErrorUnknownMethod);

    auto get = co_await a.ask("Get", dbus::values(Value::string(bt::kAgentInterface), Value::string("Anything")),
                              dbus::kPropertiesInterface);
    EXPECT_EQ(get.error().name, dbus::kErrorUnknownProperty);
    auto all = co_await a.ask("GetAll", dbus::values(Value::string(bt::kAgentInterface)), dbus::kPropertiesInterface);
    CO_ASSERT_TRUE(all);
    // The agent has no properties. GetAll therefore succeeds with an empty dictionary, while Get
    // and Set, which name a property, fail as unknown.
    EXPECT_EQ(all.value(), dbus::values(Value::empty_options()));
    auto set = co_await a.ask("Set", dbus::values(Value::string(bt::kAgentInterface), Value::string("X"),
                                                 Value::variant(Value::u32(1))), dbus::kPropertiesInterface);
    EXPECT_EQ(set.error().name, dbus::kErrorUnknownProperty);

    auto xml = co_await a.ask("Introspect", {}, dbus::kIntrospectableInterface);
    CO_ASSERT_TRUE(xml);
    EXPECT_EQ(*xml.value().at(0).as_string(), bt::agent_introspection());
    auto busctl = std::async(std::launch::async, [&] {
      // Runs on another thread for the same reason as the gdbus call: the agent must be able to
      // answer while the command waits.
      return bt_test::shell("busctl --system --xml-interface introspect " + a.served->unique_name() +
                            " /app/korvane/speaker/agent 2>&1");
    });
    while (busctl.wait_for(0s) != std::future_status::ready) co_await async::sleep_for(10ms);
    auto [out, status] = busctl.get();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, bt::agent_introspection() + "\n");  // busctl ends the text with a line of its own
  }());
}

// The outcomes of the pairing questions the mock asked, in order.
asio::awaitable<std::vector<std::string>> confirmations(dbus::Connection& c) {
  auto r = co_await c.call(mock_call("GetConfirmations", dbus::Values{}));
  // Stays empty when the call fails or returns nothing, so a caller that counts outcomes sees zero
  // rather than an error.
  std::vector<std::string> out;
  if (r && !r.value().empty())
    if (const auto* all = r.value()[0].elements())
      for (const auto& v : *all)
        if (const auto* text = v.as_string()) out.push_back(*text);
  co_return out;
}

// Asks the agent as bluetoothd does and waits until the engine, which gets the question through
// its live channel, has answered it; the answer's outcome.
asio::awaitable<std::string> ask_engine(dbus::Connection& c, korvane::audio_service::SpeakerEngine& engine,
                                        const std::string& device, uint32_t passkey,
                                        std::function<asio::awaitable<void>()> after_question) {
  // The number of questions asked so far is the index the new one will get: after one earlier
  // question the size is 1, and the new outcome is entry 1. It must be read before the question is
  // asked.
  const size_t index = (co_await confirmations(c)).size();
  // This call has to return before the agent has answered, because the engine receives the
  // question further down in the same coroutine. Until then the mock lists the outcome as pending.
  auto asked = co_await c.call(mock_call(
      "AskConfirmation", dbus::values(Value::object_path(bt::kAgentPath), Value::object_path(device), Value::u32(passkey))));
  if (!asked) co_return "not asked: " + asked.error().text();
  // A refused question never reaches the engine: its outcome is then the answer.
  auto waited = co_await async::with_timeout(engine.live_events().recv(), 5s);
  // Nothing arrived within 5 s. If the mock already has an outcome, it is added to the text, so
  // that the failed comparison in the test shows why the question didn't get through.
  if (!waited) {
    auto all = co_await confirmations(c);
    co_return all.size() > index ? "not forwarded: " + all[index] : std::string("not forwarded");
  }
  auto question = std::move(*waited);
  // The timeout and the channel each have their own empty value: the check above was for the
  // timeout, this one is for a channel that ended without a question.
  if (!question) co_return "no question";
  co_await engine.on_live(*question);
  // The hook runs after the engine has seen the question and before its outcome is awaited. That
  // lets a test deliver the passkey late; one that sent it earlier passes a hook that does
  // nothing.
  co_await after_question();
  // Polls up to 500 times at 10 ms, so it gives up after about 5 s. An entry still reading pending
  // isn't an answer yet.
  for (int i = 0; i < 500; ++i) {
    auto all = co_await confirmations(c);
    if (all.size() > index && all[index] != "pending") co_return all[index];
    co_await async::sleep_for(10ms);
  }
  co_return "unanswered";
}

// The speaker engine's Bluetooth link with this host under it: a window request opens the
// adapter's pairing window with the agent registered; a relayed passkey equal to BlueZ's question
// accepts it (the device trusted, the link stored, "paired"), a different one refuses it; connect
// brings up the audio profile ("connected"), and a revoked grant disconnects and removes the device.
TEST(SpeakerLinkOnBluez, PairsConnectsAndRevokes) {
  namespace as = korvane::audio_service;
  namespace proto = korvane::protocol;
  using as::fakes::step_as;
  MockedBluez fixture;
  ASSERT_TRUE(fixture.ready());
  auto& [mock, bus, host] = fixture;
  const std::string phone = "DC:A6:32:0B:44:51", dev = "/org/bluez/hci0/dev_DC_A6_32_0B_44_51";
  const std::string hci0 = "/org/bluez/hci0";
  run(bus.io, [&]() -> asio::awaitable<void> {
    co_await add_adapter(*bus.control, "hci0");
    co_await add_device(*bus.control, "hci0", phone);
    base::FakeClock clock;
    auto ports = std::make_shared<as::fakes::FakePorts>(as::fakes::device(1));
    // The real host replaces the fake Bluetooth port, while the other ports stay fake. What the
    // engine would send to the peer is collected in ports->sent and its stored links in
    // ports->links.
    ports->bt = host;
    as::fakes::RecordingSink sink;
    // The sink and the clock are declared before the engine, so they are destroyed after it.
    as::SpeakerEngine engine(co_await asio::this_coro::executor, ports, sink, clock);
    const auto peer = as::fakes::device(2);
    const as::SessionId first{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
    const as::SessionId second{2, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
    // Reads the newest message alone and gives nullopt when there is none or it is of another
    // kind. The checks that use it must therefore come directly after the step whose message they
    // expect.
    auto last_state = [&]() -> std::optional<as::BluetoothState> {
      if (ports->sent.empty()) return std::nullopt;
      const auto* st = step_as<proto::BluetoothState>(ports->sent.back());
      if (!st) return std::nullopt;
      return st->state;
    };

    co_await engine.handle_step(peer, first, proto::BluetoothRequest{});
    CO_ASSERT_TRUE(engine.window_open());
    CO_ASSERT_TRUE(!ports->sent.empty());
    const auto* opened = step_as<proto::BluetoothWindowOpen>(ports->sent.back());
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(opened->adapter_address, "00:01:02:03:04:05");
    // The clock is a fake one, so the closing time can be compared exactly: the current time plus
    // 120,000 ms, matching a window of 120 s.
    EXPECT_EQ(opened->closes_at_ms, uint64_t(clock.now_ms()) + 120'000);
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(true));

    // The passkey comes before BlueZ's question, which the engine then accepts at once.
    co_await engine.handle_step(peer, first, proto::BluetoothPasskey{123456});
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    EXPECT_EQ(co_await ask_engine(*bus.control, engine, dev, 123456, nothing), "accepted");
    EXPECT_FALSE(engine.window_open());
    EXPECT_EQ(co_await get_prop(*bus.control, dev, bt::kDeviceInterface, "Trusted"), Value::boolean(true));
    // Accepting the question ends the window, and ending it must also restore the adapter, which
    // was discoverable a moment ago.
    EXPECT_EQ(co_await get_prop(*bus.control, hci0, bt::kAdapterInterface, "Discoverable"), Value::boolean(false));
    EXPECT_EQ(ports->links[peer], phone);
    EXPECT_EQ(last_state(), as::BluetoothState::paired);

    // A second window: the question comes first, then a different passkey refuses it.
    co_await engine.handle_step(peer, second, proto::BluetoothRequest{});
    CO_ASSERT_TRUE(engine.window_open());
    auto wrong = [&]() -> asio::awaitable<void> {
      co_await engine.handle_step(peer, second, proto::BluetoothPasskey{654321});
    };
    // The question has 123456 and the hook then sends 654321, so the engine refuses. The outcome
    // is the name of the D-Bus error the mock received from the agent.
    EXPECT_EQ(co_await ask_engine(*bus.control, engine, "/org/bluez/hci0/dev_00_11_22_33_44_55", 123456, wrong),
              std::string(bt::kRejected));
    EXPECT_FALSE(engine.window_open());
    EXPECT_EQ(last_state(), as::BluetoothState::unpaired);
    // The refused attempt concerned another device, and the link stored in the first window must
    // survive it.
    EXPECT_EQ(ports->links.size(), 1u);

    // Connect: the audio source profile comes up and the device reads connected.
    co_await set_prop(*bus.control, dev, bt::kDeviceInterface, "Paired", Value::boolean(true));
    // Answering the mock's question doesn't by itself pair or connect the device, so the test sets
    // both properties. Without them the host would not report connected.
    co_await set_prop(*bus.control, dev, bt::kDeviceInterface, "Connected", Value::boolean(true));
    const size_t before = ports->sent.size();
    co_await engine.handle_step(peer, first, proto::BluetoothConnect{true});
    // Exactly one message may be sent for the connect step, so an additional intermediate state
    // would fail here.
    CO_ASSERT_TRUE(ports->sent.size() == before + 1);
    EXPECT_EQ(last_state(), as::BluetoothState::connected);

    // The revoked grant deletes the link and removes the device from BlueZ.
    co_await engine.grant_revoked(peer);
    EXPECT_TRUE(ports->links.empty());
    EXPECT_EQ(last_state(), as::BluetoothState::unpaired);
    // Asks the host as well, since a deleted link alone says nothing about BlueZ. An unpaired
    // device would read the same, so the RemoveDevice entry in the log below is what proves the
    // removal.
    EXPECT_EQ((co_await host->device_state(phone)).value(), BluetoothSpeakerState::unpaired);
    // The engine is stopped inside the coroutine, while the io context is still running and the
    // objects it works with still exist.
    co_await engine.stop();
  }());
  auto log = mock.log();
  auto order = positions(log, {"ConnectProfile \"0000110a-0000-1000-8000-00805f9b34fb\"", "RemoveDevice"});
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_NE(order[i], std::string::npos) << i << "\n" << log;
    if (i > 0) EXPECT_LT(order[i - 1], order[i]) << i;
  }
}

}  // namespace
