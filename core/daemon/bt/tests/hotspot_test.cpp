// The hotspot host against python-dbusmock's NetworkManager (with the additions of
// tests/integration/networkmanager_mock.py) and BlueZ, with real interface counters of a veth
// pair in the test's own network namespace; and the hotspot service's borrower steps on that host
// with an injected clock.
#include <korvane/daemon/ble_advert.hpp>
#include <korvane/daemon/hotspot.hpp>
#include <korvane/hotspot/service.hpp>

#include "mock.hpp"

#include <async/async.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using dbus::MethodCall;
using dbus::Value;
using dbus_test::run;
using korvane::hosts::Connectivity;
using korvane::hosts::HotspotHostError;
using korvane::hosts::HotspotNetwork;
namespace hs = korvane::daemon::hotspot;
namespace ble = korvane::daemon::ble_advert;

namespace {

using Setting = std::vector<std::pair<std::string, Value>>;

// Builds the nested dictionary that NetworkManager's connection settings use: group name to a
// dictionary of keys, with each key's value wrapped in a variant. One "connection" group holding
// an "id" becomes {"connection": {"id": <variant "Home">}} with the signature a{sa{sv}}. The
// wrapping has to happen here because callers pass bare values.
Value settings_value(std::vector<std::pair<std::string, Setting>> settings) {
  std::vector<std::pair<Value, Value>> outer;
  for (auto& [name, keys] : settings) {
    std::vector<std::pair<Value, Value>> inner;
    for (auto& [k, v] : keys) inner.emplace_back(Value::string(k), Value::variant(v));
    outer.emplace_back(Value::string(name), Value::dict("s", "v", std::move(inner)));
  }
  return Value::dict("s", "a{sv}", std::move(outer));
}

// The smallest saved connection these tests need. Without a mode the key is left out altogether,
// not sent empty, so the absent case gets tested too. The type changes nothing but
// connection.type: the wireless group with its ssid is there even for "802-3-ethernet", so such a
// profile can be turned down for its type alone.
Value wifi(const std::string& uuid, const std::string& id, base::Bytes ssid, std::optional<std::string> mode = {},
           std::string type = "802-11-wireless") {
  Setting wireless{{"ssid", Value::bytes(std::move(ssid))}};
  if (mode) wireless.emplace_back("mode", Value::string(*mode));
  return settings_value({{"connection", {{"type", Value::string(type)}, {"uuid", Value::string(uuid)},
                                         {"id", Value::string(id)}}},
                         {"802-11-wireless", wireless}});
}

// A literal passed here ends at its first zero byte, since it becomes a string_view through its C
// string length. An SSID that contains 0x00 must therefore be written as a byte list, as the first
// parsing case does.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(HotspotParsing, WifiConnections) {
  // The result of settings_from is dereferenced unchecked, so the values used below must be ones
  // it can convert. The refusals expected here are then those of parse_wifi_connection, not of the
  // conversion.
  auto parse = [](const Value& v) { return hs::parse_wifi_connection(*hs::settings_from(v)); };
  auto ok = parse(wifi("u1", "Home", {0xff, 0x00, 'a'}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->uuid, "u1");
  EXPECT_EQ(ok->id, "Home");
  EXPECT_EQ(ok->ssid, (base::Bytes{0xff, 0x00, 'a'}));  // not UTF-8, kept as it is
  EXPECT_TRUE(parse(wifi("u1", "Home", bytes("x"), "infrastructure")));
  EXPECT_FALSE(parse(wifi("u1", "Home", bytes("x"), "ap")));
  EXPECT_FALSE(parse(wifi("u1", "Home", bytes("x"), "adhoc")));
  EXPECT_FALSE(parse(wifi("u1", "Home", bytes("x"), std::nullopt, "802-3-ethernet")));
  // A mode that holds no text is accepted; an ssid that is not bytes, or missing keys, are not.
  EXPECT_TRUE(parse(settings_value({{"connection", {{"type", Value::string("802-11-wireless")},
                                                    {"uuid", Value::string("u")}, {"id", Value::string("i")}}},
                                    {"802-11-wireless", {{"ssid", Value::bytes(bytes("s"))}, {"mode", Value::u32(1)}}}})));
  EXPECT_FALSE(parse(settings_value({{"connection", {{"type", Value::string("802-11-wireless")},
                                                     {"uuid", Value::string("u")}, {"id", Value::string("i")}}},
                                     {"802-11-wireless", {{"ssid", Value::string("s")}}}})));
  EXPECT_FALSE(parse(settings_value({{"connection", {{"type", Value::string("802-11-wireless")},
                                                     {"id", Value::string("i")}}},
                                     {"802-11-wireless", {{"ssid", Value::bytes(bytes("s"))}}}})));
  EXPECT_FALSE(parse(settings_value({{"connection", {{"type", Value::string("802-11-wireless")},
                                                     {"uuid", Value::string("u")}, {"id", Value::string("i")}}}})));
  // With no groups at all, the lookup of "connection" itself has to fail cleanly.
  EXPECT_FALSE(hs::parse_wifi_connection({}));
}

// The accepted form is decimal digits with at most one leading plus and optional white space
// around them. 18446744073709551615 is the largest 64-bit value; one more has to give nullopt
// instead of wrapping round to 0.
TEST(HotspotParsing, CounterText) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const auto& row : std::vector<Row>{{"123\n", 123}, {"+5", 5}, {"  7 \n", 7}, {"0", 0},
                                          {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                                          {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                                          {"1 2", std::nullopt}, {"12a", std::nullopt}, {"++1", std::nullopt}}) {
    EXPECT_EQ(hs::parse_counter(row.text), row.value) << row.text;
  }
  // The scratch tree copies the layout of the kernel's network class directory: root, interface,
  // "statistics", then one file per counter. It is removed again at the end of the test.
  auto root = std::filesystem::temp_directory_path() / "korvane-counters";
  std::filesystem::create_directories(root / "wl0" / "statistics");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the counter is read back.
  std::ofstream(root / "wl0" / "statistics" / "rx_bytes") << "42\n";
  EXPECT_EQ(hs::read_interface_counter(root, "wl0", "rx_bytes"), 42u);
  // Nothing wrote tx_bytes. A missing file must be distinguishable from a counter that stands at
  // 0, hence nullopt.
  EXPECT_EQ(hs::read_interface_counter(root, "wl0", "tx_bytes"), std::nullopt);
  std::filesystem::remove_all(root);
}

// Sends `n` broadcast datagrams of 500 bytes out of kv0 (the veth end the wrapper set up).
void traffic(int n) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int yes = 1;
  // Without SO_BROADCAST the kernel refuses a datagram to a broadcast address, and the counters
  // would not move.
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.77.0.255", &to.sin_addr);
  char buf[500] = {};
  // Ten calls carry 10 × 500 = 5000 bytes of payload. The interface counters also include the
  // packet headers, so the tests use 5000 as a lower bound and never compare for equality.
  for (int i = 0; i < n; ++i) sendto(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

// The path a mock method answered, as an object path or as text.
std::string path_text(const dbus::Values& v) {
  // An empty reply, or a first value of some other type, gives an empty string, which is also what
  // the add_ helpers return after a failed call.
  if (v.empty()) return "";
  if (const auto* p = v[0].as_path()) return *p;
  if (const auto* t = v[0].as_string()) return *t;
  return "";
}

// The order of the members matters. The mock is started before the control connection is opened,
// and the io_context exists before the connection that runs on it. Destruction goes the other way,
// so the connection goes before its context and the mock process is the last to go.
struct Nm {
  bt_test::Mock mock{"networkmanager_mock.py", "org.freedesktop.NetworkManager"};
  asio::io_context io;
  std::shared_ptr<dbus::Connection> control = dbus_test::system_bus(io);

  // The poll interval is always replaced by 20 ms to keep the joins quick, whatever the caller
  // set; other options, such as join_limit, pass through. This runs the context itself, so the
  // tests call it from the test body, before they start their own coroutine.
  std::shared_ptr<hs::NetworkManagerHotspotHost> host(hs::HostOptions options = {}) {
    options.join_poll = 20ms;
    return run(io, hs::connect_host(io.get_executor(), options, 5s));
  }

  // Calls the mock's control interface, not NetworkManager's own. An error stays in the result for
  // the caller to check.
  asio::awaitable<dbus::Result<dbus::Values>> mock_call(const char* member, dbus::Values args) {
    MethodCall call{"org.freedesktop.NetworkManager", "/org/freedesktop", "org.freedesktop.DBus.Mock", member,
                    std::move(args)};
    co_return co_await control->call(std::move(call));
  }
  // Saves a profile through NetworkManager's regular Settings interface and gives its object path.
  // A refused call is recorded as a test failure and gives an empty path; the coroutine carries
  // on.
  asio::awaitable<std::string> add_connection(Value settings) {
    MethodCall call{"org.freedesktop.NetworkManager", hs::kSettingsPath, hs::kSettingsInterface, "AddConnection",
                    dbus::values(std::move(settings))};
    auto r = co_await control->call(std::move(call));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    co_return r ? path_text(r.value()) : "";
  }
  // The kind is the name of the mock method to call, so wired and Wi-Fi devices share this helper.
  // Device name and interface name are separate on purpose: a device "wlan0" can sit on the
  // interface "kv0", whose counters are real.
  asio::awaitable<std::string> add_device(const char* kind, std::string name, std::string iface) {
    auto r = co_await mock_call(kind, dbus::values(Value::string(name), Value::string(iface), Value::u32(100)));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    co_return r ? path_text(r.value()) : "";
  }
  // The SSID travels as D-Bus text here, which must be valid UTF-8. For other bytes, create the
  // access point with a placeholder and then overwrite its Ssid property with set().
  asio::awaitable<std::string> add_access_point(std::string device, std::string name, std::string ssid) {
    auto r = co_await mock_call("AddAccessPoint",
                                dbus::values(Value::string(device), Value::string(name), Value::string(ssid),
                                             Value::string("00:11:22:33:44:55"), Value::i32(2), Value::u32(2412),
                                             Value::u32(54000), Value::byte(80), Value::u32(0)));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    co_return r ? path_text(r.value()) : "";
  }
  // Changes a property over the bus, so the host under test learns of it as it would from a
  // running service. A failure is reported with the property's name and does not stop the test.
  asio::awaitable<void> set(std::string path, const char* iface, const char* name, Value v) {
    auto r = co_await control->set_property("org.freedesktop.NetworkManager", std::move(path), iface, name, std::move(v));
    EXPECT_TRUE(r) << name << (r ? "" : r.error().text());
  }
  // The newest active connection's path, once there is one.
  asio::awaitable<std::string> newest_active() {
    // At most 200 tries with 10 ms between them, so about two seconds plus the time of the calls.
    // If nothing shows up the result is an empty string, not an endless wait. The last list
    // element is taken as the newest.
    for (int i = 0; i < 200; ++i) {
      auto r = co_await control->get_property("org.freedesktop.NetworkManager", hs::kNetworkManagerPath,
                                              hs::kNetworkManager, "ActiveConnections");
      if (r && !r.value().elements()->empty()) co_return *r.value().elements()->back().as_path();
      co_await async::sleep_for(10ms);
    }
    co_return "";
  }
};

// Waits for one change and returns the value that is current by then. The receiver is taken by
// reference so that the change counts as seen in the caller's copy, and the next call waits for a
// later one. Two things fail the test: the five-second timeout, and a watch that has closed, for
// which changed() gives false.
asio::awaitable<Connectivity> next_value(async::watch::Receiver<Connectivity>& rx) {
  auto r = co_await async::with_timeout(rx.changed(), 5s);
  EXPECT_TRUE(r && r.value());
  co_return *rx.borrow();
}

TEST(HotspotHost, FollowsConnectivityUntilNetworkManagerGoes) {
  Nm nm;
  ASSERT_TRUE(nm.mock.ready() && nm.control);
  auto host = nm.host();
  ASSERT_TRUE(host);
  auto rx = host->watch_state();
  EXPECT_EQ(*rx.borrow(), Connectivity::full);
  run(nm.io, [&]() -> asio::awaitable<void> {
    // The numbers are NetworkManager's own connectivity codes: 1 is none, 2 portal, 3 limited and
    // 4 full. A code outside the known range, such as the 7 below, has to come out as unknown.
    co_await nm.set(hs::kNetworkManagerPath, hs::kNetworkManager, "Connectivity", Value::u32(2));
    EXPECT_EQ(co_await next_value(rx), Connectivity::portal);
    // A receiver taken now sees the change as pending.
    auto late = host->watch_state();
    EXPECT_TRUE(late.has_changed());
    co_await nm.set(hs::kNetworkManagerPath, hs::kNetworkManager, "Connectivity", Value::u32(7));
    EXPECT_EQ(co_await next_value(rx), Connectivity::unknown);
    co_await nm.set(hs::kNetworkManagerPath, hs::kNetworkManager, "Connectivity", Value::string("full"));
    co_await nm.set(hs::kNetworkManagerPath, hs::kNetworkManager, "Connectivity", Value::u32(3));
    EXPECT_EQ(co_await next_value(rx), Connectivity::limited);  // the text changed nothing
    // The same property changed by the mock's own method instead of a property write; the watch
    // has to follow this route too.
    auto sent = co_await nm.mock_call("SetConnectivity", dbus::values(Value::u32(4)));
    EXPECT_TRUE(sent);
    EXPECT_EQ(co_await next_value(rx), Connectivity::full);
    // Losing the service shows up in two steps. The watch first publishes unknown, so followers
    // don't keep a stale "full", and then it closes, which makes the second changed() give false.
    nm.mock.stop();
    auto end = co_await async::with_timeout(rx.changed(), 5s);
    EXPECT_TRUE(end);
    EXPECT_EQ(*rx.borrow(), Connectivity::unknown);
    auto closed = co_await async::with_timeout(rx.changed(), 5s);
    EXPECT_TRUE(closed && !closed.value());
    // The host object outlives the service and its calls must still return. They answer
    // differently: no list, not_found from join, and unavailable from link_state.
    EXPECT_EQ(co_await host->list_networks(), std::nullopt);
    EXPECT_EQ((co_await host->join("u1")).error(), HotspotHostError::not_found);
    EXPECT_EQ((co_await host->link_state("u1")).error(), HotspotHostError::unavailable);
  }());
  // The host's work runs on nm.io, which is destroyed when the test returns. So the host is
  // released first and the context drained after that, while nm is still alive.
  host.reset();
  dbus_test::drain(nm.io);
}

TEST(HotspotHost, NoNetworkManagerOrNoBusMeansNoHost) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  // No mock is started in this test, so the bus answers but nobody offers NetworkManager on it.
  // The second attempt below fails earlier, at the bus itself.
  EXPECT_EQ(hs::run_host(io, {}, 2s), nullptr);
  // The address is copied into a string because the setenv that follows may invalidate the pointer
  // from getenv. The copy is needed to put the variable back for tests that run later in the same
  // process.
  std::string bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvane-bus", 1);
  EXPECT_EQ(hs::run_host(io, {}, 2s), nullptr);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  // Neither case counts as an error worth reporting: a machine without NetworkManager must not get
  // any output on stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Names are ordered by their bytes, so capitals come before small letters and "alpha" lands after
// "Beta", while "Alph" precedes the longer "Alpha". The two profiles named Beta are both kept,
// u-beta1 ahead of u-beta2.
std::vector<HotspotNetwork> expected_list() {
  return {{"u-Alph", "Alph"}, {"u-Alpha", "Alpha"}, {"u-beta1", "Beta"}, {"u-beta2", "Beta"}, {"u-alpha", "alpha"}};
}

TEST(HotspotHost, ListsAndScans) {
  Nm nm;
  ASSERT_TRUE(nm.mock.ready() && nm.control);
  auto host = nm.host();
  ASSERT_TRUE(host);
  run(nm.io, [&]() -> asio::awaitable<void> {
    auto empty = co_await host->list_networks();
    // Having no saved networks is an answer, an empty list. The missing optional is kept for the
    // case where NetworkManager can't be asked.
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    (void)co_await nm.add_connection(wifi("u-beta1", "Beta", bytes("Cafe")));
    (void)co_await nm.add_connection(wifi("u-alpha", "alpha", bytes("cafe")));
    (void)co_await nm.add_connection(wifi("u-Alpha", "Alpha", bytes("\xff\xfex")));
    (void)co_await nm.add_connection(wifi("u-Alph", "Alph", bytes("other"), "infrastructure"));
    (void)co_await nm.add_connection(wifi("u-beta2", "Beta", bytes("Cafe2")));
    (void)co_await nm.add_connection(wifi("u-adhoc", "Adhoc", bytes("x"), "adhoc"));
    (void)co_await nm.add_connection(wifi("u-wired", "Wired", bytes("x"), std::nullopt, "802-3-ethernet"));
    // Seven profiles are saved by now and five are listed: the ad-hoc and the wired one are left
    // out, and the order does not follow the order of adding.
    auto list = co_await host->list_networks();
    CO_ASSERT_TRUE(list);
    EXPECT_EQ(*list, expected_list());

    // No Wi-Fi device (only a wired one): unavailable.
    (void)co_await nm.add_device("AddEthernetDevice", "eth0", "eth0");
    EXPECT_EQ((co_await host->scan_networks("u-beta1")).error(), HotspotHostError::unavailable);
    auto wlan0 = co_await nm.add_device("AddWiFiDevice", "wlan0", "wlan0");
    (void)co_await nm.add_access_point(wlan0, "ap1", "Cafe");
    auto ap2 = co_await nm.add_access_point(wlan0, "ap2", "placeholder");
    // The escape \xfe ends at the "x", which is not a hex digit, so the SSID is the three bytes ff
    // fe 78. It is written as a property because AddAccessPoint takes text.
    co_await nm.set(ap2, hs::kAccessPointInterface, "Ssid", Value::bytes(bytes("\xff\xfex")));
    EXPECT_EQ((co_await host->scan_networks("u-beta1")).value(), true);
    EXPECT_EQ((co_await host->scan_networks("u-alpha")).value(), false);  // "cafe" differs only in case
    EXPECT_EQ((co_await host->scan_networks("u-Alpha")).value(), true);   // not UTF-8, compared as bytes
    // "Cafe" is in range but this profile's SSID is "Cafe2"; a common beginning is not a match.
    EXPECT_EQ((co_await host->scan_networks("u-beta2")).value(), false);
    EXPECT_EQ((co_await host->scan_networks("u-nobody")).error(), HotspotHostError::not_found);
    // Profiles that the list leaves out are treated by the scan like unknown ones, even though
    // NetworkManager does have them saved.
    EXPECT_EQ((co_await host->scan_networks("u-wired")).error(), HotspotHostError::not_found);
    EXPECT_EQ((co_await host->scan_networks("u-adhoc")).error(), HotspotHostError::not_found);
  }());
  host.reset();
  dbus_test::drain(nm.io);
}

TEST(HotspotHost, JoinsWaitForTheActiveConnection) {
  Nm nm;
  ASSERT_TRUE(nm.mock.ready() && nm.control);
  hs::HostOptions options;
  // Short enough to test the timeout in real time, yet thirty times the 20 ms poll interval, so a
  // join gets many looks at the state before it gives up.
  options.join_limit = 600ms;
  auto host = nm.host(options);
  ASSERT_TRUE(host);
  run(nm.io, [&]() -> asio::awaitable<void> {
    auto saved = co_await nm.add_connection(wifi("u1", "Phone", bytes("Phone")));
    // The profile exists, so the answer is unavailable and not not_found: the two errors separate
    // a missing device from a missing network.
    EXPECT_EQ((co_await host->join("u1")).error(), HotspotHostError::unavailable);  // no Wi-Fi device yet
    (void)co_await nm.add_device("AddEthernetDevice", "eth0", "eth0");
    // The device sits on kv0 so that usage() further down reads the counters of a real interface.
    auto wlan0 = co_await nm.add_device("AddWiFiDevice", "wlan0", "kv0");
    (void)co_await nm.add_device("AddWiFiDevice", "wlan1", "wlan1");

    // Activating, then activated.
    auto pending = async::spawn(co_await asio::this_coro::executor, host->join("u1"));
    auto active = co_await nm.newest_active();
    // 60 ms covers about three polls. The join still being pending afterwards shows that an
    // activating connection is not taken for a finished one.
    co_await async::sleep_for(60ms);
    EXPECT_FALSE(pending.is_finished());
    co_await nm.set(active, hs::kActiveInterface, "State", Value::u32(2));
    auto joined = co_await pending.join();
    CO_ASSERT_TRUE(joined);
    EXPECT_TRUE(joined.value());
    EXPECT_EQ((co_await host->link_state("u1")).value(), true);
    auto activations = co_await nm.mock_call("GetActivations", {});
    CO_ASSERT_TRUE(activations);
    // Each recorded activation starts with the path of the saved connection, followed by that of
    // the device. The Ethernet device was added before wlan0, and wlan1 after it, so this checks
    // both the kind and the choice.
    const auto& first = *activations.value()[0].elements()->at(0).elements();
    EXPECT_EQ(*first[0].as_path(), saved);
    EXPECT_EQ(*first[1].as_path(), wlan0);  // the first Wi-Fi device only

    // Usage counts from the join's baseline on the veth end kv0.
    EXPECT_EQ((co_await host->usage("u1")).value(), 0u);
    traffic(10);
    co_await async::sleep_for(100ms);
    auto counted = co_await host->usage("u1");
    CO_ASSERT_TRUE(counted);
    EXPECT_GE(counted.value(), 5000u);
    traffic(10);
    co_await async::sleep_for(100ms);
    // Reading the usage doesn't move the baseline. After two bursts the figure is a running total:
    // the first reading plus at least another 5000 bytes.
    EXPECT_GE((co_await host->usage("u1")).value(), counted.value() + 5000u);
    // The two calls differ for a network that was not joined: usage has no baseline to count from
    // and reports not_found, while link_state can simply say false.
    EXPECT_EQ((co_await host->usage("u-other")).error(), HotspotHostError::not_found);
    EXPECT_EQ((co_await host->link_state("u-other")).value(), false);

    // Deactivated at once, and stuck activating until the limit.
    auto stuck_state = co_await nm.mock_call("SetActivationState", dbus::values(Value::u32(4)));
    EXPECT_TRUE(stuck_state);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((co_await host->join("u1")).error(), HotspotHostError::failed);
    // Half of the 600 ms limit. A join that is told of the deactivation must fail on that state
    // and not sit out the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    (void)co_await nm.mock_call("SetActivationState", dbus::values(Value::u32(1)));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ((co_await host->join("u1")).error(), HotspotHostError::failed);
    // The connection never leaves the activating state, so only the limit can end this join. The
    // bound is 50 ms below the limit to allow for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_EQ((co_await host->join("u-nobody")).error(), HotspotHostError::not_found);
  }());
  host.reset();
  dbus_test::drain(nm.io);
}

// The hotspot service's ports: the real host, an in-memory store that grants everything, the
// messages recorded instead of sent, and a clock the test moves. Join tasks run on the test's
// context and leave their result for the test to hand over.
class ServicePorts final : public korvane::hotspot::HotspotPorts {
 public:
  using DeviceId = korvane::protocol::DeviceId;
  template <class T>
  using Result = korvane::hotspot::Result<T>;
  template <class T>
  using HostResult = korvane::hotspot::HostResult<T>;

  ServicePorts(std::shared_ptr<hs::NetworkManagerHotspotHost> h, asio::any_io_executor ex)
      : host(std::move(h)), executor(std::move(ex)) {}

  // Shared with the test and with running join tasks, each of which holds its own reference.
  std::shared_ptr<hs::NetworkManagerHotspotHost> host;
  asio::any_io_executor executor;
  // Two separate clocks, both in milliseconds. Nothing moves them but the test, so any time limit
  // in the service is reached at an exact tick.
  uint64_t mono = 5'000'000;
  uint64_t wall = 1'700'000'000'000;
  // What list_links returns. put_link and delete_link report success without touching it, so it
  // keeps what the test put in.
  std::vector<korvane::storage::StoredHotspotLink> rows;
  std::vector<korvane::protocol::HotspotStep> sent;
  // Outcomes of finished joins, waiting for the test to pass them to the service's join_result.
  std::vector<uint8_t> join_results;
  std::vector<korvane::hotspot::View> views;

  uint64_t mono_ms() override { return mono; }
  uint64_t wall_ms() override { return wall; }
  bool initialized() override { return true; }
  asio::awaitable<Result<std::vector<korvane::storage::StoredHotspotLink>>> list_links() override { co_return rows; }
  asio::awaitable<Result<void>> put_link(korvane::storage::StoredHotspotLink) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> delete_link(DeviceId) override { co_return Result<void>{}; }
  asio::awaitable<Result<bool>> has_grant(DeviceId, uint8_t) override { co_return true; }
  asio::awaitable<Result<bool>> understands(DeviceId) override { co_return true; }
  asio::awaitable<std::optional<std::string>> label(DeviceId) override { co_return std::nullopt; }
  asio::awaitable<Result<void>> send(DeviceId, korvane::protocol::HotspotStep step) override {
    sent.push_back(std::move(step));
    co_return Result<void>{};
  }
  // The same key as in the stored link of the service test: a first byte of 7, the remaining 31
  // zero.
  std::optional<std::array<uint8_t, 32>> announce_key() override { return std::array<uint8_t, 32>{7}; }

  bool host_installed() override { return true; }
  korvane::hotspot::Connectivity connectivity() override {
    auto rx = host->watch_state();
    // Converts by number, so the host's and the service's enums must keep the same order. A value
    // inserted in just one of them would silently change the meaning here.
    return korvane::hotspot::Connectivity(static_cast<uint8_t>(*rx.borrow()));
  }
  asio::awaitable<std::optional<std::vector<korvane::hotspot::Network>>> list_networks() override {
    auto listed = co_await host->list_networks();
    // "Could not ask" is passed on as nullopt and must not turn into an empty list, which would
    // say that no networks are saved.
    if (!listed) co_return std::nullopt;
    std::vector<korvane::hotspot::Network> out;
    for (auto& n : *listed) out.push_back({n.id, n.name});
    co_return out;
  }
  asio::awaitable<HostResult<bool>> scan_networks(std::string id) override {
    co_return host_result(co_await host->scan_networks(std::move(id)));
  }
  asio::awaitable<HostResult<bool>> link_state(std::string id) override {
    co_return host_result(co_await host->link_state(std::move(id)));
  }
  asio::awaitable<HostResult<uint64_t>> usage(std::string id) override {
    co_return host_result(co_await host->usage(std::move(id)));
  }
  asio::awaitable<bool> can_announce() override { co_return co_await host->can_announce(); }
  asio::awaitable<bool> announce(std::array<uint8_t, 10> token, uint32_t seconds) override {
    co_return (co_await host->announce(token, seconds)).has_value();
  }
  // Returns at once; the join goes on in a detached task. That task holds its own reference to the
  // host, but only a plain pointer to this object, so the ports must outlive any join still
  // running.
  void spawn_join(std::string id, DeviceId) override {
    asio::co_spawn(
        executor,
        [this, h = host, id]() -> asio::awaitable<void> {
          auto joined = co_await h->join(id);
          // A network that no longer exists is told apart from an attempt that failed; every other
          // host error counts as failed.
          join_results.push_back(joined ? korvane::hotspot::kJoinJoined
                                 : joined.error() == HotspotHostError::not_found ? korvane::hotspot::kJoinGone
                                                                                   : korvane::hotspot::kJoinFailed);
        },
        asio::detached);
  }
  // The whole history is kept; the tests look at back(), the latest state the service showed.
  void view_changed(const korvane::hotspot::View& v) override { views.push_back(v); }
  void networks(const std::vector<korvane::hotspot::Network>&) override {}
  void requested(const DeviceId&, const std::optional<std::string>&, bool) override {}
  void announce_keys(const std::vector<korvane::hotspot::AnnounceEntry>&) override {}
  void error(korvane::hotspot::Error) override {}

  // Counts the recorded messages of one type; each match adds 1, as holds_alternative gives a
  // bool.
  template <class Step>
  size_t count() const {
    size_t n = 0;
    for (const auto& s : sent) n += std::holds_alternative<Step>(s);
    return n;
  }

 private:
  template <class T>
  static HostResult<T> host_result(korvane::hosts::HotspotResult<T> r) {
    // Errors are also carried over by number, so HotspotHostError and HostFault have to stay in
    // step.
    if (!r) return base::unexpected(korvane::hotspot::HostFault(static_cast<uint8_t>(r.error())));
    return std::move(*r);
  }
};

TEST(HotspotService, AsksWhenOfflineJoinsReportsUsageAndLeavesOnNetworkManager) {
  namespace hp = korvane::hotspot;
  using korvane::protocol::HotspotOffline;
  using korvane::protocol::HotspotOnline;
  using korvane::protocol::HotspotRequest;
  using korvane::protocol::HotspotUsage;
  Nm nm;
  ASSERT_TRUE(nm.mock.ready() && nm.control);
  auto host = nm.host();
  ASSERT_TRUE(host);
  ServicePorts ports(host, nm.io.get_executor());
  korvane::protocol::DeviceId phone{0x12, 0x20, 9};
  // The link is in place before the service is created and first ticks, and it names the profile
  // by the uuid saved below.
  ports.rows.push_back({phone, 0, korvane::storage::HotspotNetwork{"u-phone", "Phone"}, std::array<uint8_t, 32>{7}, 1});
  hp::HotspotService service(ports);
  // One step is 1000 ms on both clocks and one awaited tick, so the number of steps is the
  // simulated time in seconds, however long the host's calls really take.
  auto second = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      ports.mono += 1000;
      ports.wall += 1000;
      co_await service.tick();
    }
  };
  run(nm.io, [&]() -> asio::awaitable<void> {
    (void)co_await nm.add_connection(wifi("u-phone", "Phone", bytes("PhoneAP")));
    auto wlan0 = co_await nm.add_device("AddWiFiDevice", "wlan0", "kv0");
    auto rx = host->watch_state();
    CO_ASSERT_TRUE(co_await nm.mock_call("SetConnectivity", dbus::values(Value::u32(1))));
    // Waits until the host has published the change. If the clock moved earlier, the first ticks
    // could still see full connectivity and the counts below would be off.
    EXPECT_EQ(co_await next_value(rx), Connectivity::none);

    // Ten seconds without connectivity: one automatic request; no Bluetooth adapter to announce.
    co_await second(10);
    EXPECT_EQ(ports.count<HotspotRequest>(), 0u);
    // The eleventh tick is the first one a full 10 s after a tick that saw no connectivity: 11 s
    // minus 1 s.
    co_await second(1);
    CO_ASSERT_TRUE(ports.count<HotspotRequest>() == 1u);
    EXPECT_FALSE(std::get<HotspotRequest>(ports.sent[0]).manual);
    EXPECT_TRUE(ports.views.back().bluetooth_unavailable);

    // The phone's network comes into range; the next scan starts the join.
    co_await second(6);
    // The saved profile alone starts nothing; as long as its SSID isn't in range the service stays
    // in the asking stage.
    EXPECT_TRUE(ports.join_results.empty());
    CO_ASSERT_TRUE(service.target() && service.target()->stage == hp::Stage::asking);
    (void)co_await nm.add_access_point(wlan0, "ap1", "PhoneAP");
    co_await second(5);
    CO_ASSERT_TRUE(service.target() && service.target()->stage == hp::Stage::joining);
    auto active = co_await nm.newest_active();
    co_await nm.set(active, hs::kActiveInterface, "State", Value::u32(2));
    // This wait is in real time, at most about two seconds, because the join polls NetworkManager
    // with real timers and not with the test's clock.
    for (int i = 0; i < 200 && ports.join_results.empty(); ++i) co_await async::sleep_for(10ms);
    CO_ASSERT_TRUE(ports.join_results.size() == 1u);
    // The ports only record the outcome, so the service learns of it here. Without this call it
    // would stay in the joining stage.
    co_await service.join_result(ports.join_results[0], phone);
    CO_ASSERT_TRUE(service.target() && service.target()->stage == hp::Stage::online);
    EXPECT_EQ(ports.count<HotspotOnline>(), 1u);

    // Usage a minute after the join, counted on the veth end from the join's baseline.
    traffic(10);
    co_await async::sleep_for(100ms);
    // No tick has passed since the join result was handed over, so 59 steps end one second short
    // of the minute and the next step reaches it.
    co_await second(59);
    EXPECT_EQ(ports.count<HotspotUsage>(), 0u);
    co_await second(1);
    CO_ASSERT_TRUE(ports.count<HotspotUsage>() == 1u);
    EXPECT_GE(std::get<HotspotUsage>(ports.sent.back()).bytes, 5000u);
    // The figure sent to the phone and the one shown locally must come from the same reading.
    EXPECT_EQ(ports.views.back().links[0].bytes, std::get<HotspotUsage>(ports.sent.back()).bytes);

    // The connection drops: left within one check, the link idle.
    co_await nm.set(active, hs::kActiveInterface, "State", Value::u32(4));
    co_await second(5);
    EXPECT_EQ(ports.count<HotspotOffline>(), 1u);
    EXPECT_FALSE(service.target());
    EXPECT_EQ(ports.views.back().links[0].state.kind, hp::LinkState::Kind::idle);

    // Still offline: the phone is asked again 300 s after the first request, not before.
    const uint64_t first_request = service.request_times().at(phone);
    int waited = 0;
    // The bound of 400 steps ends the loop if no second request ever comes; the checks after it
    // then fail. The difference must be exactly 300,000 ms, since the clock moves in whole
    // seconds.
    while (ports.count<HotspotRequest>() == 1 && waited < 400) {
      co_await second(1);
      ++waited;
    }
    EXPECT_EQ(ports.count<HotspotRequest>(), 2u);
    EXPECT_EQ(service.request_times().at(phone) - first_request, 300'000u);
  }());
  host.reset();
  dbus_test::drain(nm.io);
}

// A call to the BlueZ mock's control interface, which sits on the root path, apart from the
// adapters' own objects.
MethodCall bluez_mock(const char* member, dbus::Values args) {
  return MethodCall{"org.bluez", "/", "org.bluez.Mock", member, std::move(args)};
}

// Path -> the properties BlueZ read back when the advertisement was registered.
asio::awaitable<Value> advertisements(dbus::Connection& c) {
  auto call = bluez_mock("GetAdvertisements", {});
  auto r = co_await c.call(std::move(call));
  EXPECT_TRUE(r);
  // After a failed call, which is itself recorded as a test failure, callers get an empty
  // dictionary and can search it as usual.
  co_return r ? r.value()[0] : Value::dict("s", "a{sv}", {});
}

TEST(LeAdvertisement, AnnouncementsAreBroadcastsThatLastTheirOwnTime) {
  Nm nm;
  bt_test::Mock bluez("bluez_mock.py", "org.bluez");
  ASSERT_TRUE(nm.mock.ready() && bluez.ready() && nm.control);
  auto host = nm.host();
  ASSERT_TRUE(host);
  auto& c = *nm.control;
  const std::string path = hs::kAnnouncementPath;
  run(nm.io, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 10> data{};
    // The bytes f0 to f9 are not valid UTF-8, so the payload would not survive being handled as
    // text anywhere on its way.
    for (std::uint8_t i = 0; i < 10; ++i) data[i] = static_cast<std::uint8_t>(0xf0 + i);
    EXPECT_FALSE(co_await host->can_announce());  // no adapter
    auto add = bluez_mock("AddAdapter", dbus::values(Value::string("hci0"), Value::string("t")));
    CO_ASSERT_TRUE(co_await c.call(std::move(add)));
    EXPECT_FALSE(co_await host->can_announce());  // an adapter without LE advertising
    // Without an adapter able to advertise the error is unavailable; a registration that BlueZ
    // turns down, tested at the end, gives failed.
    EXPECT_EQ((co_await host->announce(data, 1)).error(), HotspotHostError::unavailable);
    auto le = bluez_mock("AddLEAdvertising", dbus::values(Value::string("hci0")));
    CO_ASSERT_TRUE(co_await c.call(std::move(le)));
    EXPECT_TRUE(co_await host->can_announce());

    CO_ASSERT_TRUE(co_await host->announce(data, 1));
    auto recorded = co_await advertisements(c);
    const Value* props = dbus::dict_find(recorded, path);
    CO_ASSERT_TRUE(props);
    // The exact count makes sure that nothing beyond Type, IncludeTxPower and ServiceData is
    // offered to BlueZ.
    EXPECT_EQ(props->elements()->size(), 3u);
    EXPECT_EQ(*dbus::dict_find(*props, "Type")->as_variant(), Value::string("broadcast"));
    EXPECT_EQ(*dbus::dict_find(*props, "IncludeTxPower")->as_variant(), Value::boolean(false));
    const Value* service = dbus::dict_find(*props, "ServiceData")->as_variant();
    CO_ASSERT_TRUE(service && service->signature() == "a{sv}");
    EXPECT_EQ(service->elements()->size(), 1u);
    const Value* bytes_value = dbus::dict_find(*service, hs::kAnnouncementUuid);
    CO_ASSERT_TRUE(bytes_value);
    EXPECT_EQ(*bytes_value->as_variant(), Value::bytes(base::Bytes(data.begin(), data.end())));

    // The served object: Release changes nothing, no other property, nothing writable.
    auto release = MethodCall{host->connection()->unique_name(), path, ble::kAdvertisementInterface, "Release", {}};
    EXPECT_TRUE(co_await c.call(std::move(release)));
    auto other = co_await c.get_property(host->connection()->unique_name(), path, ble::kAdvertisementInterface, "LocalName");
    EXPECT_EQ(other.error().name, dbus::kErrorUnknownProperty);
    auto set = co_await c.set_property(host->connection()->unique_name(), path, ble::kAdvertisementInterface, "Type",
                                       Value::string("peripheral"));
    EXPECT_FALSE(set);

    // A re-announce half-way outlives the first call's expiry and ends at its own.
    co_await async::sleep_for(500ms);
    CO_ASSERT_TRUE(co_await host->announce(data, 2));
    co_await async::sleep_for(900ms);
    EXPECT_TRUE(dbus::dict_find(co_await advertisements(c), path));
    EXPECT_TRUE(co_await host->connection()->serves(path));
    co_await async::sleep_for(1500ms);
    EXPECT_FALSE(dbus::dict_find(co_await advertisements(c), path));
    EXPECT_FALSE(co_await host->connection()->serves(path));

    // Duration 0: registered, then withdrawn at once.
    CO_ASSERT_TRUE(co_await host->announce(data, 0));
    // The announce itself succeeds even for zero seconds; the pause gives the withdrawal time to
    // get through to BlueZ.
    co_await async::sleep_for(200ms);
    EXPECT_FALSE(dbus::dict_find(co_await advertisements(c), path));
    EXPECT_FALSE(co_await host->connection()->serves(path));

    // A refusal serves nothing; an invalid path gives false.
    auto refuse = bluez_mock("SetAdvertisingRefused", dbus::values(Value::boolean(true)));
    CO_ASSERT_TRUE(co_await c.call(std::move(refuse)));
    EXPECT_EQ((co_await host->announce(data, 5)).error(), HotspotHostError::failed);
    // The error alone isn't enough: the object must not stay behind on the connection once BlueZ
    // has said no.
    EXPECT_FALSE(co_await host->connection()->serves(path));
    EXPECT_FALSE(co_await ble::advertise(host->connection(), "app/no-slash", "u", base::Bytes{}, 1));
  }());
  host.reset();
  dbus_test::drain(nm.io);
}

