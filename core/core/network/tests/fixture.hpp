// What the bookkeeping's tests run on: a real encrypted store on its storage thread, a scripted
// transport, a recorded event sink, a list of trusted devices and a fake clock.
#pragma once

#include "../../../transport-quic/tests/test_loop.hpp"
#include "../../../storage/tests/test_util.hpp"

#include <korvane/identity/identity.hpp>
#include <korvane/network/network.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/replay.hpp>

#include <async/time.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace korvane::network::testing {

namespace pb = peer_bodies;
using Response = tq::TransportResult<pb::AccountResponse>;

// Signed like the clock's now_ms(), while kHour and kDay are unsigned like Bench::now(), so sums
// such as b.now() + kDay need no cast.
inline constexpr int64_t kStart = 1'800'000'000'000;
inline constexpr uint64_t kHour = 3'600'000;
inline constexpr uint64_t kDay = 24 * kHour;

// The op name of a request as the account body names it.
inline std::string op_of(const pb::AccountRequest& r) {
  // The names stand in the order of the alternatives of the request variant, as index() picks the
  // entry. An alternative added there needs its name at the same position, or op_of misnames
  // requests or reads past the end.
  static constexpr const char* kNames[] = {"sign_out", "status", "list_devices", "remove_device", "admin",
                                           "report_version"};
  return kNames[r.value.index()];
}

// Records what it is handed and answers from functions a test may replace. The members are public
// so that tests can set the answers before a call and read the records after it.
class FakeTransport final : public AccountTransport {
 public:
  // Answers a request; the default answers done.
  std::function<Response(const pb::AccountRequest&)> answer = [](const pb::AccountRequest&) {
    return Response(pb::AccountResponse{pb::AccountResponse::Done{}});
  };
  std::vector<pb::AccountRequest> requests;
  // Answers a sign-in; the default is a service that does not speak the sign-in protocol.
  std::function<tq::TransportResult<pb::SignInResponse>(const pb::SignInRequest&)> sign_in_answer =
      [](const pb::SignInRequest&) { return tq::TransportResult<pb::SignInResponse>(base::unexpected(tq::TransportError::Unsupported)); };
  std::vector<pb::SignInRequest> sign_ins;
  tq::ReachabilityFlags flags;
  uint64_t counter = 0;
  // An empty entry is a call that handed over no relay; no entry at all means configure_relay was
  // not called.
  std::vector<std::optional<tq::RelayConfig>> relays;
  std::vector<std::pair<std::vector<DeviceId>, bool>> preferences;
  std::vector<std::vector<p2p::PeerId>> paths;

  // Answers only after this long (real time).
  std::chrono::milliseconds delay{0};

  asio::awaitable<Response> service_request(pb::AccountRequest request) override {
    // Recorded before the wait, so a request whose caller gives up during `delay` is still listed.
    // `answer` is called after the wait and is whatever a test has set by then.
    requests.push_back(request);
    if (delay.count() > 0) co_await async::sleep_for(delay);
    co_return answer(request);
  }
  asio::awaitable<tq::TransportResult<pb::SignInResponse>> sign_in_request(pb::SignInRequest request) override {
    sign_ins.push_back(request);
    co_return sign_in_answer(request);
  }
  asio::awaitable<tq::TransportResult<tq::ReachabilityFlags>> reachability_flags() override { co_return flags; }
  uint64_t link_counter() override { return counter; }
  bool configure_relay(std::optional<tq::RelayConfig> relay) override {
    relays.push_back(std::move(relay));
    return true;
  }
  bool set_network_preference(std::vector<DeviceId> peers, bool allowed) override {
    preferences.emplace_back(std::move(peers), allowed);
    return true;
  }
  bool update_network_paths(std::vector<p2p::PeerId> members) override {
    paths.push_back(std::move(members));
    return true;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(op_of(r));
    return out;
  }
  size_t count(std::string_view op) const {
    size_t n = 0;
    for (const auto& r : requests) n += op_of(r) == op;
    return n;
  }
};

