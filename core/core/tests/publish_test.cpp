// The published views: trusted devices and reachability, from fakes of the store and transport.
#include <korvane/core/events.hpp>
#include <korvane/core/shared.hpp>

#include "fakes.hpp"
#include "runtime_support.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using core::CoreErrorCode;
using shared::PeerReach;
using testing::device;
using testing::key;

// Checks which events publish_trusted_devices sends, read back from a broadcast channel. A test
// fills the fake store and transport, calls publish_devices(), and gets the events of that call
// alone, since every call drains the receiver. The members depend on declaration order: rx and
// events are made from tx, and ctx from storage and transport. One test follows the device list
// and its errors, the other the reach worked out for seven kinds of peer.
struct Views {
  async::broadcast::Sender<core::CoreEvent> tx = async::broadcast::channel<core::CoreEvent>(64).first;
  async::broadcast::Receiver<core::CoreEvent> rx = tx.subscribe();
  core_events::EventSender events{tx};
  std::shared_ptr<testing::FakeStorage> storage = std::make_shared<testing::FakeStorage>();
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  // The reachability test repeats this start value as `now`; the two must stay equal for its age
  // limits to hold.
  core::FakeTime time{50'000'000};
  bool on_tailnet = false;
  core::CoreContext ctx{storage, nullptr, transport, true};

  core::Environment env() {
    core::Environment e;
    e.time = &time;
    // The lambda reads on_tailnet when it is called, so a test can flip the flag between
    // publishes. It holds `this`, so the Environment must not outlive the Views.
    e.overlay_address = [this]() -> std::optional<asio::ip::address> {
      if (on_tailnet) return asio::ip::make_address("100.64.0.9");
      return std::nullopt;
    };
    return e;
  }
  std::vector<core::CoreEvent> publish_devices() {
    testing::run(shared::publish_trusted_devices(events, ctx, env()));
    // drain() does not wait, so it has to follow the completed run; an event sent later would show
    // up in the next call's result.
    return testing::drain(rx);
  }
};

// Id and key both come from n, so a test can name the same peer by device(n) or by key(n).
storage_owner::StoredTrustedDevice stored(uint8_t n) {
  storage_owner::StoredTrustedDevice d;
  d.device_id = device(n);
  d.identity_public_key = key(n);
  return d;
}

TEST(PublishedViews, TrustedDevicesBeforeInitializeAndWithUnreadableEntries) {
  Views v;
  v.ctx.initialized = false;
  // An uninitialized context yields one error and neither snapshot.
  auto events = v.publish_devices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<core::events::Error>(events[0]).code, CoreErrorCode::not_initialized);

  v.ctx.initialized = true;
  storage_owner::TrustedDeviceList list;
  list.devices = {stored(1), stored(2)};
  // An unreadable entry costs an error but not the list: the error comes first, then the two
  // readable devices, then reachability, three events in all.
  list.unreadable = 1;
  v.storage->active = list;
  events = v.publish_devices();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<core::events::Error>(events[0]).code, CoreErrorCode::invalid_input);
  auto& snapshot = std::get<core::events::TrustedDevicesSnapshot>(events[1]);
  ASSERT_EQ(snapshot.devices.size(), 2u);
  EXPECT_EQ(snapshot.devices[1].device_id, device(2));
  EXPECT_TRUE(std::holds_alternative<core::events::ReachabilitySnapshot>(events[2]));

  // When the list itself cannot be read there is nothing to show, so the error stands alone.
  v.storage->active = base::unexpected(storage_owner::StorageFailure{0});
  events = v.publish_devices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<core::events::Error>(events[0]).code, CoreErrorCode::backpressure);
}

