/*
 * Times sealing with opening, and transport round trips, each apart from the other, and prepares
 * or inspects the stores the benchmark runs on. Each timing function builds its own event loop and
 * pair of peers, finishes their setup before it reads the clock, takes the elapsed time before it
 * shuts them down, and aborts the process if a measured step fails. The store helpers work on a
 * directory path instead: seeding goes through the storage library, the others through the
 * sqlcipher command line. Seeding and sealing report failure as text, with an empty string for
 * success.
 */
#include "kernel_e2e_parts.hpp"

#include "mls_worker_harness.hpp"

#include "../core/storage/tests/test_util.hpp"
#include "../core/transport-quic/tests/test_loop.hpp"

#include <korvane/mls/direct.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <base/bytes.hpp>

#include <chrono>

namespace bench_kernel {
namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Node {
  identity::IdentityKeyPair key = *identity::generate_secret();
  // Declared after key, so it is destroyed first and the key that its config pointed to outlives
  // it.
  std::optional<transport_quic::TransportRuntime> rt;
  transport_quic::TrustedDevice trusted() const { return {key.public_key(), key.device_id()}; }
  transport_quic::TransportConfig config(std::vector<transport_quic::TrustedDevice> trust) const {
    transport_quic::TransportConfig c;
    c.trusted_keys = std::move(trust);
    // Port 0 lets the system pick a free port, so the address to dial is the runtime's
    // listen_address, not this one.
    c.listen_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    // A pointer to this node's own member: the node must not move or go away while a transport may
    // still read it.
    c.identity = &key;
    return c;
  }
};

// Ends when next_inbound yields nothing; a failed acknowledgement is ignored and the loop goes on.
// The coroutine holds a bare pointer, so the runtime must stay in place until it has ended.
asio::awaitable<void> accept_all(transport_quic::TransportRuntime* rt) {
  for (;;) {
    auto got = co_await rt->next_inbound();
    if (!got) co_return;
    (void)co_await got->ack.acknowledge();
  }
}

uint64_t wall_ms() { return static_cast<uint64_t>(base::system_clock().now_ms()); }

}  // namespace

double seal_open_seconds(int count) {
  asio::io_context io;
  mls_testing::Pair pair;
  base::Uuid conversation{};
  bench::drive(io, [&]() -> asio::awaitable<void> {
    co_await pair.start();
    conversation = co_await mls_testing::establish(pair);
  }());
  // The conversation already exists here, so its setup is not timed. Each pass seals on A and
  // opens on B before the next begins, so the result is the sum of both, with no overlap between
  // the workers.
  double seconds = bench::drive(io, [&]() -> asio::awaitable<double> {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      mls_service::SendDirectMessage m;
      m.body = "message " + std::to_string(i);
      m.conversation_id = conversation;
      m.message_id = *base::uuid_v4();
      m.nonce = *base::uuid_v4();
      m.created_at_ms = mls_testing::wall_ms();
      m.expires_at_ms = m.created_at_ms + 3'600'000;
      auto sent = co_await mls_service::send_direct_message(pair.a.h(), m);
      if (!sent) std::abort();
      mls_service::RefusedRequest in{sent->envelope, mls_testing::wall_ms(), pair.a.id};
      auto opened = co_await mls_service::refused(pair.b.h(), in);
      if (!opened) std::abort();
    }
    co_return seconds_since(t0);
  }());
  bench::drive(io, pair.stop());
  return seconds;
}

double transport_round_trip_seconds(int count) {
  transport_quic::test::Loop loop;
  Node a, b;
  auto ra = loop.run(transport_quic::start(loop.io, a.config({b.trusted()})));
  auto rb = loop.run(transport_quic::start(loop.io, b.config({a.trusted()})));
  if (!ra || !rb) std::abort();
  a.rt.emplace(std::move(*ra));
  b.rt.emplace(std::move(*rb));
  // Started before the first send, because this coroutine is what takes and acknowledges envelopes
  // on B.
  asio::co_spawn(loop.io, accept_all(&*b.rt), asio::detached);
  auto envelope = [&](uint32_t n) {
    wire::EnvelopeV1 e;
    // The low 24 bits of n, lowest byte first, keep the ids distinct: n = 258 gives 2, 1, 0, 0x42.
    // Number 0 is the untimed first trip and 1 to count are the timed ones, so no id repeats
    // within a run.
    e.id = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0x42};
    e.sender = a.key.device_id();
    e.recipient = protocol::Recipient::to_conversation({7});
    e.route_class = wire::RouteClass::async_small;
    e.content_type = wire::ContentType::mls_application;
    e.ciphertext = base::Bytes(256, 0x07);  // about the size of a short sealed message
    e.created_at_ms = wall_ms();
    e.expires_at_ms = e.created_at_ms + 3'600'000;
    return *wire::encode_envelope_from_slice(e);
  };
  // The first round trip dials B at its address; the connection then stays up.
  auto first = loop.run(a.rt->handle.send_envelope(envelope(0), b.rt->listen_address, wall_ms(), b.key.device_id()));
  if (!first) std::abort();
  auto t0 = Clock::now();
  // Building and encoding the envelope falls within the measured time. No address is passed, so
  // these sends rely on the connection made by the first.
  for (int i = 1; i <= count; ++i) {
    auto r = loop.run(a.rt->handle.send_envelope(envelope(uint32_t(i)), std::nullopt, wall_ms(), b.key.device_id()));
    if (!r) std::abort();
  }
  double seconds = seconds_since(t0);
  loop.run(a.rt->wait_stopped());
  loop.run(b.rt->wait_stopped());
  return seconds;
}

