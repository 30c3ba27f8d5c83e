// The once-a-second ticks of the lock and unlock services at 100, 1000 and 4096 trusted peers on
// an encrypted store, each peer with an established direct conversation, both lock grants, the
// unlock grant to it and a verifier key. The services run on their store ports and the storage
// thread, with their state loaded (the lock service's peers re-synchronised and its state offered
// once, the unlock service's keys loaded and its lock state reported once), so each measured tick
// is the steady one: nothing is due to be sent, every peer is looked at, and nothing in the store
// changed since the last tick, so the storage thread answers from the listings it kept. Against
// them, the same statements run directly on a connection, read afresh each time.
//
// Prints "ratio lock-tick-4096-vs-direct V" and "ratio unlock-tick-4096-vs-direct V" (direct time
// over tick time: 0.5 means the tick costs twice the statements it runs).
#include <korvane/lock/store_link.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/store.hpp>
#include <korvane/storage/trust.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/unlock/store_link.hpp>

#include <async/task.hpp>
#include <base/clock.hpp>
#include <base/random.hpp>
#include <base/text.hpp>

#include "bench_ratio.hpp"
#include "storage_fixture.hpp"
#include "trusted_devices.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace korvane;
using storage::Connection;
using protocol::DeviceId;

constexpr const char* kProgram = "lock tick bench";
constexpr int64_t kPairedAt = 1'800'000'000'000;
constexpr int kUnlockCode = 21;
constexpr int kLockCode = 22;
// A P-256 public key as a canonical DER SubjectPublicKeyInfo; every verifier key is this one.
constexpr const char* kSpkiHex =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004b56d2099b442b3f09d93817d855431eeaa2605d904e766b55199"
    "5eba9bd70b8929f0932e6b81740437bcf2f1df9b3d5442b1c6b5bfb7e5a89c91630573bc6940";

base::SecretBytes bench_secret() { return storage_bench::secret(0xc0); }

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed\n", kProgram, what);
    std::exit(1);
  }
}

// One seeded store per peer count, made once and opened anew for each run.
struct Seeded {
  storage_bench::Dir dir;
  std::vector<DeviceId> peers;
};

void seed_links(Connection& conn, const std::vector<DeviceId>& peers) {
  auto spki = base::hex_decode(kSpkiHex);
  must(spki.has_value() && spki->size() == 91, "key");
  must(conn.exec("BEGIN").has_value(), "begin");
  const int64_t understood = (int64_t{1} << kUnlockCode) | (int64_t{1} << kLockCode);
  for (size_t n = 0; n < peers.size(); ++n) {
    const std::string text = protocol::device_id_text(peers[n]);
    auto u = conn.prepare("UPDATE trusted_devices SET understood_capabilities = ?2 WHERE device_id = ?1");
    must(u && u->bind_text(1, text) && u->bind_int(2, understood) && u->run(), "understood");
    base::Uuid conversation = storage_bench::numbered_id(n);
    conversation[1] = 0xc0;
    base::Uuid group = conversation;
    group[1] = 0x90;
    base::Uuid setup = conversation;
    setup[1] = 0xd0;
    auto c = conn.prepare(
        "INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, setup_state, "
        "setup_message_id, mls_epoch, next_sender_sequence, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, ?3, 1, 2, ?4, 1, 0, 1, 1)");
    must(c && c->bind_blob(1, conversation) && c->bind_blob(2, group) && c->bind_text(3, text) &&
             c->bind_blob(4, setup) && c->run(),
         "conversation");
    auto k = conn.prepare(
        "INSERT INTO unlock_keys (device_id, role, public_key, enrolled_at_ms, failures, paused_until_ms) "
        "VALUES (?1, 1, ?2, ?3, 0, 0)");
    must(k && k->bind_text(1, text) && k->bind_blob(2, *spki) && k->bind_int(3, kPairedAt) && k->run(), "key");
  }
  must(conn.exec("COMMIT").has_value(), "commit");
}

