// The account's devices and the circle on a real store: which members are unpaired, which
// introductions count, introductions received from trusted and untrusted senders, notices
// delivered to connected devices only (the record written only when something changed), a newly
// approved device introduced to the others and they to it, and an introduction consumed.
#include "../../../../mls/tests/harness.hpp"

#include <korvane/pairing_service/circle.hpp>
#include <korvane/pairing_service/tcp.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane::pairing_service {
namespace {

using mls_testing::Peer;
using mls_testing::wall_ms;

std::string peer_text(const Peer& p) { return transport_quic::peer_id_from_identity_key(p.identity->public_key())->to_string(); }
PeerId peer_of(const Peer& p) { return *transport_quic::peer_id_from_identity_key(p.identity->public_key()); }

// Stands in for the network: a test sets its fields to choose what the circle sees and reads sent
// afterwards.
struct FakeCircleTransport : CircleTransport {
  bool up = true;
  std::vector<protocol::DeviceId> online;
  std::vector<std::pair<protocol::DeviceId, std::string>> sent;
  bool fail_sends = false;
  std::function<asio::awaitable<void>()> while_asked;  // runs inside connected()
  bool running() override { return up; }
  asio::awaitable<std::vector<protocol::DeviceId>> connected() override {
    // Awaited before the answer is given, so a test can change the store while the circle is
    // waiting on this call.
    if (while_asked) co_await while_asked();
    co_return online;
  }
  asio::awaitable<bool> send_introduction(const protocol::DeviceId& d, std::string m) override {
    // Returns before recording, so sent lists just the messages that were reported as delivered.
    if (fail_sends) co_return false;
    sent.emplace_back(d, std::move(m));
    co_return true;
  }
};

class CircleTest : public ::testing::Test {
 protected:
  // c and d are never started: the tests need no more than their identities and c's device id, for
  // devices that self has not paired with.
  Peer self, a, b, c, d;
  FakeCircleTransport transport;
  // Declared after self and transport because it is built from them, and members are constructed
  // in the order of declaration.
  StoreCircle circle{*self.owner, *self.identity, transport, base::system_clock()};

  // a and b trusted by self.
  asio::awaitable<void> start() {
    co_await self.start();
    co_await a.start();
    co_await b.start();
    // Trusting a device takes its bootstrap binding, so a and b must be running before self can
    // trust them.
    auto ba = co_await mls_service::pairing_bootstrap(a.h(), wall_ms());
    auto bb = co_await mls_service::pairing_bootstrap(b.h(), wall_ms());
    co_await self.trust(a, *ba);
    co_await self.trust(b, *bb);
  }
  asio::awaitable<void> stop() {
    co_await self.stop();
    co_await a.stop();
    co_await b.stop();
  }
  asio::awaitable<void> save_members(std::vector<storage::StoredNetworkMember> list, uint64_t server_back_ms = 0) {
    storage::StoredNetworkMembers m;
    m.account_id = "account-1";
    // server_back_ms moves the server time into the past, which ages the record without any
    // waiting.
    m.server_time_ms = uint64_t(wall_ms()) - server_back_ms;
    m.members = std::move(list);
    (void)co_await storage_owner::save_network_members(*self.owner, m);
  }
  asio::awaitable<storage::CircleIntroductions> record() {
    auto r = co_await storage_owner::load_circle_introductions(*self.owner);
    co_return r ? *r : storage::CircleIntroductions{};
  }
  asio::awaitable<void> save(storage::CircleIntroductions r) {
    (void)co_await storage_owner::save_circle_introductions(*self.owner, std::move(r));
  }
  // One hour ahead (60 * 60 * 1000 ms), far enough that nothing expires while a test runs.
  static uint64_t later() { return uint64_t(wall_ms()) + 3600000; }
};

TEST_F(CircleTest, UnpairedMembersLeaveOutSelfTrustedExpiredAndUnparsable) {
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await start();
    const uint64_t now = uint64_t(wall_ms());
    // Of the six entries d alone should remain. The others are this device, a trusted one, c
    // expired by 1 ms, text that is no peer id, and c's id spoilt by one more character.
    std::vector<storage::StoredNetworkMember> listed = {{peer_text(self), "linux", later()},
                                                        {peer_text(a), "linux", later()},
                                                        {peer_text(c), "android", now - 1},
                                                        {"not a peer id", "linux", later()},
                                                        {peer_text(d), "windows", later()},
                                                        {peer_text(c) + "x", "linux", later()}};
    co_await save_members(listed);
    auto got = co_await circle.unpaired_member_peers();
    EXPECT_EQ(got, std::vector<PeerId>{peer_of(d)});
    EXPECT_EQ(co_await circle.member_platform(peer_of(d)), "windows");
    // c is left out above because its entry has expired, yet its platform is still answered, as is
    // that of self.
    EXPECT_EQ(co_await circle.member_platform(peer_of(c)), "android");
    EXPECT_EQ(co_await circle.member_platform(peer_of(self)), "linux");
    // Not current: nothing; transport down: nothing.
    std::vector<storage::StoredNetworkMember> only_d = {{peer_text(d), "windows", later()}};
    // The first age at which members_current refuses the record, since its end is exclusive: now
    // is no longer below server time plus window plus grace.
    co_await save_members(only_d, kMembersWindowMs + kMembersGraceMs);
    EXPECT_TRUE((co_await circle.unpaired_member_peers()).empty());
    co_await save_members(only_d);
    transport.up = false;
    EXPECT_TRUE((co_await circle.unpaired_member_peers()).empty());
    // Bringing the transport back with the same record shows that the empty answer came from the
    // transport and not from the list.
    transport.up = true;
    EXPECT_EQ((co_await circle.unpaired_member_peers()).size(), 1u);
    co_await stop();
  }());
}