// Collects all rows into one transaction that runs at the end, so thousands of devices cost one
// commit, and a key that cannot be generated returns before anything is written.
std::string seed_trusted_devices(const std::string& dir, int count) {
  auto store = storage::open_store(dir, storage::testing::test_secret());
  if (!store) return "open store";
  std::string sql = "BEGIN;";
  for (int i = 0; i < count; ++i) {
    auto key = identity::generate_secret();
    if (!key) return "identity";
    auto pub = key->public_key();
    std::string k = base::hex_encode(pub);
    // The first 16 bytes of the device's public key serve as its contact id, which gives each
    // device a contact of its own. The whole key also fills transcript_hash.
    std::string contact = base::hex_encode(base::ByteView(pub.data(), 16));
    sql += "INSERT OR IGNORE INTO contacts (contact_id, created_at_ms) VALUES (x'" + contact + "', 1);"
           "INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
           "paired_at_ms, transcript_hash, pairing_role) VALUES ('" +
           protocol::device_id_text(key->device_id()) + "', x'" + contact + "', x'" + k + "', x'01', 1, x'" + k +
           "', 2);";
  }
  sql += "COMMIT;";
  if (!store->connection().exec(sql)) return "trusted devices";
  return "";
}

}  // namespace bench_kernel

#include "../core/core/kernel/tests/direct_seal.hpp"
#include "../core/storage/tests/sqlcipher_cli.hpp"

namespace bench_kernel {

namespace {
// The timeout makes sqlite wait up to five seconds for a lock, since conversation_established is
// polled while the cores still have the store open.
std::string cli(const std::string& dir, const std::string& sql) {
  return korvane::storage::testing::sqlcipher_cli(dir + "/" + std::string(korvane::storage::kDatabaseFileName),
                                                  korvane::storage::testing::test_secret(), ".timeout 5000\n" + sql);
}
}  // namespace

bool conversation_established(const std::string& dir) {
  // The tool's output is compared whole, newline included, so no row, two rows or an error text
  // all count as not established.
  return cli(dir, "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
}

std::string sealed_messages(const std::string& dir, int count, std::vector<std::string>& hex) {
  auto id = cli(dir, "SELECT hex(conversation_id) FROM direct_conversations;");
  // 32 hex digits of a 16-byte id plus the newline make 33. No conversation gives a shorter output
  // and two give 66, so both are refused.
  if (id.size() != 33) return "no conversation";
  auto bytes = base::hex_decode(id.substr(0, 32));
  if (!bytes) return "conversation id";
  std::array<uint8_t, 16> conversation{};
  std::copy_n(bytes->begin(), 16, conversation.begin());
  std::vector<korvane::kernel::testing::SealedMessage> sealed;
  auto failed = korvane::kernel::testing::seal_direct_messages(dir, conversation, size_t(count), sealed);
  if (!failed.empty()) return failed;
  std::string ids;
  for (const auto& m : sealed) {
    ids += std::string(ids.empty() ? "" : ",") + "X'" + base::hex_encode(m.id) + "'";
    // Appended without clearing, and before the outbox check below, so the caller should use hex
    // only when the result is empty.
    hex.push_back(base::hex_encode(m.envelope));
  }
  // changes() prints how many rows the DELETE removed: for 100 messages the output must be "100"
  // and a newline, which proves that each had its outbox row.
  if (cli(dir, "DELETE FROM outbox WHERE message_id IN (" + ids + "); SELECT changes();") != std::to_string(count) + "\n")
    return "outbox rows";
  return "";
}

}  // namespace bench_kernel