// `order` gives the sequence across all kinds of event, while each payload goes to the vector of
// its kind. Assigning an empty Recorded clears everything at once.
struct Recorded {
  std::vector<NetworkAccountView> views;
  std::vector<std::vector<AccountDeviceView>> device_lists;
  std::vector<AccountRefusalReason> refusals;
  std::vector<CoreErrorCode> errors;
  std::vector<std::string> order;  // "account", "devices", "refused", "error"
};

class RecordingEvents final : public NetworkEvents {
 public:
  Recorded got;
  void account(const NetworkAccountView& v) override {
    got.views.push_back(v);
    got.order.push_back("account");
  }
  void account_devices(std::vector<AccountDeviceView> d) override {
    got.device_lists.push_back(std::move(d));
    got.order.push_back("devices");
  }
  void refused(AccountRefusalReason r) override {
    got.refusals.push_back(r);
    got.order.push_back("refused");
  }
  void error(CoreErrorCode c) override {
    got.errors.push_back(c);
    got.order.push_back("error");
  }
};

struct Device {
  IdentityKey public_key{};
  DeviceId device{};
  std::string label;
  // Hides the device from FakeTrusted::active(), but not from identity_keys() or identity_of().
  bool superseded = false;
  DeviceId id() const { return device; }
  std::string peer() const { return *peer_text(public_key); }
};

// A fresh key on each call, so ids and peers differ between runs and between two devices with one
// label; expected values are taken from the Device, not written out. The secret half is dropped on
// return.
inline Device make_device(std::string label) {
  auto k = identity::generate_secret();
  EXPECT_TRUE(k);
  return Device{k->public_key(), k->device_id(), std::move(label)};
}

class FakeTrusted final : public TrustedDevices {
 public:
  std::vector<Device> devices;
  bool failing = false;
  asio::awaitable<base::Result<std::vector<TrustedKey>, CoreErrorCode>> identity_keys() override {
    if (failing) co_return base::unexpected(CoreErrorCode::storage);
    std::vector<TrustedKey> out;
    for (const auto& d : devices) out.push_back({d.public_key, d.id()});
    co_return out;
  }
  asio::awaitable<base::Result<std::vector<ActiveDevice>, CoreErrorCode>> active() override {
    if (failing) co_return base::unexpected(CoreErrorCode::storage);
    std::vector<ActiveDevice> out;
    for (const auto& d : devices)
      if (!d.superseded) out.push_back({d.id(), d.public_key, d.label});
    co_return out;
  }
  // An unknown device is a success holding an empty optional. An error is kept for a list that
  // cannot be read, so callers can be tested with both.
  asio::awaitable<base::Result<std::optional<IdentityKey>, CoreErrorCode>> identity_of(DeviceId device) override {
    if (failing) co_return base::unexpected(CoreErrorCode::storage);
    for (const auto& d : devices)
      if (d.id() == device) co_return std::optional<IdentityKey>(d.public_key);
    co_return std::optional<IdentityKey>();
  }
};

// A store in a temporary folder, with its clock floor set to the start time.
class Store {
 public:
  // `rows` are trusted-device rows written before the storage thread starts (only their ids and
  // keys matter here).
  explicit Store(int64_t floor_ms = kStart, const std::vector<std::pair<DeviceId, IdentityKey>>& rows = {}) {
    auto store = storage::open_store(dir_.path(), storage::testing::test_secret());
    EXPECT_TRUE(store) << "store";
    // The floor and the rows are written through the open connection, which must happen before
    // spawn_worker takes the store over.
    EXPECT_TRUE(storage::clock::advance_floor(store->connection(), floor_ms));
    for (const auto& [device, key] : rows) {
      // The first 16 bytes of the key serve as the contact id, so each device gets its own
      // contact, and the whole key doubles as the transcript hash.
      std::string contact = base::hex_encode(base::ByteView(key.data(), 16));
      std::string k = base::hex_encode(key);
      EXPECT_TRUE(store->connection().exec(
          "INSERT OR IGNORE INTO contacts (contact_id, created_at_ms) VALUES (x'" + contact + "', 1);"
          "INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
          "paired_at_ms, transcript_hash) VALUES ('" + protocol::device_id_text(device) + "', x'" + contact +
          "', x'" + k + "', x'01', 1, x'" + k + "')"));
    }
    auto owner = storage::spawn_worker(std::move(*store), storage::testing::test_secret());
    EXPECT_TRUE(owner);
    owner_.emplace(std::move(*owner));
  }
  ~Store() { stop(); }
  const storage::StorageOwner& owner() const { return *owner_; }
  // Ends the storage thread (once).
  void stop() {
    // The owner object stays: contexts still refer to it, and their requests now fail as a
    // stopped store's do.
    if (!owner_ || stopped_) return;
    (void)owner_->stop_blocking();
    owner_->join_blocking();
    stopped_ = true;
  }
  // The stored clock floor, read after stopping the thread.
  int64_t floor() {
    // Stopping is final: after this call the store serves no more requests, so a test reads the
    // floor last.
    stop();
    auto store = storage::open_store(dir_.path(), storage::testing::test_secret());
    EXPECT_TRUE(store);
    auto st = store->connection().prepare("SELECT value FROM runtime_metadata WHERE key = 'clock_floor_ms'");
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int(0).value_or(-1);
  }

