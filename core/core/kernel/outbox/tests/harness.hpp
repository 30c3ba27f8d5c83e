// A running outbox on a real encrypted store, a scripted stand-in for the transport driver and a
// clock that moves only when the test says so. The runtime runs on a thread of its own; the test
// thread drives the clock and looks at the store through the storage owner.
#pragma once

#include <korvane/kernel/outbox.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/store.hpp>

#include <asio.hpp>
#include <base/bytes.hpp>

#include <gtest/gtest.h>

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
using Outcome = OutboxOutcome;
using Kind = OutboxOutcome::Kind;

inline constexpr int64_t kStart = 1'700'000'000'000;
inline constexpr int64_t kWeek = 7 * 24 * 3600 * 1000LL;

inline Uuid id_of(uint8_t b, uint8_t n = 0) {
  Uuid u{};
  u.fill(b);
  u[15] = n;
  return u;
}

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
  e.replay.nonce = message_id;
  e.created_at_ms = static_cast<uint64_t>(now_ms);
  e.expires_at_ms = static_cast<uint64_t>(now_ms + kWeek);
  auto bytes = wire::encode_envelope_from_slice(e);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : base::Bytes{};
}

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
  Uuid message_id{};
};
struct Ack {};                 // the envelope's own id
struct AckWith { Uuid id; };  // another id
struct Hold {};                // no answer until released
using Answer = std::variant<Ack, AckWith, TransportError, Hold>;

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
    handle_.emplace(transport_quic::TransportHandle{std::move(pr), std::move(rr), std::move(cr), *commands_tx_,
                                                    reply_timeout, nullptr});
  }

  transport_quic::TransportHandle handle() const { return *handle_; }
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
  // Answers the held send of that message id.
  void release(const Uuid& message_id, transport_quic::TransportResult<transport_quic::MessageId> answer) {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == message_id) {
        (void)it->second.send(std::move(answer));
        held_.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "no held send of that id";
  }
  void bump_peers() {
    uint64_t version = peers_->borrow().version();
    peers_->send(version + 1);
  }
  void drop_peers_signal() { peers_.reset(); }

  asio::awaitable<void> drive() {
    for (;;) {
      auto command = co_await commands_rx_->recv();
      if (!command) co_return;
      auto* send = std::get_if<transport_quic::command::SendEnvelope>(&*command);
      if (!send) continue;
      auto& out = *send->out;
      SendCall call{out.recipient, out.address_hint, {}};
      if (auto e = wire::decode_envelope(out.envelope, out.now_ms, wire::kMaxCiphertextTransport)) call.message_id = e->id;
      std::lock_guard lock(mu_);
      size_t index = calls_.size();
      calls_.push_back(call);
      Answer a = script_ ? script_(call, index) : Answer{Ack{}};
      if (std::holds_alternative<Ack>(a)) (void)out.reply.send(call.message_id);
      else if (auto* w = std::get_if<AckWith>(&a)) (void)out.reply.send(w->id);
      else if (auto* k = std::get_if<TransportError>(&a)) (void)out.reply.send(base::unexpected(*k));
      else held_.emplace_back(call.message_id, std::move(out.reply));
    }
  }

  // Ends drive(): the command queue closes for every handle.
  void close() { commands_tx_->close(); }

 private:
  std::mutex mu_;
  std::function<Answer(const SendCall&, size_t)> script_;
  std::vector<SendCall> calls_;
  std::vector<std::pair<Uuid, transport_quic::Reply<transport_quic::TransportResult<transport_quic::MessageId>>>> held_;
  std::optional<async::mpsc::Sender<transport_quic::TransportCommand>> commands_tx_;
  std::optional<async::mpsc::Receiver<transport_quic::TransportCommand>> commands_rx_;
  std::optional<async::watch::Sender<uint64_t>> peers_, relay_, conns_;
  std::optional<transport_quic::TransportHandle> handle_;
};

inline base::SecretBytes store_secret() {
  base::SecretBytes s(32);
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-outbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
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

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> aw, std::promise<T>* done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    done->set_value();
  } else {
    done->set_value(co_await std::move(aw));
  }
}