const Seeded& seeded(uint32_t count) {
  static std::map<uint32_t, std::unique_ptr<Seeded>> made;
  auto& slot = made[count];
  if (!slot) {
    slot = std::make_unique<Seeded>();
    auto store = storage_bench::open_or_die(slot->dir.path, bench_secret(), kProgram);
    slot->peers = storage_bench::seed_trusted_devices(store.connection(), count,
                                                      {{0, kLockCode}, {1, kUnlockCode}, {1, kLockCode}},
                                                      kPairedAt, kProgram);
    seed_links(store.connection(), slot->peers);
  }
  return *slot;
}

storage::EncryptedStore open_seeded(uint32_t count) {
  return storage_bench::open_or_die(seeded(count).dir.path, bench_secret(), kProgram);
}

std::shared_ptr<const storage::StorageOwner> owner_of(uint32_t count) {
  auto owner = storage::spawn_worker(open_seeded(count), bench_secret());
  must(owner.has_value(), "spawn");
  return std::make_shared<const storage::StorageOwner>(std::move(*owner));
}

transfer::Components components(std::shared_ptr<const storage::StorageOwner> owner, asio::any_io_executor io) {
  transfer::Components c;
  c.owner = std::move(owner);
  c.self = protocol::DeviceId{};
  c.self[0] = 0x12;
  c.self[1] = 0x20;
  c.io = io;
  return c;
}

// Runs `prepare` once and then the benchmark loop inside one coroutine on an io_context, as the
// service's run loop would.
template <class Prepare, class Body>
void run_on_runtime(benchmark::State& state, Prepare prepare, Body body) {
  asio::io_context io;
  auto task = async::spawn(io, [](benchmark::State& st, Prepare p, Body b) -> asio::awaitable<void> {
    co_await p();
    for (auto _ : st) co_await b();
  }(state, std::move(prepare), std::move(body)));
  io.run();
  must(task.try_join().has_value(), "run");
}

// ---- Lock ----

// The lock service's store ports with an installed host whose session is unlocked; events go
// nowhere.
class LockPorts final : public lock::StorePorts {
 public:
  explicit LockPorts(transfer::Components c)
      : StorePorts([c]() { return std::optional<lock::StoreLink>(lock::StoreLink(c)); }, base::system_clock(),
                   base::system_random()) {}
  bool host_installed() override { return true; }
  lock::HostState host_state() override { return lock::HostState::unlocked; }
  asio::awaitable<lock::HostLock> lock_session() override { co_return lock::HostLock::failed; }
  void views_changed(const std::vector<lock::LockView>&) override {}
  void locked_by_peer(const DeviceId&) override {}
  void permission_denied() override {}
};

void BM_LockTick(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto owner = owner_of(count);
  std::unique_ptr<LockPorts> ports;
  std::unique_ptr<lock::LockService> service;
  constexpr uint64_t kNowMs = 10'000;
  run_on_runtime(
      state,
      [&]() -> asio::awaitable<void> {
        ports = std::make_unique<LockPorts>(components(owner, co_await asio::this_coro::executor));
        service = std::make_unique<lock::LockService>(*ports);
        co_await service->start(kNowMs);
        // The first tick offers the state to every capable peer; the ticks after it within the
        // minute send nothing.
        co_await service->tick(kNowMs);
        must(service->peers().size() == count, "lock peers");
      },
      [&]() -> asio::awaitable<void> { co_await service->tick(kNowMs); });
}

// The lock tick's statements: the one query for the peers it offers its state to.
void BM_DirectLockTick(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto store = open_seeded(count);
  Connection& conn = store.connection();
  for (auto _ : state) {
    auto capable = storage::trust::granted_conversation_peers(conn, storage::kOutbound, storage::Capability::lock);
    must(capable && capable->size() == count, "direct capable");
  }
}

// ---- Unlock ----

