// What the outbox's tests and benchmark share: envelopes and entries to queue, a scripted
// stand-in for the transport driver, a scratch folder and the rows of peers and their direct
// conversations written straight into a store.
#pragma once

#include <korvane/kernel/outbox.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/store.hpp>

#include <asio.hpp>
#include <asio/steady_timer.hpp>
#include <base/bytes.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace korvane::kernel::testing {

using namespace std::chrono_literals;
using transport_quic::TransportError;
using Outcome = DeliveryOutcome;
using Kind = DeliveryOutcome::Kind;

// A fixed instant in milliseconds, so that results do not depend on the real clock.
inline constexpr int64_t kStart = 1'700'000'000'000;
inline constexpr int64_t kWeek = 7 * 24 * 3600 * 1000LL;

// Fills all sixteen bytes with b, then overwrites the last with n. id_of(9) therefore ends in 0,
// not 9, and ids with the same b differ only in that last byte.
inline Uuid id_of(uint8_t b, uint8_t n = 0) {
  Uuid u{};
  u.fill(b);
  u[15] = n;
  return u;
}

// The key bytes are the ones seed_peer() stores as the identity key for the same n, so the device
// id and the seeded row agree.
inline protocol::DeviceId device_of(uint8_t n) {
  std::array<uint8_t, 32> key{};
  key.fill(n);
  return protocol::device_id_from_key(key);
}

// An encoded envelope from device 1 to the recipient.
inline base::Bytes envelope_to(const wire::Recipient& recipient, const Uuid& message_id, int64_t now_ms) {
  wire::EnvelopeV1 e;
  e.id = message_id;
  e.sender = device_of(1);
  e.recipient = recipient;
  e.ciphertext = {1, 2, 3, 4};
  e.replay.sequence = 1;
  // The nonce follows the message id, so envelopes with different ids also have different nonces,
  // though they all share sequence 1.
  e.replay.nonce = message_id;
  e.created_at_ms = static_cast<uint64_t>(now_ms);
  e.expires_at_ms = static_cast<uint64_t>(now_ms + kWeek);
  auto bytes = wire::encode_envelope_from_slice(e);
  return bytes ? *bytes : base::Bytes{};  // an empty entry is refused by the store
}

// An expires_ms of 0 stands for one week after now_ms, so a real expiry of 0 can't be asked for.
// The entry is due at once, as its next attempt is now_ms.
inline StoredOutboxEntry entry_of(const Uuid& message_id, base::Bytes envelope, int64_t now_ms,
                                  int64_t expires_ms = 0) {
  StoredOutboxEntry e;
  e.message_id = message_id;
  e.envelope = std::move(envelope);
  e.created_at_ms = now_ms;
  e.expires_at_ms = expires_ms ? expires_ms : now_ms + kWeek;
  e.next_attempt_ms = now_ms;
  return e;
}

// The transport driver's stand-in: answers every envelope send as the script says.
struct SendCall {
  protocol::DeviceId recipient{};
  std::optional<p2p::Multiaddr> hint;
  // Stays all zero when the envelope could not be decoded.
  Uuid message_id{};
};
struct Ack {};                 // the envelope's own id
struct AckWith { Uuid id; };  // another id
struct Hold {};                // no answer until released
struct AckAfter {              // the envelope's own id, after a delay (a peer on the network)
  std::chrono::milliseconds delay;
};
using Answer = std::variant<Ack, AckWith, TransportError, Hold, AckAfter>;

// Tests give handle() to the code under test and run drive() on an executor. Each envelope sent
// through the handle is recorded, shown to the script and answered accordingly; without a script
// each one is acknowledged with its own id.
class FakeTransport {
 public:
  explicit FakeTransport(transport_quic::Duration reply_timeout = 5s) {
    auto [tx, rx] = async::mpsc::channel<transport_quic::TransportCommand>(64);
    commands_tx_.emplace(std::move(tx));
    commands_rx_.emplace(std::move(rx));
    auto [p, pr] = async::watch::channel<uint64_t>(0);
    auto [r, rr] = async::watch::channel<uint64_t>(0);
    auto [c, cr] = async::watch::channel<uint64_t>(0);
    peers_.emplace(std::move(p));
    relay_.emplace(std::move(r));
    conns_.emplace(std::move(c));
    // The receiving ends of the three watches go into the handle while their senders stay here.
    // The command sender is copied, not moved, because close() still needs it.
    handle_.emplace(transport_quic::TransportHandle{std::move(pr), std::move(rr), std::move(cr), *commands_tx_,
                                                    reply_timeout, nullptr});
  }