class Harness {
 public:
  explicit Harness(std::string dir, transport_quic::Duration transport_timeout = 5s)
      : dir_(std::move(dir)), transport_(transport_timeout), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    (void)async::spawn(io_, transport_.drive());
  }
  ~Harness() {
    if (outbox_) stop_outbox();
    transport_.close();
    if (abandoned_) {
      // A task that never ended is not waited for.
      io_.stop();
      thread_.join();
      if (owner_) {
        (void)owner_->stop_blocking();
        owner_->join_blocking();
      }
      return;
    }
    if (owner_) stop_storage();
    guard_.reset();
    thread_.join();
  }

  // Opens (or reopens) the store, writes the peers' rows and starts its storage thread.
  void open_store(const std::vector<SeedPeer>& peers = {}, std::chrono::milliseconds reply_timeout = 5s,
                  storage::WorkerHooks hooks = {}) {
    auto store = storage::open_store(dir_, store_secret());
    ASSERT_TRUE(store.has_value());
    auto& conn = store->connection();
    for (const auto& p : peers) seed(conn, p);
    auto owner = storage::spawn_worker(std::move(*store), store_secret(), storage::kDefaultQueueCapacity,
                                       reply_timeout, std::move(hooks));
    ASSERT_TRUE(owner.has_value());
    owner_.emplace(std::move(*owner));
  }

  void stop_storage() {
    (void)run(storage_owner::stop(*owner_));
    run(storage_owner::join(*owner_));
    owner_.reset();
  }
  // Ends the storage thread at once, as a crash of it would.
  void halt_storage() { (void)run(storage_owner::halt(*owner_)); }

  void start_outbox() { outbox_.emplace(outbox_start(io_.get_executor(), *owner_, transport_.handle(), time_)); }
  // Stops the outbox task; the outcomes that came before stay readable.
  void stop_outbox() {
    auto handle = std::move(*outbox_);
    outbox_.reset();
    stopped_outcomes_.emplace(std::move(handle.outcomes));
    run(outbox_stop(std::move(handle)));
  }
  // As stop_outbox, but gives up waiting after the limit (false).
  bool stop_outbox_within(std::chrono::milliseconds limit) {
    auto handle = std::make_shared<OutboxHandle>(std::move(*outbox_));
    outbox_.reset();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(io_, [](std::shared_ptr<OutboxHandle> h, std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
      co_await outbox_stop(std::move(*h));
      d->set_value();
    }(handle, done), asio::detached);
    abandoned_ = ended.wait_for(limit) != std::future_status::ready;
    return !abandoned_;
  }
  bool outbox_ended() { return outbox_->task.is_finished(); }

  // Runs an awaitable on the runtime and waits for its value.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto value = done.get_future();
    asio::co_spawn(io_, fulfil<T>(std::move(aw), &done), asio::detached);
    return value.get();
  }

  void insert(const StoredOutboxEntry& e) {
    auto r = run(storage_owner::request<bool>(*owner_, [&](auto reply) {
      return storage::request::Outbox{storage::request::OutboxInsert{e, time_.clock().now_ms(), std::move(reply)}};
    }));
    ASSERT_TRUE(r.has_value());
  }
  std::optional<StoredOutboxEntry> entry(const Uuid& id) {
    auto r = run(storage_owner::get_outbox_entry(*owner_, id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Outcomes that have arrived so far.
  std::vector<Outcome> outcomes() {
    std::vector<Outcome> out;
    auto& rx = outbox_ ? outbox_->outcomes : *stopped_outcomes_;
    while (auto o = rx.try_recv()) out.push_back(*o);
    return out;
  }

  // Polls (in real time) until pred holds; false after the limit.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // Waits until the entry's attempt count and next attempt are as given.
  bool entry_becomes(const Uuid& id, uint32_t attempts, int64_t next_ms) {
    return eventually([&] {
      auto e = entry(id);
      return e && e->attempt_count == attempts && e->next_attempt_ms == next_ms;
    });
  }
  bool entry_sent(const Uuid& id) {
    return eventually([&] {
      auto e = entry(id);
      return e && e->sent;
    });
  }

  // Moves the clock; the pass timer fires when a tick is due.
  void advance(std::chrono::milliseconds d) { time_.advance(d); }
  int64_t now() { return time_.clock().now_ms(); }

  FakeTransport& transport() { return transport_; }
  core::FakeTime& time() { return time_; }
  storage::StorageOwner& owner() { return *owner_; }

 private:
  static void seed(storage::Connection& conn, const SeedPeer& p) {
    auto key = std::string(64, '0');
    auto hex = base::hex_encode(base::Bytes(32, p.n));
    auto contact = base::hex_encode(base::Bytes(16, p.n));
    auto device = protocol::device_id_text(device_of(p.n));
    std::string tail_addr = p.tailnet ? "'" + p.tailnet->first + "'" : "NULL";
    std::string tail_port = p.tailnet ? std::to_string(p.tailnet->second) : "NULL";
    ASSERT_TRUE(conn.exec("INSERT OR IGNORE INTO contacts (contact_id, created_at_ms) VALUES (x'" + contact + "', 1)"));
    ASSERT_TRUE(conn.exec("INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, "
                          "mls_bootstrap_binding, paired_at_ms, transcript_hash, tailnet_address, tailnet_port) "
                          "VALUES ('" + device + "', x'" + contact + "', x'" + hex + "', x'01', 1000, x'" + hex +
                          "', " + tail_addr + ", " + tail_port + ")"));
    Uuid group = p.conversation;
    group[15] ^= 0xff;
    ASSERT_TRUE(conn.exec("INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, "
                          "setup_state, setup_message_id, mls_epoch, next_sender_sequence, created_at_ms, "
                          "updated_at_ms) VALUES (x'" + base::hex_encode(p.conversation) + "', x'" +
                          base::hex_encode(group) + "', '" + device + "', 1, " + std::to_string(p.setup_state) +
                          ", x'" + std::string(32, 'e') + "', 0, 0, 1, 1)"));
    (void)key;
  }

  std::string dir_;
  core::FakeTime time_{kStart};
  FakeTransport transport_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::optional<storage::StorageOwner> owner_;
  std::optional<OutboxHandle> outbox_;
  std::optional<async::mpsc::Receiver<OutboxOutcome>> stopped_outcomes_;
  bool abandoned_ = false;
};

}  // namespace korvane::kernel::testing
