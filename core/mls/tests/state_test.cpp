// Export and restore of the MLS state, and its persistence through a real encrypted store.
#include <korvane/mls/persistence.hpp>
#include <korvane/mls/worker.hpp>

#include <korvane/storage/store.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane::mls_state {
namespace {

using namespace std::chrono_literals;
using mls_bootstrap::Failure;

// Creation, export and restore all receive this one fixed time, so nothing in these tests depends
// on the wall clock.
constexpr uint64_t kNow = 1'800'000'000'000;

identity::IdentityKeyPair make_identity() { return std::move(*identity::generate_secret()); }

// Copies a secret into plain bytes, which can be kept and compared after the secret itself has
// been moved away.
base::Bytes bytes(const base::SecretBytes& s) { return base::Bytes(s.view().begin(), s.view().end()); }

TEST(MlsStateExport, RestoreGivesBackTheSameBytes) {
  auto id = make_identity();
  auto state = *mls_bootstrap::create_state(id, kNow);
  auto first = *export_checkpoint(state);
  // Taken before the restore below, which consumes the checkpoint by move.
  auto first_cp = bytes(first.checkpoint);
  auto restored = restore_from_checkpoint(std::move(first.checkpoint), first.metadata, id, kNow);
  ASSERT_TRUE(restored);
  // Encoding the restored store as version 1 must reproduce the first export byte for byte, so
  // nothing was lost or reordered on the way.
  EXPECT_EQ(bytes(*encode_key_store(restored->store, 1)), first_cp);
  EXPECT_TRUE(restored->store.changed().empty());
  EXPECT_EQ(restored->chain.version, 1u);
  EXPECT_TRUE(restored->chain.extendable);
  // Nothing changed since: the next export is a delta of no entries on the restored version.
  auto again = *export_checkpoint(*restored);
  // Eight bytes of tag, then three big-endian numbers: base version 1, new version 2 and an entry
  // count of 0, 28 bytes in all.
  EXPECT_EQ(bytes(again.checkpoint), (base::Bytes{'K', 'O', 'R', 'M', 'L', 'S', 'D', '1', 0, 0, 0, 0, 0, 0, 0, 1,
                                                  0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(again.metadata, first.metadata);
}

TEST(MlsStateExport, RefusesBadMetadataAndAnotherIdentity) {
  auto id = make_identity();
  auto state = *mls_bootstrap::create_state(id, kNow);
  auto ex = *export_checkpoint(state);
  const auto cp = bytes(ex.checkpoint);
  const auto& meta = ex.metadata;
  // The metadata holds 44 bytes plus the credential ahead of a four-byte big-endian record count;
  // the records start right after it.
  const size_t count_at = 44 + state.credential.size();
  auto with_count = [&](uint8_t n) {
    auto m = meta;
    // Only the lowest count byte changes. The real count is 4, so the upper three bytes are
    // already zero and n becomes the whole count.
    m[count_at + 3] = n;
    return m;
  };
  auto issued_two = meta;
  // The first byte of a record is its issued flag; 2 is neither false nor true.
  issued_two[count_at + 4] = 2;
  auto trailing = meta;
  trailing.push_back(0);
  // Swapping the first two records breaks the ascending order.
  auto swapped = meta;
  {
    size_t a = count_at + 4;
    // Reads the big-endian length that follows a record's flag byte. With length bytes 0, 0, 1, 0
    // the body is 256 bytes, and the next record starts 5 + 256 = 261 bytes further on.
    auto len = [&](size_t at) {
      return (size_t(meta[at + 1]) << 24) | (size_t(meta[at + 2]) << 16) | (size_t(meta[at + 3]) << 8) | meta[at + 4];
    };
    size_t b = a + 5 + len(a);
    size_t end = b + 5 + len(b);
    // Builds the second record followed by the first. Both together keep their total length, so
    // the copy back fills exactly the range from a to end and leaves the count and later records
    // untouched.
    base::Bytes reordered(meta.begin() + b, meta.begin() + end);
    reordered.insert(reordered.end(), meta.begin() + a, meta.begin() + b);
    std::copy(reordered.begin(), reordered.end(), swapped.begin() + a);
  }
  struct Case {
    const char* name;
    base::Bytes metadata;
  };
  std::vector<Case> cases = {{"count 0", with_count(0)}, {"count 65", with_count(65)}, {"issued 2", issued_two},
                             {"trailing", trailing},     {"out of order", swapped},    {"short", base::Bytes(43, 0)}};
  for (const auto& c : cases) {
    // Every case gets its own copy of the valid checkpoint, since a restore consumes it; the
    // metadata is then the only thing that can be refused.
    auto r = restore_from_checkpoint(base::SecretBytes(cp), c.metadata, id, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), Failure::InvalidState) << c.name;
  }
  // Checkpoint and metadata are both valid here and only the identity differs, which has to be
  // told apart from damaged state.
  auto other = make_identity();
  auto r = restore_from_checkpoint(base::SecretBytes(cp), meta, other, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::IdentityMismatch);
}

TEST(MlsStateExport, ConsumedKeyPackagesDisappearAndThePoolIsToppedUp) {
  auto id = make_identity();
  auto state = *mls_bootstrap::create_state(id, kNow);
  // Deletes the packages from the key store alone. The records still list all four, so the restore
  // has to notice that three no longer have a package behind them.
  for (int i = 0; i < 3; ++i) ::mls::delete_key_package(state.store, state.records[i].key_package_ref);
  auto ex = *export_checkpoint(state);
  auto restored = restore_from_checkpoint(std::move(ex.checkpoint), ex.metadata, id, kNow);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->records.size(), 4u);  // one kept, three new
  EXPECT_EQ(restored->unissued(), 4u);
  EXPECT_TRUE(std::any_of(restored->records.begin(), restored->records.end(),
                          [&](const auto& r) { return r.key_package_ref == state.records[3].key_package_ref; }));

  ::mls::delete_key_package(restored->store, restored->records[0].key_package_ref);
  // Pruning drops the record whose package is gone but adds no replacement, unlike a restore: four
  // records become three.
  ASSERT_TRUE(prune_consumed(*restored));
  EXPECT_EQ(restored->records.size(), 3u);
}

// A temporary data folder holding one encrypted store, served by a storage thread.
struct StoreFixture {
  StoreFixture() {
    char tmpl[] = "/tmp/korvane-mls-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array.
    dir = mkdtemp(tmpl);
    base::SecretBytes secret(32);
    for (size_t i = 0; i < 32; ++i) secret[i] = uint8_t(i + 7);
    auto store = storage::open_store(dir, secret);
    EXPECT_TRUE(store);
    // The secret is moved into the worker, so the store has to be opened with it first.
    auto o = storage::spawn_worker(std::move(*store), std::move(secret), 64, 5s, {});
    EXPECT_TRUE(o);
    owner.emplace(std::move(*o));
  }
  ~StoreFixture() {
    // The storage thread is halted and released before its folder is deleted. A test may already
    // have halted it, so the result of this second halt is ignored.
    if (owner) (void)owner->halt_blocking();
    owner.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::optional<storage::StorageOwner> owner;
};

// Drives a coroutine to its end on a private io_context. Callers pass the result of a lambda
// invoked in place; that temporary closure lives until this call returns, so its captures stay
// valid throughout. Inside such coroutines the tests use EXPECT with co_return, because the ASSERT
// macros contain a plain return, which a coroutine does not allow.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  io.run();
  auto r = handle.try_join();
  EXPECT_TRUE(r.has_value() && r->has_value());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

TEST(MlsPersistence, AFirstStartIsSavedAndRestoredAndAnIssuedBindingStaysIssued) {
  StoreFixture f;
  auto id = make_identity();
  run([&]() -> asio::awaitable<void> {
    auto created = co_await mls_persistence::reload_state(*f.owner, id, kNow);
    EXPECT_TRUE(created);
    if (!created) co_return;
    // Exports of copies: an export moves the state's chain on, which only a written one may.
    auto metadata_of = [](const MlsState& s) {
      MlsState copy{s.store.snapshot(), s.signature_public_key, s.credential, s.records, s.chain};
      return export_checkpoint(copy)->metadata;
    };
    // The first call found an empty store and created the state; this one must find what that call
    // saved.
    auto again = co_await mls_persistence::reload_state(*f.owner, id, kNow);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(metadata_of(*again), metadata_of(*created));

    auto binding = co_await mls_persistence::issue_bootstrap(*f.owner, *again, id, kNow);
    EXPECT_TRUE(binding);
    // Reloads from the store instead of looking at the state just used, so the issued mark must
    // have been written. One of four records is issued, leaving three.
    auto after = co_await mls_persistence::reload_state(*f.owner, id, kNow);
    EXPECT_TRUE(after);
    if (!after || !binding) co_return;
    auto it = std::find_if(after->records.begin(), after->records.end(),
                           [&](const auto& r) { return r.binding.key_package_hash == binding->key_package_hash; });
    EXPECT_NE(it, after->records.end());
    if (it == after->records.end()) co_return;
    EXPECT_TRUE(it->issued);
    EXPECT_EQ(after->unissued(), 3u);
  }());
}

TEST(MlsPersistence, AStoreThatFailsEveryRequestFailsAfterFiveAttempts) {
  StoreFixture f;
  auto id = make_identity();
  (void)f.owner->halt_blocking();
  run([&]() -> asio::awaitable<void> {
    // Five delays for five attempts, a few milliseconds in total, so the test does not wait out
    // the default ones.
    mls_persistence::Delays quick{0ms, 1ms, 1ms, 1ms, 1ms};
    auto r = co_await mls_persistence::reload_state(*f.owner, id, kNow, quick);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), Failure::KeyStore);
    }
  }());
}

