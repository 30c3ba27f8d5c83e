// The key-package refresh and capability-state sweeps against scripted ports: when a refresh is
// due, what the fingerprint holds, and that a failure skips only its own peer.
#include <korvane/kernel/sweeps.hpp>

#include <async/task.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>

namespace korvane::kernel {
namespace {

// All bytes are n, so the first byte alone identifies a peer in the tables below.
DeviceId device(uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}
// The tests give peer n conversation n + 10, so a number in the call log tells which of the two
// ids was passed.
Id16 conversation(uint8_t n) {
  Id16 c{};
  c.fill(n);
  return c;
}

// A store and worker as tables; every call is written down in order.
struct ScriptedSweepPorts final : SweepPorts {
  std::vector<DeviceId> devices;
  bool list_fails = false;
  std::map<uint8_t, SweepConversation> conversations;  // by the peer's first byte
  std::map<uint8_t, KeyPackageRecord> records;
  // record_fails and understands_fails hold a peer's first byte, but worker_fails holds a
  // conversation's: to fail peer 6's worker request, put in 16.
  std::set<uint8_t> record_fails, worker_fails, understands_fails;
  std::map<uint8_t, std::set<protocol::Capability>> understood;
  std::map<std::string, base::Bytes> stored;
  // Takes entries for listing, refreshing, recording a refresh, sending a state and putting a
  // record. The lookups (conversation, refresh record, understood capabilities, stored record) add
  // nothing, so expected strings leave them out.
  std::vector<std::string> calls;

