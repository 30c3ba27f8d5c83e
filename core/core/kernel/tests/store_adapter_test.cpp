// The kernel's store requests against a real encrypted store on the storage thread, read back
// from outside through the sqlcipher command line.
#include <korvane/kernel/store.hpp>

#include <korvane/storage/worker.hpp>

#include "../../../storage/tests/test_util.hpp"
#include "../../../storage/tests/sqlcipher_cli.hpp"

#include <crypto/crypto.hpp>

#include <base/text.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::kernel {
namespace {

using storage::testing::TempDir;

// Runs one awaitable to its end on an io_context of its own and hands back the result, so a test
// can call the store as if it were synchronous. The lambda refers to aw and out by reference,
// which holds because io.run() ends before either goes out of scope.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
                 [](std::exception_ptr e) {
                   // Rethrown here, an exception leaves through io.run(), so the empty optional is
                   // not dereferenced below.
                   if (e) std::rethrow_exception(e);
                 });
  io.run();
  return std::move(*out);
}

// SQL on the database file through the sqlcipher command line, keyed as the store keys it.
std::string cli(const std::string& db, const std::string& sql) {
  return storage::testing::sqlcipher_cli(db, storage::testing::test_secret(), sql);
}

// The order is open(), requests through store, close(), then reads from outside. dir stays the
// same across close() and a second open(), which is how a test imitates a restart. Being declared
// first, it is also destroyed last, after the store handles.
struct RealStore {
  TempDir dir;
  std::optional<storage::StorageOwner> owner;
  std::shared_ptr<KernelStore> store;

  // Returns void because the ASSERT macros leave the function with a plain return.
  void open() {
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    ASSERT_TRUE(opened.has_value());
    auto spawned = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    ASSERT_TRUE(spawned.has_value());
    owner.emplace(*spawned);
    store = owner_store(*spawned);
  }
  void close() {
    // run() keeps its result in an optional, which cannot hold void, hence the dummy int. The
    // lambda holds the captured this while its coroutine runs; that works because run() finishes
    // within the same full expression.
    run([this]() -> asio::awaitable<int> {
      co_await store->shutdown();
      co_return 0;
    }());
    store.reset();
    owner.reset();
  }
  // The hex is lowercased to compare with base::hex_encode, and the command line ends the row with
  // a newline. The key goes into the SQL as it stands, so it must not hold a single quote.
  std::string records(const std::string& key) {
    return cli(dir.db(), "SELECT lower(hex(value)) FROM records WHERE id = '" + key + "';");
  }
};

TEST(OwnerStore, PathSwitchesAreWrittenAsOneRecordAndDeletedWhenEmpty) {
  RealStore s;
  s.open();
  auto saved = run(s.store->save_network_paths({"lan_candidates", "key_refresh"}));
  ASSERT_TRUE(saved);
  s.close();
  // The names are joined by one newline in the order given, with none after the last; the "\n"
  // added here belongs to the command line's output.
  EXPECT_EQ(s.records("network/paths/v1"), base::hex_encode(base::as_bytes(std::string_view("lan_candidates\nkey_refresh"))) + "\n");

  s.open();  // read again after a restart
  auto loaded = run(s.store->load_network_paths());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::optional<std::vector<std::string>>{{"lan_candidates", "key_refresh"}}));
  // Saving an empty list removes the row rather than storing an empty value, so the load gives
  // nullopt and the count is 0.
  ASSERT_TRUE(run(s.store->save_network_paths({})));
  EXPECT_EQ(*run(s.store->load_network_paths()), std::nullopt);
  s.close();
  EXPECT_EQ(cli(s.dir.db(), "SELECT count(*) FROM records WHERE id = 'network/paths/v1';"), "0\n");
}

TEST(OwnerStore, IdentityServiceSwitchesOutboxAndInbox) {
  RealStore s;
  s.open();
  auto& store = *s.store;
  // The identity record: absent, inserted once, then refused.
  EXPECT_EQ(*run(store.load_identity_record("identity/device-v1")), std::nullopt);
  // Each insert takes a clone, which leaves this record for the comparison with what was loaded.
  base::SecretBytes record(base::Bytes(69, 7));
  ASSERT_TRUE(run(store.insert_secret_record("identity/device-v1", record.clone())));
  EXPECT_FALSE(run(store.insert_secret_record("identity/device-v1", record.clone())));
  auto loaded = run(store.load_identity_record("identity/device-v1"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(std::ranges::equal((**loaded).view(), record.view()));

  // Service switches.
  ASSERT_TRUE(run(store.save_service_switch(supervisor::ServiceKind::webcam, false)));
  ASSERT_TRUE(run(store.save_service_switch(supervisor::ServiceKind::clipboard, false)));
  // Switching a service on again takes its entry away: of webcam and clipboard only webcam is
  // left, here and in runtime_metadata after the close.
  ASSERT_TRUE(run(store.save_service_switch(supervisor::ServiceKind::clipboard, true)));
  EXPECT_EQ(*run(store.list_disabled_services()), (std::vector<supervisor::ServiceKind>{supervisor::ServiceKind::webcam}));

  // Nothing trusted, nothing signed in, nothing queued.
  EXPECT_TRUE(run(store.list_trusted_devices(4096))->empty());
  EXPECT_EQ(*run(store.network_account_stored()), false);
  EXPECT_EQ(*run(store.count_pending_outbox(1000)), 0u);

  // Admission of an envelope received by another way: first applied, then a duplicate.
  ReplayFacts facts;
  facts.sender = "kvdev1sender";
  facts.recipient = base::Bytes(17, 2);
  facts.message_id = StoreUuid{1, 2, 3};
  facts.sequence = 1;
  facts.nonce = {9};
  facts.expires_at_ms = 10'000'000;
  std::vector<std::pair<std::string, base::Bytes>> rows{{"inbox/x", base::Bytes{1, 2, 3}}};
  // The result says whether the envelope was already known. Both calls pass the same facts and
  // rows at time 1000, well before the expiry at 10,000,000, so only the repetition can make the
  // second one true.
  EXPECT_EQ(*run(store.admit_inbound_envelope(facts, rows, 1000)), false);
  EXPECT_EQ(*run(store.admit_inbound_envelope(facts, rows, 1000)), true);

  // The store stops once; a second stop request is refused at once.
  EXPECT_TRUE(run(store.request_stop()));
  auto again = run(store.request_stop());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, 2);
  // close() still awaits shutdown(), so that has to finish on a store already asked to stop.
  s.close();
  EXPECT_EQ(s.records("inbox/x"), "010203\n");
  EXPECT_EQ(cli(s.dir.db(), "SELECT key FROM runtime_metadata WHERE key LIKE 'service.disabled.%';"),
            "service.disabled.webcam\n");
}

}  // namespace
}  // namespace korvane::kernel
