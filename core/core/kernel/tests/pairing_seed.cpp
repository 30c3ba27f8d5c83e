/*
 * Fills stores on disk with the state that a pairing or a sign-in leaves behind, without running
 * either. Both entry points open the stores, hand each to a storage worker and give it a fresh
 * identity, then run one coroutine to its end on a local io_context. That coroutine prepares
 * identity and MLS state per device before it writes the pairing records or the network account.
 * Steps report failure as a short text and success as an empty string, so the first non-empty text
 * stops the work. The owners are halted once the coroutine has run.
 */
#include "pairing_seed.hpp"

#include <korvane/mls/persistence.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transport_quic/peers.hpp>

#include "../../../storage/tests/test_util.hpp"

#include <async/task.hpp>

#include <asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace korvane::kernel::testing {
namespace {

namespace rq = storage::request;

int64_t wall_ms() { return base::system_clock().now_ms(); }

// Filled in stages: `owner` and `identity` when the store is opened, `binding` only at the end of
// prepare(). trust() dereferences the other device's `binding`, so it needs both devices prepared.
struct Device {
  std::optional<storage::StorageOwner> owner;
  std::shared_ptr<identity::IdentityKeyPair> identity;
  std::optional<mls_bootstrap::Binding> binding;
};

// Stores the identity record, creates the MLS state and takes the pairing binding from a worker.
asio::awaitable<std::string> prepare(Device& d) {
  auto record = identity::encode_identity_record(*d.identity);
  auto inserted = co_await storage_owner::request<void>(*d.owner, [&](auto reply) {
    return rq::InsertSecretRecord{"identity/device-v1", std::move(record), std::move(reply)};
  });
  if (!inserted) co_return "identity record";
  auto state = co_await mls_persistence::load_or_create(*d.owner, *d.identity, uint64_t(wall_ms()));
  if (!state) co_return "MLS state";
  auto ctx = mls_service::make_context(*d.owner, d.identity);
  auto ex = co_await asio::this_coro::executor;
  auto worker = mls_service::start(ex, std::move(*state), ctx);
  auto binding = co_await mls_service::pairing_bootstrap(worker.handle, wall_ms());
  // Stopped before the binding is checked, so the worker also ends when the bootstrap failed.
  co_await mls_worker::stop(worker);
  if (!binding) co_return "pairing binding";
  d.binding = *binding;
  co_return "";
}

// `self` trusts `other`; role 0: `self` begins the conversation, 1: the other does.
asio::awaitable<std::string> trust(Device& self, const Device& other, uint8_t role) {
  storage::PairingOutcome o;
  o.mls_bootstrap_binding = *other.binding;
  // Two directions times two capabilities give four grants, the same set on both sides.
  for (uint8_t direction : {storage::kInbound, storage::kOutbound})
    for (auto c : {storage::Capability::message, storage::Capability::clipboard}) o.grants.push_back({direction, c});
  // Ordered by direction, then by capability code, so the stored order does not depend on how the
  // loops above are nested.
  std::sort(o.grants.begin(), o.grants.end(), [](const auto& x, const auto& y) {
    return std::pair(x.direction, protocol::capability_code(x.capability)) <
           std::pair(y.direction, protocol::capability_code(y.capability));
  });
  auto id = other.identity->device_id();
  // The contact id is cut from the other device's id, starting at its third byte. The top bit of
  // the first byte is then forced on: 0x1f becomes 0x9f, while 0x9f stays as it is.
  std::copy_n(id.begin() + 2, o.contact_id.size(), o.contact_id.begin());
  o.contact_id[0] |= 0x80;
  o.identity_public_key = other.identity->public_key();
  o.paired_at_ms = wall_ms();
  // No handshake runs here, so a fixed filler stands in for its hash, equal on both sides.
  o.transcript_hash.fill(7);
  o.device_id = id;
  o.pairing_role = role;
  auto r = co_await storage_owner::request<bool>(
      *self.owner, [&](auto reply) { return rq::Trust{rq::CommitPairing{std::move(o), std::move(reply)}}; });
  co_return r ? "" : "pairing record";
}

asio::awaitable<std::string> seed(Device& a, Device& b) {
  // Both devices are prepared before either trusts the other, since each record holds the other's
  // binding.
  for (auto* d : {&a, &b}) {
    auto failed = co_await prepare(*d);
    if (!failed.empty()) co_return failed;
  }
  auto failed = co_await trust(a, b, 0);
  if (failed.empty()) failed = co_await trust(b, a, 1);
  co_return failed;
}

// Signed in, with every device a member verified for a day.
asio::awaitable<std::string> sign_in(std::vector<Device>& devices) {
  const uint64_t now = uint64_t(wall_ms());
  // The list is completed before any store is written, so each store receives the same members,
  // its own device included.
  storage::StoredNetworkMembers members;
  members.account_id = "account-1";
  members.server_time_ms = now;
  for (auto& d : devices) {
    auto peer = transport_quic::peer_id_from_identity_key(d.identity->public_key());
    if (!peer) co_return "peer id";
    // 24 * 60 * 60 * 1000 = 86,400,000 ms, counted from the same `now` that serves as the server
    // time.
    members.members.push_back({peer->to_string(), "linux", now + 86'400'000});
  }
  for (auto& d : devices) {
    auto failed = co_await prepare(d);
    if (!failed.empty()) co_return failed;
    const storage::StoredNetworkAccount account{now, "user@example.org"};
    auto saving_account = storage_owner::save_network_account(*d.owner, account);
    if (!co_await std::move(saving_account)) co_return "network account";
    auto saving_members = storage_owner::save_network_members(*d.owner, members);
    if (!co_await std::move(saving_members)) co_return "network members";
  }
  co_return "";
}

// Each store opened on its own storage thread, with a fresh device identity.
std::string open_devices(const std::vector<std::string>& dirs, std::vector<Device>& devices) {
  devices.resize(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto store = storage::open_store(dirs[i], storage::testing::test_secret());
    if (!store) return "open store";
    auto owner = storage::spawn_worker(std::move(*store), storage::testing::test_secret());
    if (!owner) return "storage thread";
    // Kept in `devices` before the identity is made, so the caller can still halt this owner if
    // that step fails.
    devices[i].owner.emplace(std::move(*owner));
    auto fresh = identity::generate_secret();
    if (!fresh) return "identity";
    devices[i].identity = std::make_shared<identity::IdentityKeyPair>(std::move(*fresh));
  }
  return "";
}

}  // namespace

