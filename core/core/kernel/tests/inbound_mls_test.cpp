// The inbound road through two real MLS workers, each on its own encrypted store: a Welcome is
// joined (a second delivery does nothing more), the joiner's acknowledgement completes the set-up on the
// initiating side, the device is then forgotten, and the stored records are read back with the
// sqlcipher command line.
#include <korvane/kernel/forget.hpp>
#include <korvane/kernel/inbound.hpp>
#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/kernel/inbound_store.hpp>
#include <korvane/mls/capability_update.hpp>

#include "../../../mls/tests/harness.hpp"
#include "../../../storage/tests/test_util.hpp"
#include "../../../storage/tests/sqlcipher_cli.hpp"

#include <crypto/crypto.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>

namespace korvane::kernel {
namespace {

using mls_testing::Pair;

// SQL on a harness device's store through the sqlcipher command line.
std::string cli(const std::string& dir, const std::string& sql) {
  return storage::testing::sqlcipher_cli(dir + "/" + std::string(storage::kDatabaseFileName),
                                         mls_testing::store_secret(), sql);
}

const char* name_of(const InboundAction& a) {
  static constexpr const char* names[] = {"none",          "error",          "conversation_ready", "repair_conversation",
                                          "peers_changed", "device_profile", "service",            "delivery_acknowledged"};
  return names[a.index()];
}

asio::awaitable<void> set_up_through_the_inbound_road(Pair& p) {
  co_await p.start();
  auto a_worker = mls_inbound_worker(p.a.h());
  auto b_worker = mls_inbound_worker(p.b.h());
  auto a_store = owner_inbound_store(*p.a.owner);
  auto b_store = owner_inbound_store(*p.b.owner);
  const uint64_t now = static_cast<uint64_t>(mls_testing::wall_ms());

  auto request = p.setup_request(p.b, 0x10);
  auto setup = co_await mls_service::setup(p.a.h(), request);
  EXPECT_TRUE(setup);
  if (!setup) co_return;
  auto welcome = wire::decode_envelope(setup->setup_envelope, now, wire::kMaxCiphertextTransport);
  EXPECT_TRUE(welcome);
  if (!welcome) co_return;
  EXPECT_EQ(welcome->content_type, wire::ContentType::mls_handshake);

  // Joined on b; a second delivery of the same Welcome joins nothing and asks for nothing more.
  for (int round = 0; round < 2; ++round) {
    auto joined = co_await inbound_envelope(*welcome, b_worker.get(), b_store.get(), p.a.id, all_unavailable, now);
    EXPECT_STREQ(name_of(joined), round == 0 ? "conversation_ready" : "none") << round;
  }
  EXPECT_EQ(cli(p.b.dir, "SELECT count(*) FROM records WHERE id LIKE 'mls/refresh-due/%';"), "1\n");

  // b's acknowledgement sits in its outbox under the reply id derived from the Welcome.
  auto [reply_id, reply_nonce] = welcome_reply(welcome->id, welcome->replay.nonce);
  auto entry = co_await storage_owner::request<std::optional<storage::StoredOutboxEntry>>(
      *p.b.owner, [&](auto reply) { return storage::request::Outbox{storage::request::OutboxGet{reply_id, std::move(reply)}}; });
  EXPECT_TRUE(entry && *entry);
  if (!entry || !*entry) co_return;
  auto ack = wire::decode_envelope((*entry)->envelope, now, wire::kMaxCiphertextTransport);
  EXPECT_TRUE(ack);
  if (!ack) co_return;
  EXPECT_EQ(ack->replay.nonce, reply_nonce);
  EXPECT_EQ(ack->content_type, wire::ContentType::acknowledgement);

  // From the wrong peer the acknowledgement is refused before the worker sees it.
  auto foreign = co_await inbound_envelope(*ack, a_worker.get(), a_store.get(), p.a.id, 0, now);
  EXPECT_TRUE(std::holds_alternative<action::Error>(foreign));
  auto done = co_await inbound_envelope(*ack, a_worker.get(), a_store.get(), p.b.id, 0, now);
  EXPECT_STREQ(name_of(done), "conversation_ready");
  auto conversation = co_await a_store->find_direct_conversation_by_peer(p.b.id);
  EXPECT_TRUE(conversation && *conversation && (*conversation)->established && (*conversation)->initiated_here);
  EXPECT_EQ(cli(p.a.dir, "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;"), "1\n");

  // A commit that does not belong to any group on b is an out-of-step answer, not a crash.
  auto stray = *welcome;
  stray.ciphertext = {0x00, 0x01, 0x00, 0x02};
  auto refreshed = co_await inbound_envelope(stray, b_worker.get(), b_store.get(), p.a.id, 0, now);
  EXPECT_FALSE(std::holds_alternative<action::ConversationReady>(refreshed));

  // Forgetting b on a removes the conversation; the peer views are refreshed after the worker.
  std::vector<std::string> steps;
  auto ports = owner_forget_ports(
      *p.a.owner, p.a.h(),
      [&]() -> asio::awaitable<base::Result<void, core::CoreErrorCode>> {
        steps.emplace_back("refresh");
        co_return base::Result<void, core::CoreErrorCode>{};
      },
      [&]() -> asio::awaitable<void> {
        steps.emplace_back("publish");
        co_return;
      });
  std::vector<core::CoreErrorCode> errors;
  ErrorReport report = [&](core::CoreErrorCode code) { errors.push_back(code); };
  auto address = co_await forget_device(report, true, ports.get(), p.b.id);
  EXPECT_FALSE(address);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "publish"}));
  EXPECT_EQ(cli(p.a.dir, "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;"), "0\n");
  auto gone = co_await a_store->find_direct_conversation_by_peer(p.b.id);
  EXPECT_TRUE(gone && !(*gone && (*gone)->established));
  co_await p.stop();
}

TEST(InboundThroughWorkers, WelcomeJoinedAndSetUpCompleted) {
  Pair p;
  mls_testing::run(set_up_through_the_inbound_road(p));
}

// A capability update from the peer changes the peer views once: its first delivery gives
// peers_changed, a repeated delivery nothing.
TEST(InboundThroughWorkers, CapabilityUpdateChangesPeersOnce) {
  Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await mls_testing::establish(p);
    auto b_worker = mls_inbound_worker(p.b.h());
    auto b_store = owner_inbound_store(*p.b.owner);
    const uint64_t now = static_cast<uint64_t>(mls_testing::wall_ms());
    mls_service::SendCapabilityUpdate r;
    r.nonce = mls_testing::uuid(0x31);
    r.update.update_id = mls_testing::uuid(0x30);
    r.update.conversation_id = conversation;
    r.update.revision = 1;
    r.update.created_at_ms = now;
    r.update.expires_at_ms = now + mls_service::kCapabilityUpdateLifetimeMs;
    r.update.grantor = p.a.id;
    r.update.grantee = p.b.id;
    r.update.capability = protocol::Capability::camera;
    r.update.action = protocol::CapabilityAction::grant;
    auto sealed = co_await mls_service::send_capability_update(p.a.h(), r);
    EXPECT_TRUE(sealed);
    if (!sealed) co_return co_await p.stop();
    auto envelope = wire::decode_envelope(*sealed, now, wire::kMaxCiphertextTransport);
    EXPECT_TRUE(envelope);
    if (!envelope) co_return co_await p.stop();
    for (const char* expected : {"peers_changed", "none"}) {
      auto got = co_await inbound_envelope(*envelope, b_worker.get(), b_store.get(), p.a.id, 0, now);
      EXPECT_STREQ(name_of(got), expected);
    }
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::kernel
