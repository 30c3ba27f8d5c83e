// The key-refresh walk through a real MLS worker on a real encrypted store: a day after the
// conversation was set up the smaller device starts a refresh (its pending record and envelope
// are stored), follows it up while the envelope waits, and finishes it once it was sent.
#include <korvane/kernel/key_refresh.hpp>

#include "../../../mls/tests/harness.hpp"
#include "../../../storage/tests/test_util.hpp"
#include "../../../storage/tests/sqlcipher_cli.hpp"

#include <korvane/protocol/device_id.hpp>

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

asio::awaitable<void> refresh_a_day_later(Pair& p) {
  co_await p.start();
  auto conversation = co_await mls_testing::establish(p);
  bool a_smaller = std::lexicographical_compare(p.a.id.begin(), p.a.id.end(), p.b.id.begin(), p.b.id.end());
  auto& me = a_smaller ? p.a : p.b;
  auto& peer = a_smaller ? p.b : p.a;
  auto round = co_await storage_owner::request<void>(*me.owner, [&](auto reply) {
    return storage::request::PutRecord{"network/round-peer/v1/" + protocol::device_id_text(peer.id), {1},
                                       std::move(reply)};
  });
  EXPECT_TRUE(round);

  core::FakeTime time(mls_testing::wall_ms() + 86'400'000 + 60'000);
  const DeviceId peer_id = peer.id;
  auto ports = owner_key_refresh_ports(
      *me.owner, me.h(),
      [peer_id, conversation]() -> asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>> {
        co_return std::vector<std::pair<DeviceId, Id16>>{{peer_id, conversation}};
      },
      [peer_id]() -> asio::awaitable<std::optional<std::vector<DeviceId>>> {
        co_return std::vector<DeviceId>{peer_id};
      });
  KeyRefreshInputs in{ports, me.id, [] { return true; }, &time};
  const std::string record = "SELECT length(value) FROM records WHERE id LIKE 'mls/key-refresh/v1/%';";

  co_await walk_key_refresh(in);
  EXPECT_EQ(cli(me.dir, record), "16\n");
  auto pending = co_await ports->load_refresh_record(conversation);
  EXPECT_TRUE(pending && *pending && (*pending)->pending_message);
  if (!pending || !*pending || !(*pending)->pending_message) co_return;
  const Id16 message = *(*pending)->pending_message;
  auto queued = co_await ports->outbox_entry_sent(message);
  EXPECT_TRUE(queued && *queued && !**queued);

  // Still in the outbox: followed up, left pending.
  co_await walk_key_refresh(in);
  EXPECT_EQ(cli(me.dir, record), "16\n");

  // Sent: the worker merges its commit, and the refresh counts as finished at the walk's time.
  auto sent = co_await storage_owner::mark_outbox_entry_sent(*me.owner, message);
  EXPECT_TRUE(sent);
  co_await walk_key_refresh(in);
  co_await walk_key_refresh(in);
  EXPECT_EQ(cli(me.dir, record), "8\n");
  auto finished = co_await ports->load_refresh_record(conversation);
  EXPECT_TRUE(finished && *finished && (*finished)->finished_at_ms);
  if (finished && *finished && (*finished)->finished_at_ms)
    EXPECT_EQ(*(*finished)->finished_at_ms, static_cast<uint64_t>(time.clock().now_ms()));
  // The next start waits another day.
  co_await walk_key_refresh(in);
  EXPECT_EQ(cli(me.dir, record), "8\n");
  co_await p.stop();
}

TEST(KeyRefreshThroughWorker, StartedFollowedUpAndFinished) {
  Pair p;
  mls_testing::run(refresh_a_day_later(p));
}

}  // namespace
}  // namespace korvane::kernel