TEST(PublishedViews, ReachabilityOfEachKindOfPeer) {
  Views v;
  const uint64_t now = 50'000'000;
  // 1 relayed, 2 being dialled, 3 plain without address, 4 plain with address, 5 relay peer,
  // 6 member device, 7 local network.
  storage_owner::TrustedDeviceList list;
  for (uint8_t n = 1; n <= 7; ++n) list.devices.push_back(stored(n));
  v.storage->active = list;
  v.storage->all = list;
  v.transport->connections = std::vector<transport::ConnectionInfo>{
      {device(1), transport::PathKind::Relayed}, {device(7), transport::PathKind::LocalNetwork}};
  // Device 1 is both connected and being dialled; the table expects Relayed, so an existing
  // connection wins over a dial.
  v.transport->connecting = std::vector<wire::DeviceId>{device(2), device(1)};
  v.storage->tailnet[device(4)] = {"100.100.1.4", 41641};
  // Device 2 also has a tailnet address, yet Connecting is expected in both passes: a dial wins
  // over an address.
  v.storage->tailnet[device(2)] = {"100.100.1.2", 41641};
  v.storage->relay = std::vector<wire::DeviceId>{device(5)};
  storage_owner::NetworkMembers members;
  // Peer 6 is matched through the text of its key, not through its device id.
  members.members = {{shared::peer_id_text(key(6)), "phone", now + 1}};
  v.storage->members = std::optional(members);
  wire::PresenceBeaconV1 fresh;
  // Both sides of the age limit: 50'000'000 - 600'000 = 49'400'000 still counts, 49'399'999 does
  // not.
  fresh.updated_at_ms = now - 600'000;
  wire::PresenceBeaconV1 stale;
  stale.updated_at_ms = now - 600'001;
  v.storage->presence[device(3)] = fresh;
  v.storage->presence[device(4)] = stale;

  struct Expect {
    PeerReach without_account_no_tailnet;
    PeerReach with_account_on_tailnet;
  };
  // Row i belongs to device i + 1. Just rows 4, 5 and 6 differ between the columns: what this side
  // lacked is now there, so the peer itself counts as unreachable.
  const Expect expected[7] = {
      {PeerReach::Relayed, PeerReach::Relayed},
      {PeerReach::Connecting, PeerReach::Connecting},
      {PeerReach::LocalOnly, PeerReach::LocalOnly},
      {PeerReach::NoTailnetHere, PeerReach::Unreachable},
      {PeerReach::NoNetworkHere, PeerReach::Unreachable},
      {PeerReach::NoNetworkHere, PeerReach::Unreachable},
      {PeerReach::LocalNetwork, PeerReach::LocalNetwork},
  };
  for (bool second : {false, true}) {
    if (second) {
      v.storage->account = std::optional(storage_owner::NetworkAccount{});
      v.on_tailnet = true;
    }
    auto events = v.publish_devices();
    ASSERT_EQ(events.size(), 2u);
    auto& snap = std::get<core::events::ReachabilitySnapshot>(events[1]);
    EXPECT_EQ(snap.local_on_tailnet, second);
    ASSERT_EQ(snap.peers.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(snap.peers[i].device_id, device(static_cast<uint8_t>(i + 1)));
      EXPECT_EQ(snap.peers[i].reach,
                second ? expected[i].with_account_on_tailnet : expected[i].without_account_no_tailnet)
          << "peer " << i + 1 << (second ? " with account" : "");
    }
    EXPECT_TRUE(snap.peers[2].presence.has_value());   // exactly 10 minutes old
    EXPECT_FALSE(snap.peers[3].presence.has_value());  // one millisecond more
    ASSERT_TRUE(snap.peers[3].reachable_at.has_value());
    EXPECT_EQ(snap.peers[3].reachable_at->address, "100.100.1.4");
    EXPECT_EQ(snap.peers[3].reachable_at->port, 41641u);
  }

  // Every failing input counts as nothing known; without a transport nothing is published.
  v.transport->connections = base::unexpected(transport::TransportError::Busy);
  v.transport->connecting = base::unexpected(transport::TransportError::TimedOut);
  v.storage->relay = base::unexpected(storage_owner::StorageFailure{1});
  v.storage->fail_tailnet = storage_owner::StorageFailure{1};
  auto events = v.publish_devices();
  // Account and tailnet are still on from the second pass. Peer 1 loses both its connection and
  // its dial, and with no address, relay or membership it falls to LocalOnly.
  auto& snap = std::get<core::events::ReachabilitySnapshot>(events.at(1));
  EXPECT_EQ(snap.peers[0].reach, PeerReach::LocalOnly);
  EXPECT_EQ(snap.peers[5].reach, PeerReach::Unreachable);  // still a member, with an account
  v.ctx.transport = nullptr;
  events = v.publish_devices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::events::TrustedDevicesSnapshot>(events[0]));
}

}  // namespace
}  // namespace korvane