// The unlock service's store ports with an installed host whose session is unlocked, no live
// connections and a clock that stands still; events go nowhere.
class UnlockPorts final : public unlock::StorePorts {
 public:
  explicit UnlockPorts(transfer::Components c)
      : StorePorts([c]() -> std::optional<unlock::Link> {
          unlock::Link link{c, {}, {}, {}};
          link.connected = []() -> asio::awaitable<std::optional<std::vector<unlock::SourceConnection>>> {
            co_return std::vector<unlock::SourceConnection>{};
          };
          return link;
        }) {}
  unlock::Clock::time_point now() override { return unlock::Clock::time_point(std::chrono::hours(1)); }
  uint64_t wall_ms() override { return uint64_t(kPairedAt); }
  bool host_installed() override { return true; }
  unlock::HostState host_state() override { return unlock::HostState{"1", 0, false}; }
  asio::awaitable<bool> check_route(unlock::SourceConnection) override { co_return false; }
  asio::awaitable<bool> unlock_session(unlock::HostState) override { co_return false; }
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8>, uint32_t) override { co_return false; }
  asio::awaitable<bool> last_key_removed() override { co_return false; }
  asio::awaitable<bool> may_advertise(DeviceId) override { co_return false; }
  std::optional<protocol::Id16> fresh_id() override {
    auto id = base::uuid_v4();
    if (!id) return std::nullopt;
    return *id;
  }
  std::optional<protocol::Digest32> nonce() override { return std::nullopt; }
  void view_changed(const unlock::UnlockView&) override {}
  void key_forgotten(const DeviceId&) override { ++forgotten; }
  void sign_requested(const unlock::SignRequest&) override {}
  void error(unlock::ServiceError) override {}
  int forgotten = 0;
};

void BM_UnlockTick(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto owner = owner_of(count);
  std::unique_ptr<UnlockPorts> ports;
  std::unique_ptr<unlock::UnlockService> service;
  run_on_runtime(
      state,
      [&]() -> asio::awaitable<void> {
        ports = std::make_unique<UnlockPorts>(components(owner, co_await asio::this_coro::executor));
        service = std::make_unique<unlock::UnlockService>(*ports);
        must(co_await service->reload_keys(), "load keys");
        // The first tick reports the lock state to every verifier peer; the ticks after it within
        // the minute only look at the grants.
        co_await service->tick();
        must(service->keys().size() == count && ports->forgotten == 0, "unlock keys");
      },
      [&]() -> asio::awaitable<void> { co_await service->tick(); });
  must(service->keys().size() == count, "unlock keys kept");
}

// The unlock tick's statements: the one query for the unlock grants (without the understanding,
// as on the ticks between lock reports), then per key the grant in its direction.
void BM_DirectUnlockTick(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto& peers = seeded(count).peers;
  auto store = open_seeded(count);
  Connection& conn = store.connection();
  for (auto _ : state) {
    auto holders = storage::trust::capability_holders(conn, storage::Capability::unlock, false);
    must(holders.has_value(), "direct holders");
    size_t granted = 0;
    for (const auto& peer : peers) {
      auto it = std::lower_bound(holders->begin(), holders->end(), peer,
                                 [](const storage::CapabilityHolder& h, const DeviceId& d) { return h.device < d; });
      if (it != holders->end() && it->device == peer && it->outbound) ++granted;
    }
    must(granted == count, "direct granted");
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
}

BENCHMARK(BM_DirectLockTick)->Apply(sizes);
BENCHMARK(BM_LockTick)->Apply(sizes);
BENCHMARK(BM_DirectUnlockTick)->Apply(sizes);
BENCHMARK(BM_UnlockTick)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes c;
  benchmark::RunSpecifiedBenchmarks(&c);
  auto ratio = [&](const char* name, const std::string& reference, const std::string& ours) {
    bench::print_ratio(name, c.ns(reference), c.ns(ours));
  };
  ratio("unlock-tick-4096-vs-direct", "BM_DirectUnlockTick/4096", "BM_UnlockTick/4096");
  ratio("lock-tick-4096-vs-direct", "BM_DirectLockTick/4096", "BM_LockTick/4096");
  return 0;
}