// Works on the ble_advert functions directly with a bare bus connection, so no NetworkManager mock
// is needed.
TEST(LeAdvertisement, OnlyTheFirstLeAdapterCounts) {
  bt_test::Mock bluez("bluez_mock.py", "org.bluez");
  ASSERT_TRUE(bluez.ready());
  asio::io_context io;
  auto c = dbus_test::system_bus(io);
  ASSERT_TRUE(c);
  run(io, [&]() -> asio::awaitable<void> {
    for (const char* name : {"hci0", "hci1"}) {
      auto add = bluez_mock("AddAdapter", dbus::values(Value::string(name), Value::string("t")));
      CO_ASSERT_TRUE(co_await c->call(std::move(add)));
      auto le = bluez_mock("AddLEAdvertising", dbus::values(Value::string(name)));
      CO_ASSERT_TRUE(co_await c->call(std::move(le)));
    }
    EXPECT_EQ(co_await ble::find_adapter(*c), std::optional<std::string>("/org/bluez/hci0"));
    auto off = co_await c->set_property("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "Powered",
                                        Value::boolean(false));
    EXPECT_TRUE(off);
    // hci1 still has LE advertising and was not switched off, yet it isn't used instead: when the
    // first LE adapter is without power, the answer is none.
    EXPECT_EQ(co_await ble::find_adapter(*c), std::nullopt);
    // With no usable adapter the call gives false, and the check after it makes sure that the path
    // isn't left served.
    EXPECT_FALSE(co_await ble::advertise(c, "/app/korvane/unlock/nearby", "11931dc2-eba4-448c-9b71-bd2ebedc887d",
                                         base::Bytes(8, 1), 1));
    EXPECT_FALSE(co_await c->serves("/app/korvane/unlock/nearby"));
  }());
}

}  // namespace