std::string seed_account(const std::vector<std::string>& dirs, std::vector<protocol::DeviceId>& ids) {
  std::vector<Device> devices;
  std::string failed = open_devices(dirs, devices);
  if (failed.empty()) {
    asio::io_context io;
    auto task = async::spawn(io, sign_in(devices));
    io.run();
    auto done = task.try_join();
    // Both levels must hold a value before the coroutine's own text is taken; otherwise a fixed
    // text reports the failure.
    failed = done && done->has_value() ? **done : "seeding did not finish";
  }
  ids.clear();
  // Runs after a failure too. Entries that were never reached have no identity or owner and are
  // skipped, so `ids` follows the order of `dirs` but can be shorter.
  for (auto& d : devices) {
    if (d.identity) ids.push_back(d.identity->device_id());
    if (d.owner) (void)d.owner->halt_blocking();
  }
  return failed;
}

std::string seed_pair(const std::string& first_dir, const std::string& second_dir,
                      protocol::DeviceId (&ids)[2]) {
  return seed_pair(first_dir, second_dir, ids, storage::testing::test_secret());
}

std::string seed_pair(const std::string& first_dir, const std::string& second_dir, protocol::DeviceId (&ids)[2],
                      const base::SecretBytes& first_secret) {
  Device devices[2];
  const std::string* dirs[2] = {&first_dir, &second_dir};
  for (int i = 0; i < 2; ++i) {
    // Only the first store takes the caller's secret; the second keeps the storage tests' one. The
    // same secret opens the store and goes to its worker as a clone.
    const base::SecretBytes secret = i == 0 ? first_secret.clone() : storage::testing::test_secret();
    auto store = storage::open_store(*dirs[i], secret);
    if (!store) return "open store";
    auto owner = storage::spawn_worker(std::move(*store), secret.clone());
    if (!owner) return "storage thread";
    devices[i].owner.emplace(std::move(*owner));
    auto fresh = identity::generate_secret();
    if (!fresh) return "identity";
    devices[i].identity = std::make_shared<identity::IdentityKeyPair>(std::move(*fresh));
    // Set before seeding, so ids may be filled in even when a failure is returned.
    ids[i] = devices[i].identity->device_id();
  }
  asio::io_context io;
  auto task = async::spawn(io, seed(devices[0], devices[1]));
  io.run();
  auto done = task.try_join();
  std::string failed = done && done->has_value() ? **done : "seeding did not finish";
  // Both owners exist here, because the loop above returns early otherwise.
  for (auto& d : devices) (void)d.owner->halt_blocking();
  return failed;
}

}  // namespace korvane::kernel::testing