TEST_F(CircleTest, IntroductionsFromTrustedSendersOnly) {
  struct Case {
    const char* what;
    protocol::DeviceId sender;
    std::string bytes;
    bool recorded;
  };
  const std::string cd = peer_text(c);
  // The last two cases are both 200 bytes long and go past the cut at 128. Padding with Q runs on
  // from the id and spoils it, while padding with spaces leaves c's id readable, so that one is
  // recorded.
  std::vector<Case> cases = {
      {"untrusted sender", c.id, peer_text(d), false},
      {"names the sender", a.id, peer_text(a), false},
      {"names this device", a.id, peer_text(self), false},
      {"names a trusted device", a.id, peer_text(b), false},
      {"a removal", a.id, "removed " + cd, false},
      {"not a peer id", a.id, "hello", false},
      {"not UTF-8", a.id, std::string("\xff\xfe", 2) + cd, false},
      {"200 bytes, a peer id cut at 128", a.id, cd + std::string(200 - cd.size(), 'Q'), false},
      {"200 bytes, judged on the first 128", a.id, " " + cd + std::string(199 - cd.size(), ' '), true},
  };
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await start();
    for (const auto& k : cases) {
      storage::CircleIntroductions empty;
      // Clears what the previous case left, so the count below is the work of this case alone.
      co_await save(empty);
      co_await circle.introduction_received(k.sender, base::as_bytes(k.bytes));
      auto r = co_await record();
      EXPECT_EQ(r.expected_peers.size(), k.recorded ? 1u : 0u) << k.what;
      // The expectation above does not stop the test, so the list is checked again before its
      // first entry is read.
      if (k.recorded && !r.expected_peers.empty()) {
        EXPECT_EQ(r.expected_peers[0].peer, cd);
        // The clock is read again here, after the introduction was stored, hence the tolerance of
        // five seconds.
        EXPECT_NEAR(double(r.expected_peers[0].expires_at_ms), double(uint64_t(wall_ms()) + kCircleLifetimeMs), 5000.0);
      }
    }
    // Recorded and unexpired: introduced. Expired or unparsable ones are not.
    auto r = co_await record();
    // r still holds c from the last case of the table, which therefore has to remain a recorded
    // one. To it come d, expired by 1 ms, and an entry that does not parse.
    r.expected_peers.push_back({peer_text(d), uint64_t(wall_ms()) - 1});
    r.expected_peers.push_back({"junk", later()});
    co_await save(r);
    const std::vector<PeerId> only_c = {peer_of(c)};
    EXPECT_EQ(co_await circle.introduced_peers(), only_c);
    co_await circle.consume_introduction(peer_of(c));
    EXPECT_TRUE((co_await circle.introduced_peers()).empty());
    co_await stop();
  }());
}