 private:
  // Declared before the owner and thus destroyed after it, so the folder outlasts the store in it.
  storage::testing::TempDir dir_;
  std::optional<storage::StorageOwner> owner_;
  bool stopped_ = false;
};

// Everything a test needs, wired into a NetworkContext.
class Bench {
 public:
  // The context points at members of this object and reload_peers captures `this`, so a Bench must
  // not be copied or moved while its context is in use. A test swaps a part by changing ctx, for
  // example to a null transport.
  Bench() {
    ctx.storage = &store.owner();
    ctx.transport = &transport;
    ctx.trusted = &trusted;
    ctx.own_identity = own.public_key;
    ctx.clock = &clock;
    ctx.events = &events;
    ctx.reload_peers = [this]() -> asio::awaitable<bool> {
      // Counted before the outcome is returned, so failed reloads count too.
      ++reloads;
      co_return reload_ok;
    };
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return loop.run(std::move(aw));
  }
  uint64_t now() const { return static_cast<uint64_t>(clock.now_ms()); }
  // Moves the fake clock alone. Waits such as FakeTransport::delay run in real time and are not
  // brought forward.
  void advance(std::chrono::milliseconds d) { clock.advance(d); }

  // An ASSERT in a helper leaves just the helper; the test goes on, though it is marked as failed.
  void sign_in() { ASSERT_TRUE(run(storage_owner::save_network_account(store.owner(), storage::StoredNetworkAccount{now(), "me@example.org"}))); }
  void save(const NetworkMembers& m) { ASSERT_TRUE(run(storage_owner::save_network_members(store.owner(), to_stored(m)))); }
  std::optional<NetworkMembers> members() { return run(load_members(ctx)); }
  storage::CircleIntroductions intro() { return run(storage_owner::load_circle_introductions(store.owner())).value(); }
  void save(const storage::CircleIntroductions& i) { ASSERT_TRUE(run(storage_owner::save_circle_introductions(store.owner(), i))); }
  bool signed_in() { return run(storage_owner::load_network_account(store.owner())).value().has_value(); }

  NetworkShared& shared() { return net; }

  // Declared first, so it is destroyed after the store, the transport and the other members its
  // coroutines used.
  transport_quic::test::Loop loop;
  // Starts at the same instant as the default floor of Store, so the clock is not behind it.
  base::FakeClock clock{kStart};
  NetworkShared net;
  Store store;
  FakeTransport transport;
  FakeTrusted trusted;
  RecordingEvents events;
  Device own = make_device("this one");
  int reloads = 0;
  bool reload_ok = true;
  NetworkContext ctx;
};

// `verified_for` is a length of time, not an instant. The count of devices stays 2 whatever
// `members` holds, so a test that compares the two has to set it.
inline pb::AccountStatus linked_status(std::vector<pb::Member> members = {}, uint64_t verified_for = kDay) {
  pb::AccountStatus s;
  s.linked = true;
  s.email = "me@example.org";
  s.devices = 2;
  s.account_id = "acc-1";
  s.verified_for_ms = verified_for;
  s.members = std::move(members);
  return s;
}

}  // namespace korvane::network::testing