  transport_quic::TransportHandle handle() const { return *handle_; }
  // The function runs inside drive() with mu_ held, so it must not call script(), calls(), held()
  // or release(): the mutex is not recursive. The index counts envelope sends from 0.
  void script(std::function<Answer(const SendCall&, size_t index)> f) {
    std::lock_guard lock(mu_);
    script_ = std::move(f);
  }
  std::vector<SendCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Answers the held send of that message id; false when there is none.
  bool release(const Uuid& message_id, transport_quic::TransportResult<transport_quic::MessageId> answer) {
    std::lock_guard lock(mu_);
    // Only the first match is answered, so if one message id is held twice, the older send goes
    // first and a second call is needed for the other.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == message_id) {
        (void)it->second.send(std::move(answer));
        held_.erase(it);
        return true;
      }
    }
    return false;
  }
  // The new value is the watch's version plus one. Must not be called after drop_peers_signal(),
  // which leaves peers_ empty.
  void bump_peers() {
    uint64_t version = peers_->borrow().version();
    peers_->send(version + 1);
  }
  // Destroys the watch's sender while its receiver lives on in the handle, so code waiting for
  // peer changes can be tested without one.
  void drop_peers_signal() { peers_.reset(); }

  asio::awaitable<void> drive() {
    for (;;) {
      auto command = co_await commands_rx_->recv();
      if (!command) co_return;
      auto* send = std::get_if<transport_quic::command::SendEnvelope>(&*command);
      // Other commands are dropped without an answer.
      if (!send) continue;
      auto& out = *send->out;
      SendCall call{out.recipient, out.address_hint, {}};
      // Decoded with the transport's ciphertext limit, so the kernel's tighter bound does not hide
      // a message id here.
      if (auto e = wire::decode_envelope(out.envelope, out.now_ms, wire::kMaxCiphertextTransport)) call.message_id = e->id;
      // Held to the end of this round, so that recording the call, asking the script and keeping a
      // held reply look like one step to the other methods. It is released before the next wait
      // for a command.
      std::lock_guard lock(mu_);
      // Read before the push, so the first send has index 0.
      size_t index = calls_.size();
      calls_.push_back(call);
      Answer a = script_ ? script_(call, index) : Answer{Ack{}};
      if (std::holds_alternative<Ack>(a)) (void)out.reply.send(call.message_id);
      else if (auto* w = std::get_if<AckWith>(&a)) (void)out.reply.send(w->id);
      else if (auto* k = std::get_if<TransportError>(&a)) (void)out.reply.send(base::unexpected(*k));
      else if (auto* later = std::get_if<AckAfter>(&a))
        asio::co_spawn(co_await asio::this_coro::executor, answer_after(later->delay, call.message_id, std::move(out.reply)),
                       asio::detached);
      else held_.emplace_back(call.message_id, std::move(out.reply));
    }
  }

  // Runs as a coroutine of its own, so drive() goes on answering other sends during the delay. The
  // arguments are taken by value because this outlives the round that started it.
  static asio::awaitable<void> answer_after(std::chrono::milliseconds delay, Uuid id,
                                            transport_quic::Reply<transport_quic::TransportResult<transport_quic::MessageId>> reply) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    (void)reply.send(id);
  }

  // Ends drive(): the command queue closes for every handle.
  void close() { commands_tx_->close(); }

 private:
  // Guards script_, calls_ and held_, which tests may touch from another thread while drive()
  // runs.
  std::mutex mu_;
  std::function<Answer(const SendCall&, size_t)> script_;
  std::vector<SendCall> calls_;
  // Unanswered replies in order of arrival, owned here until release() sends and erases them.
  std::vector<std::pair<Uuid, transport_quic::Reply<transport_quic::TransportResult<transport_quic::MessageId>>>> held_;
  std::optional<async::mpsc::Sender<transport_quic::TransportCommand>> commands_tx_;
  std::optional<async::mpsc::Receiver<transport_quic::TransportCommand>> commands_rx_;
  // Nothing is sent on relay_ and conns_; they are kept so that those watches still have a sender.
  std::optional<async::watch::Sender<uint64_t>> peers_, relay_, conns_;
  std::optional<transport_quic::TransportHandle> handle_;
};

// Gives the bytes 0x40 to 0x5f on each call, so a store can be opened again with the same secret.
inline base::SecretBytes store_secret() {
  base::SecretBytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-outbox-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the path can only be copied after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form does not throw, which matters in a destructor; a folder that can't be
    // removed is left behind.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A peer device n (key bytes all n) with a direct conversation of id conversation.
struct SeedPeer {
  uint8_t n = 2;
  Uuid conversation{};
  int setup_state = 2;
  std::optional<std::pair<std::string, uint16_t>> tailnet;
};

// Writes the peer's trusted-device row (with its private-network address, if any) and its direct
// conversation; false when a write fails.
inline bool seed_peer(storage::Connection& conn, const SeedPeer& p) {
  auto hex = base::hex_encode(base::Bytes(32, p.n));
  auto contact = base::hex_encode(base::Bytes(16, p.n));
  auto device = protocol::device_id_text(device_of(p.n));
  // Both values are pasted into the SQL as text, so a missing address has to become the bare word
  // NULL, while a present one brings its own quotes.
  std::string tail_addr = p.tailnet ? "'" + p.tailnet->first + "'" : "NULL";
  std::string tail_port = p.tailnet ? std::to_string(p.tailnet->second) : "NULL";
  // The contact id depends only on n, so the row may already exist and is then left alone. After a
  // failure the later inserts are skipped, but rows already written are not undone here.
  bool ok = conn.exec("INSERT OR IGNORE INTO contacts (contact_id, created_at_ms) VALUES (x'" + contact + "', 1)").has_value();
  ok = ok && conn.exec("INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, "
                        "mls_bootstrap_binding, paired_at_ms, transcript_hash, tailnet_address, tailnet_port) "
                        "VALUES ('" + device + "', x'" + contact + "', x'" + hex + "', x'01', 1000, x'" + hex +
                        "', " + tail_addr + ", " + tail_port + ")").has_value();
  Uuid group = p.conversation;
  // Flipping the last byte gives a group id that differs from the conversation id yet can be
  // worked out from it: a final 00 becomes ff.
  group[15] ^= 0xff;
  ok = ok && conn.exec("INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, "
                        "setup_state, setup_message_id, mls_epoch, next_sender_sequence, created_at_ms, "
                        "updated_at_ms) VALUES (x'" + base::hex_encode(p.conversation) + "', x'" +
                        base::hex_encode(group) + "', '" + device + "', 1, " + std::to_string(p.setup_state) +
                        ", x'" + std::string(32, 'e') + "', 0, 0, 1, 1)").has_value();
  return ok;
}

}  // namespace korvane::kernel::testing