TEST_F(CircleTest, NoticesGoToConnectedDevicesAndTheRecordIsWrittenOnlyOnChange) {
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await start();
    const auto a_text = protocol::device_id_text(a.id), b_text = protocol::device_id_text(b.id);
    storage::CircleIntroductions r;
    // The last argument marks a removal: the notice to b later goes out with "removed " before the
    // peer id. The third recipient is no device id, so it matches no connected device.
    add_notice(r, a_text, peer_text(c), later(), false);
    add_notice(r, b_text, peer_text(c), later(), true);
    add_notice(r, "not a device", peer_text(c), later(), false);
    co_await save(r);
    // Nothing connected: nothing sent and nothing written (a change made meanwhile survives).
    storage::CircleIntroductions meanwhile = r;
    meanwhile.removed_peers.push_back("kept");
    // Saves a changed record while deliver_notices waits for the connected devices. Writing back a
    // copy read before that moment would lose the "kept" entry.
    transport.while_asked = [&]() -> asio::awaitable<void> {
      co_await save(meanwhile);
    };
    co_await circle.deliver_notices();
    // Cleared because the hook would otherwise restore the earlier record during the next delivery
    // and bring back notices already dropped.
    transport.while_asked = nullptr;
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(co_await record(), meanwhile);
    // b connected: its removal notice goes out and is dropped; the others stay.
    transport.online = {b.id};
    co_await circle.deliver_notices();
    EXPECT_EQ(transport.sent, (std::vector<std::pair<protocol::DeviceId, std::string>>{{b.id, "removed " + peer_text(c)}}));
    auto after = co_await record();
    // Of the three notices the one to b is gone, leaving a's and the one whose recipient is not a
    // device.
    EXPECT_EQ(after.removal_notices.size(), 2u);
    if (!after.removal_notices.empty()) EXPECT_EQ(after.removal_notices[0].recipient, a_text);
    EXPECT_EQ(after.removed_peers, std::vector<std::string>{"kept"});
    // A failed send keeps the notice.
    transport.online = {a.id};
    // a is connected now, so its notice is really tried and refused; the count of two shows that
    // it was not dropped.
    transport.fail_sends = true;
    co_await circle.deliver_notices();
    EXPECT_EQ((co_await record()).removal_notices.size(), 2u);
    co_await stop();
  }());
}

TEST_F(CircleTest, ApprovedDeviceIsIntroducedBothWays) {
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await start();
    // b is left offline, so one of the two introductions can be sent at once and the other has to
    // wait in the record.
    transport.online = {a.id};
    // b is the newly approved device; a is the other device of the circle.
    co_await circle.introduce_new_device(peer_of(b));
    EXPECT_EQ(transport.sent, (std::vector<std::pair<protocol::DeviceId, std::string>>{{a.id, peer_text(b)}}));
    auto r = co_await record();
    // The one to b waits for b.
    const std::vector<storage::CircleIntroductions::RemovalNotice> waiting = {
        {protocol::device_id_text(b.id), peer_text(a), r.removal_notices.empty() ? 0 : r.removal_notices[0].deadline_at_ms, 0}};
    // The expected deadline was copied from the record, since it depends on the clock. The number
    // of notices, the recipient, the peer and the removal flag are what this compares.
    EXPECT_EQ(r.removal_notices, waiting);
    co_await stop();
  }());
}

TEST(CircleRecord, AddingReplacesDuplicatesAndKeepsSixtyFour) {
  storage::CircleIntroductions r;
  for (int i = 0; i < 64; ++i) add_notice(r, "to", "peer" + std::to_string(i), 100, false);
  // The old entry for peer5 is replaced, so the count stays at 64 and nothing is pushed out.
  add_notice(r, "to", "peer5", 200, false);  // moves to the end with its new expiry
  ASSERT_EQ(r.removal_notices.size(), 64u);
  EXPECT_EQ(r.removal_notices.back().peer, "peer5");
  EXPECT_EQ(r.removal_notices.back().deadline_at_ms, 200u);
  // The list is full now, so the 65th entry pushes out peer0 at the front.
  add_notice(r, "to", "new", 300, false);
  EXPECT_EQ(r.removal_notices.size(), 64u);
  EXPECT_EQ(r.removal_notices.front().peer, "peer1");  // the oldest went
  for (int i = 0; i < 70; ++i) add_introduced(r, "p" + std::to_string(i), 5);
  EXPECT_EQ(r.expected_peers.size(), 64u);
  // Of the 70 added, p0 to p5 were pushed out (70 - 64 = 6), which makes p6 the oldest left.
  EXPECT_EQ(r.expected_peers.front().peer, "p6");
}

}  // namespace
}  // namespace korvane::pairing_service