  asio::awaitable<StoreResult<std::vector<DeviceId>>> active_devices(uint32_t limit) override {
    // Logged before the failure check, so a failed listing still shows up in calls.
    calls.push_back("list " + std::to_string(limit));
    if (list_fails) co_return base::unexpected(StoreFailure{1});
    co_return devices;
  }
  asio::awaitable<StoreResult<std::optional<SweepConversation>>> conversation_with(DeviceId peer) override {
    auto it = conversations.find(peer[0]);
    // A peer without a conversation is a successful answer holding nothing, not a StoreFailure.
    if (it == conversations.end()) co_return std::optional<SweepConversation>{};
    co_return std::optional{it->second};
  }
  asio::awaitable<StoreResult<KeyPackageRecord>> refresh_record(DeviceId peer) override {
    if (record_fails.count(peer[0])) co_return base::unexpected(StoreFailure{1});
    // A peer with no entry gets a default record without times, which counts as never sent and so
    // as due.
    co_return records[peer[0]];
  }
  asio::awaitable<WorkerResult<uint64_t>> key_package_refresh(Id16 c, uint64_t now_ms) override {
    calls.push_back("refresh " + std::to_string(c[0]));
    if (worker_fails.count(c[0])) co_return base::unexpected(WorkerKind{1});
    // The validity end handed to the sweep; record_refresh_sent then logs the difference to the
    // sending time, which gives "+1000" when the sweep passes both times on unchanged.
    co_return now_ms + 1000;
  }
  asio::awaitable<StoreResult<void>> record_refresh_sent(DeviceId peer, uint64_t sent, uint64_t until) override {
    calls.push_back("sent " + std::to_string(peer[0]) + " +" + std::to_string(until - sent));
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<bool>> peer_understands(DeviceId peer, protocol::Capability c) override {
    if (understands_fails.count(peer[0])) co_return base::unexpected(StoreFailure{1});
    co_return understood[peer[0]].count(c) != 0;
  }
  asio::awaitable<StoreResult<std::optional<base::Bytes>>> get_record(std::string key) override {
    auto it = stored.find(key);
    if (it == stored.end()) co_return std::optional<base::Bytes>{};
    co_return std::optional{it->second};
  }
  asio::awaitable<StoreResult<void>> put_record(std::string key, base::Bytes value) override {
    // Only the key's last two characters are logged, the final byte of the conversation id in hex:
    // "0b" for conversation 11. This has to come before the key is moved away.
    calls.push_back("put " + key.substr(key.size() - 2));
    stored[std::move(key)] = std::move(value);
    co_return StoreResult<void>{};
  }
  asio::awaitable<WorkerResult<void>> send_capability_state(Id16 c, uint64_t) override {
    calls.push_back("state " + std::to_string(c[0]));
    if (worker_fails.count(c[0])) co_return base::unexpected(WorkerKind{4});
    co_return WorkerResult<void>{};
  }
};

void run(asio::awaitable<void> aw) {
  asio::io_context io;
  auto task = async::spawn(io, std::move(aw));
  io.run();
}

// Each entry ends in a semicolon, so an empty log gives an empty string.
std::string joined(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) out += c + ";";
  return out;
}

TEST(KernelSweeps, KeyPackageRefreshIsDueWhenOldMissingAskedForOrAboutToLapse) {
  constexpr uint64_t now = 2'000'000'000'000;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // Both limits are inclusive: a package sent exactly key_package_refresh_age_ms ago is due and
  // one sent a millisecond later is not; one with exactly key_package_refresh_margin_ms left is
  // due and one with a millisecond more is not. A sending time in the future must not turn into a
  // huge unsigned age. In the last case 5 ms remain, yet now plus the margin would wrap past the
  // uint64_t maximum, so a plain sum would miss that it is due.
  struct Case {
    const char* name;
    KeyPackageRecord record;
    uint64_t now;
    bool needed;
  } cases[] = {
      {"never sent", {false, std::nullopt, std::nullopt}, now, true},
      {"asked for", {true, now, now + 10 * key_package_refresh_margin_ms}, now, true},
      {"sent just now, valid long", {false, now, now + 10 * key_package_refresh_margin_ms}, now, false},
      {"one ms short of three days", {false, now - key_package_refresh_age_ms + 1, std::nullopt}, now, false},
      {"three days old", {false, now - key_package_refresh_age_ms, std::nullopt}, now, true},
      {"sent in the future", {false, now + 5000, std::nullopt}, now, false},
      {"valid for two days and a ms", {false, now, now + key_package_refresh_margin_ms + 1}, now, false},
      {"valid for exactly two days", {false, now, now + key_package_refresh_margin_ms}, now, true},
      {"near the end of time", {false, max - 10, max}, max - 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(key_package_refresh_needed(c.record, c.now), c.needed) << c.name;
}

TEST(KernelSweeps, RefreshWalksEstablishedConversationsAndSkipsFailures) {
  constexpr uint64_t now = 2'000'000'000'000;
  ScriptedSweepPorts ports;
  // Each peer takes another way through the sweep: 1 is refreshed, 2 is not established, 3 has no
  // conversation, 4 is fresh, 5 fails on its record and 6 fails at the worker.
  ports.devices = {device(1), device(2), device(3), device(4), device(5), device(6)};
  ports.conversations = {{1, {conversation(11), true, {}}},
                         {2, {conversation(12), false, {}}},  // still being set up
                         {4, {conversation(14), true, {}}},
                         {5, {conversation(15), true, {}}},
                         {6, {conversation(16), true, {}}}};
  ports.records[4] = {false, now, now + 10 * key_package_refresh_margin_ms};  // fresh: not due
  ports.record_fails = {5};
  ports.worker_fails = {16};
  // Peer 3 has no conversation; peer 6's worker request fails, so nothing is recorded for it.
  run(refresh_key_packages(&ports, true, now));
  // Peer 6 comes after the failure of peer 5 and is still asked for, so one failure does not end
  // the walk. Its "refresh 16" has no "sent" after it.
  EXPECT_EQ(joined(ports.calls), "list 4096;refresh 11;sent 1 +1000;refresh 16;");

  ScriptedSweepPorts idle;
  // With false as the second argument the sweep does not even list the devices; the null ports in
  // the next call must be left untouched.
  run(refresh_key_packages(&idle, false, now));
  run(refresh_key_packages(nullptr, true, now));
  EXPECT_EQ(joined(idle.calls), "");
  idle.list_fails = true;
  run(refresh_key_packages(&idle, true, now));
  EXPECT_EQ(joined(idle.calls), "list 4096;");
}

TEST(KernelSweeps, CapabilityStateIsSentWhenTheFingerprintChanged) {
  using C = protocol::Capability;
  constexpr uint64_t now = 2'000'000'000'000;
  ScriptedSweepPorts ports;
  ports.devices = {device(1), device(2), device(3), device(4)};
  // A set-up id with a byte of its own, so that it can be recognised at the front of the stored
  // fingerprint.
  Id16 setup = conversation(0x5e);
  ports.conversations = {{1, {conversation(11), true, setup}},
                         {2, {conversation(12), true, {}}},
                         {3, {conversation(13), true, {}}},
                         {4, {conversation(14), false, {}}}};
  // message is understood too but has no place in the nine flags checked below, so it leaves no
  // trace in the fingerprint.
  ports.understood[1] = {C::unlock, C::microphone, C::message};
  ports.understands_fails = {3};
  run(send_capability_states(&ports, true, now));
  // The state goes out before its record is put. Peer 3's failed lookup and peer 4's unfinished
  // conversation produce neither.
  EXPECT_EQ(joined(ports.calls), "list 4096;state 11;put 0b;state 12;put 0c;");
  // The set-up's message id, then audio_output .. microphone: unlock (sixth) and microphone (ninth).
  base::Bytes expected(setup.begin(), setup.end());
  for (uint8_t b : {0, 0, 0, 0, 0, 1, 0, 0, 1}) expected.push_back(b);
  EXPECT_EQ(ports.stored[capability_state_key(conversation(11))], expected);
  // 16 bytes for the set-up id and 9 flags make 25, all zero for a peer with no set-up id and
  // nothing understood. The state is still sent, since no record was stored before.
  base::Bytes none(25, 0);
  EXPECT_EQ(ports.stored[capability_state_key(conversation(12))], none);
  // 11 is 0x0b, and the key writes the conversation id as a UUID with hyphens.
  EXPECT_EQ(capability_state_key(conversation(11)).rfind("capability/state-sent/0b0b0b0b-0b0b-", 0), 0u);

  // Unchanged: nothing is sent. Peer 2 now understands the camera: only its state goes again.
  ports.calls.clear();
  // Only the log was cleared; the stored fingerprints remain, and against them peer 1 is unchanged
  // while peer 2 differs by one flag.
  ports.understood[2] = {C::camera};
  ports.worker_fails = {};
  run(send_capability_states(&ports, true, now));
  EXPECT_EQ(joined(ports.calls), "list 4096;state 12;put 0c;");

  // A state the worker fails to send leaves the record as it was, so the next sweep sends again.
  ports.calls.clear();
  ports.understood[1].insert(C::hotspot);
  ports.worker_fails = {11};
  run(send_capability_states(&ports, true, now));
  run(send_capability_states(&ports, true, now));
  // No "put" follows either "state 11", so the second sweep finds the old fingerprint and tries
  // again.
  EXPECT_EQ(joined(ports.calls), "list 4096;state 11;list 4096;state 11;");
  EXPECT_EQ(ports.stored[capability_state_key(conversation(11))], expected);
}

}  // namespace
}  // namespace korvane::kernel