// The worker owning a real MLS state: a pairing takes a binding, a failing request rebuilds the
// state from the store, and the binding stays issued across the rebuild.
TEST(MlsPersistence, TheWorkerRebuildsItsStateFromTheStoreAfterAFailedRequest) {
  StoreFixture f;
  auto id = std::make_shared<identity::IdentityKeyPair>(make_identity());
  const auto& owner = *f.owner;
  run([&]() -> asio::awaitable<void> {
    auto initial = co_await mls_persistence::reload_state(owner, *id, kNow);
    EXPECT_TRUE(initial);
    if (!initial) co_return;
    // Gives the worker a way to rebuild its state from the store, translating a bootstrap failure
    // into the worker's own failure type.
    mls_worker::Reload<MlsState> reload = [&owner, id]() -> asio::awaitable<mls_worker::Result<MlsState>> {
      auto r = co_await mls_persistence::reload_state(owner, *id, kNow);
      if (!r) co_return base::unexpected(mls_worker::Failure::State);
      co_return std::move(*r);
    };
    auto ex = co_await asio::this_coro::executor;
    MlsState start = std::move(*initial);
    auto worker = mls_worker::spawn_worker<MlsState>(ex, std::move(start), reload);
    // Issues through the store, so this change is persisted, unlike the one made by spoil below.
    auto take = [&owner, id](MlsState& s) -> asio::awaitable<mls_worker::Result<mls_bootstrap::Binding>> {
      auto b = co_await mls_persistence::issue_bootstrap(owner, s, *id, kNow);
      if (!b) co_return base::unexpected(mls_worker::Failure::Storage);
      co_return std::move(*b);
    };
    auto b = co_await worker.handle.call<mls_bootstrap::Binding>(mls_worker::Kind::PairingBootstrap, take);
    EXPECT_TRUE(b);
    auto spoil = [](MlsState& s) -> asio::awaitable<mls_worker::Result<int>> {
      s.records.clear();  // ahead of the store, then fails
      co_return base::unexpected(mls_worker::Failure::Storage);
    };
    (void)co_await worker.handle.call<int>(mls_worker::Kind::KeyRefresh, spoil);
    auto look = [](MlsState& s) -> asio::awaitable<mls_worker::Result<size_t>> { co_return s.records.size(); };
    auto count = co_await worker.handle.call<size_t>(mls_worker::Kind::Content, look, false);
    // Four records can only come from a rebuild: the cleared state would give 0, and so would a
    // failed call.
    EXPECT_EQ(count.value_or(0), 4u);
    // The worker is stopped while the storage owner, which its reload refers to, is still alive.
    co_await mls_worker::stop(worker);
  }());
}


TEST(MlsPersistence, TwoRacingFirstStartsEndWithTheSameState) {
  StoreFixture f;
  auto id = std::make_shared<identity::IdentityKeyPair>(make_identity());
  const auto& owner = *f.owner;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // An empty result stands for failure. The closure is named because both coroutines use its
    // captures until they are joined.
    auto start = [&owner, id]() -> asio::awaitable<base::Bytes> {
      auto s = co_await mls_persistence::load_or_create(owner, *id, kNow);
      if (!s) co_return base::Bytes{};
      co_return export_checkpoint(*s)->metadata;
    };
    auto a = async::spawn(ex, start());
    // Both starts are spawned before either is joined, so they can interleave at their storage
    // requests.
    auto b = async::spawn(ex, start());
    auto ma = co_await a.join();
    auto mb = co_await b.join();
    // Rules out two failed starts, whose empty results would also compare equal.
    EXPECT_FALSE(ma->empty());
    EXPECT_EQ(*ma, *mb);
  }());
}

}  // namespace
}  // namespace korvane::mls_state
