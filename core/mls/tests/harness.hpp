// Two complete devices in one process, each with its own encrypted store, identity and MLS worker,
// paired with each other; the tests move envelopes between them. Each store sits behind a fault
// double on its storage thread that can delay requests (past the reply timeout too) and make the
// writes of chosen requests fail.
#pragma once

#include <korvane/mls/direct.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/store.hpp>

// Outside the tests (the benchmark) a failed step aborts.
#ifndef HARNESS_CHECK
#include <gtest/gtest.h>
#define HARNESS_CHECK(x) EXPECT_TRUE(x)
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::mls_testing {

using namespace std::chrono_literals;
namespace rq = storage::request;

inline int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Faults the storage thread applies before executing a request.
struct Faults {
  std::atomic<int> delay_ms{0};       // every request waits this long first
  std::atomic<int> fail_request{-1};  // the request index whose writes fail...
  std::atomic<int> fail_times{0};     // ...this many times
  std::atomic<int> slow_request{-1};  // the request index that waits slow_ms
  std::atomic<int> slow_ms{0};
  bool read_only = false;  // storage thread only
  std::mutex edit_mutex;
  std::function<void(storage::EncryptedStore&)> edit;  // run once on the store before the next request

  storage::WorkerHooks hooks() {
    return {[this](const storage::StorageRequest& r, storage::EncryptedStore& store) {
      {
        std::lock_guard lock(edit_mutex);
        if (edit) std::exchange(edit, nullptr)(store);
      }
      if (read_only) {
        (void)store.connection().exec("PRAGMA query_only = OFF");
        read_only = false;
      }
      int index = static_cast<int>(r.index());
      if (int d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      if (index == slow_request.load()) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
      if (index == fail_request.load() && fail_times.load() > 0) {
        --fail_times;
        (void)store.connection().exec("PRAGMA query_only = ON");
        read_only = true;
      }
    }};
  }
};

template <class R>
constexpr int request_index() {
  return static_cast<int>(storage::StorageRequest(std::in_place_type<R>).index());
}

// The storage secret every device's store is keyed with: the bytes 11 to 42.
inline base::SecretBytes store_secret() {
  base::SecretBytes secret(32);
  for (size_t i = 0; i < 32; ++i) secret[i] = uint8_t(i + 11);
  return secret;
}

// One device: a temporary folder with its store, the storage thread, the identity and the worker.
struct Peer {
  explicit Peer(std::chrono::milliseconds reply_timeout = 5s) {
    char tmpl[] = "/tmp/korvane-mls-peer-XXXXXX";
    dir = mkdtemp(tmpl);
    base::SecretBytes secret = store_secret();
    auto store = storage::open_store(dir, secret);
    HARNESS_CHECK(store);
    auto o = storage::spawn_worker(std::move(*store), std::move(secret), 64, reply_timeout, faults->hooks());
    HARNESS_CHECK(o);
    owner.emplace(std::move(*o));
    identity = std::make_shared<identity::IdentityKeyPair>(std::move(*identity::generate_secret()));
    id = identity->device_id();
  }
  ~Peer() {
    if (owner) (void)owner->halt_blocking();
    owner.reset();
    std::filesystem::remove_all(dir);
  }

  // Loads (or creates) the MLS state and starts the worker.
  asio::awaitable<void> start() {
    auto state = co_await mls_persistence::reload_state(*owner, *identity, uint64_t(wall_ms()));
    HARNESS_CHECK(state);
    auto ctx = mls_service::make_context(*owner, identity);
    ctx->reload_delays = {0ms, 10ms, 10ms, 10ms, 10ms};
    context = ctx;
    auto ex = co_await asio::this_coro::executor;
    worker.emplace(mls_service::start(ex, std::move(*state), ctx));
  }
  asio::awaitable<void> stop() {
    if (worker) co_await mls_worker::stop(*worker);
    worker.reset();
  }
  asio::awaitable<void> restart() {
    co_await stop();
    co_await start();
  }
  const mls_service::Handle& h() const { return worker->handle; }

  // Stores the peer as a trusted device with a message grant both ways.
  asio::awaitable<void> trust(const Peer& other, const mls_bootstrap::Binding& binding) {
    co_await trust(other.id, other.identity->public_key(), binding);
  }
  asio::awaitable<void> trust(const protocol::DeviceId& other_id, const identity::PublicKey& other_key,
                              const mls_bootstrap::Binding& binding) {
    storage::PairingOutcome o;
    o.mls_bootstrap_binding = binding;
    for (uint8_t direction : {storage::kInbound, storage::kOutbound})
      for (auto c : {storage::Capability::message, storage::Capability::clipboard}) o.grants.push_back({direction, c});
    std::sort(o.grants.begin(), o.grants.end(), [](const auto& x, const auto& y) {
      return std::pair(x.direction, protocol::capability_code(x.capability)) <
             std::pair(y.direction, protocol::capability_code(y.capability));
    });
    // A contact id of the peer's own: never all zero (refused by the store), never shared by two
    // peers of one store.
    std::copy_n(other_id.begin() + 2, o.contact_id.size(), o.contact_id.begin());
    o.contact_id[0] |= 0x80;
    o.identity_public_key = other_key;
    o.paired_at_ms = wall_ms();
    o.transcript_hash.fill(7);
    o.device_id = other_id;
    o.pairing_role = 0;
    auto r = co_await storage_owner::request<bool>(
        *owner, [&](auto reply) { return rq::Trust{rq::CommitPairing{std::move(o), std::move(reply)}}; });
    HARNESS_CHECK(r);
  }

  // Runs SQL on the store, on its storage thread.
  asio::awaitable<void> edit_store(std::string sql) {
    {
      std::lock_guard lock(faults->edit_mutex);
      faults->edit = [sql](storage::EncryptedStore& store) { HARNESS_CHECK(store.connection().exec(sql)); };
    }
    (void)co_await storage_owner::has_capability_grant(*owner, id, storage::kInbound, storage::Capability::message);
  }

  asio::awaitable<std::optional<storage::StoredDirectConversation>> conversation(const base::Uuid& id) const {
    auto r = co_await storage_owner::get_direct_conversation(*owner, id);
    HARNESS_CHECK(r);
    co_return r ? std::move(*r) : std::nullopt;
  }
  asio::awaitable<std::optional<storage::StoredOutboxEntry>> outbox(const base::Uuid& id) const {
    auto r = co_await storage_owner::get_outbox_entry(*owner, id);
    HARNESS_CHECK(r);
    co_return r ? std::move(*r) : std::nullopt;
  }
  // The groups the worker holds in memory now.
  asio::awaitable<std::vector<base::Bytes>> groups() const {
    auto r = co_await h().call<std::vector<base::Bytes>>(
        mls_worker::Kind::Content,
        [](mls_service::Device& d) -> asio::awaitable<mls_worker::Result<std::vector<base::Bytes>>> {
          co_return mls_conversation::group_ids(d.mls);
        },
        false);
    co_return r.value_or(std::vector<base::Bytes>{base::Bytes{0xff}});
  }
  // The groups the stored checkpoint holds.
  asio::awaitable<std::vector<base::Bytes>> stored_groups() const {
    auto loaded = co_await storage_owner::load_mls_checkpoint(*owner);
    if (!loaded || !*loaded) co_return std::vector<base::Bytes>{base::Bytes{0xff}};
    auto replayed = mls_state::replay((*loaded)->checkpoint.view(), (*loaded)->deltas);
    if (!replayed) co_return std::vector<base::Bytes>{base::Bytes{0xff}};
    mls_state::MlsState s;
    s.store = std::move(replayed->store);
    co_return mls_conversation::group_ids(s);
  }

  std::string dir;
  std::unique_ptr<Faults> faults = std::make_unique<Faults>();
  std::optional<storage::StorageOwner> owner;
  std::shared_ptr<identity::IdentityKeyPair> identity;
  protocol::DeviceId id{};
  std::shared_ptr<const mls_service::Context> context;
  std::optional<mls_service::Worker> worker;
};

inline base::Uuid uuid(uint8_t b) {
  base::Uuid u;
  u.fill(b);
  return u;
}

// The receive request for a direct message from `from` (anything with a device `id`), its
// acknowledgement ids derived from `ack`.
template <class From>
mls_service::ReceiveDirectMessage delivery(const From& from, base::Bytes envelope, uint8_t ack) {
  mls_service::ReceiveDirectMessage r;
  r.envelope = std::move(envelope);
  r.ack_message_id = uuid(ack);
  r.ack_nonce = uuid(uint8_t(ack + 1));
  r.now_ms = wall_ms();
  r.ack_expires_at_ms = r.now_ms + 900000;
  r.sender_device_id = from.id;
  return r;
}

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  io.run();
  auto r = handle.try_join();
  HARNESS_CHECK(r.has_value() && r->has_value());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// Two started devices that trust each other.
struct Pair {
  explicit Pair(std::chrono::milliseconds reply_timeout = 5s) : a(reply_timeout), b(reply_timeout) {}
  asio::awaitable<void> start() {
    co_await a.start();
    co_await b.start();
    auto ba = co_await mls_service::pairing_bootstrap(a.h(), wall_ms());
    auto bb = co_await mls_service::pairing_bootstrap(b.h(), wall_ms());
    HARNESS_CHECK(ba && bb);
    binding_of_a = *ba;
    binding_of_b = *bb;
    co_await a.trust(b, binding_of_b);
    co_await b.trust(a, binding_of_a);
  }
  asio::awaitable<void> stop() {
    co_await a.stop();
    co_await b.stop();
  }
  // A setup request of `from` to `to` under the given conversation id.
  mls_service::SetupRequest setup_request(const Peer& to, uint8_t conversation) const {
    mls_service::SetupRequest r;
    r.peer_binding = &to == &b ? binding_of_b : binding_of_a;
    r.conversation_id = uuid(conversation);
    r.setup_message_id = uuid(uint8_t(conversation + 1));
    r.replay_nonce = uuid(uint8_t(conversation + 2));
    r.created_at_ms = wall_ms();
    r.expires_at_ms = r.created_at_ms + 600000;
    r.peer_device_id = to.id;
    return r;
  }
  static mls_service::JoinRequest join_request(const Peer& from, base::Bytes envelope, uint8_t ack) {
    mls_service::JoinRequest j;
    j.welcome_envelope = std::move(envelope);
    j.ack_message_id = uuid(ack);
    j.ack_nonce = uuid(uint8_t(ack + 1));
    j.now_ms = wall_ms();
    j.ack_expires_at_ms = j.now_ms + 600000;
    j.sender_device_id = from.id;
    return j;
  }
  Peer a, b;
  mls_bootstrap::Binding binding_of_a, binding_of_b;
};

// A direct conversation 0x10 set up by a, joined by b and completed by a.
inline asio::awaitable<base::Uuid> establish(Pair& p) {
  auto request = p.setup_request(p.b, 0x10);
  auto setup = co_await mls_service::setup(p.a.h(), request);
  auto join = Pair::join_request(p.a, setup->setup_envelope, 0x70);
  auto joined = co_await mls_service::join(p.b.h(), join);
  mls_service::CompletionRequest ack{joined->ack_envelope, wall_ms(), p.b.id};
  auto done = co_await mls_service::complete(p.a.h(), ack);
  HARNESS_CHECK(done);
  co_return uuid(0x10);
}

}  // namespace korvane::mls_testing
