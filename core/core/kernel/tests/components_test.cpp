// The kernel on its real components: a core started with a real encrypted store, the QUIC
// transport, the MLS worker and the outbox boots from an empty store to ready, stores what boot
// created, and stops in order; an envelope from a device it does not trust is refused and leaves
// its store as it was; two cores seeded as paired set up their direct conversation over the
// transport, each side's inbound handling answering the other's, and one then forgets the other. Runs only inside a network namespace of its own.
#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transport_quic/transport.hpp>

#include "../../../storage/tests/test_util.hpp"
#include "../../../storage/tests/sqlcipher_cli.hpp"
#include "pairing_seed.hpp"

#include <crypto/crypto.hpp>

#include <base/bytes.hpp>
#include <base/text.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using storage::testing::TempDir;

bool in_own_namespace() {
  const char* v = std::getenv("KORVANE_IN_VETH_NAMESPACE");
  return v != nullptr && std::string_view(v) == "1";
}

// SQL on the database file through the sqlcipher command line, keyed as the store keys it.
std::string cli(const std::string& db, const std::string& sql) {
  return storage::testing::sqlcipher_cli(db, storage::testing::test_secret(), sql);
}

// One core on the real components, on a context the test runs.
struct RealCore {
  TempDir dir;
  asio::io_context io;
  std::optional<core::CoreHandle> handle;
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  std::vector<std::string> seen;  // lifecycle states, errors and the end, in order
  bool devices_published = false;
  size_t published_devices = 0;  // in the last trusted-devices snapshot
  // The core's context as the services receive it.
  std::optional<async::watch::Receiver<core::CoreContext>> context;

  void start() {
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    ASSERT_TRUE(opened.has_value());
    auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    ASSERT_TRUE(owner.has_value());
    ComponentOptions options;
    options.io = &io;
    core::StartOptions start;
    auto built = components(*owner, options);
    start.kernel = make_kernel(std::move(built.ports));
    start.services = [this, factory = std::move(built.services)](const services::ServiceSpec& spec,
                                                                 const services::SharedHandles& handles,
                                                                 const std::optional<hosts::HostReceivers>& hosts) {
      if (!context) context.emplace(handles.context);
      return factory(spec, handles, hosts);
    };
    handle.emplace(
        core::start(io.get_executor(), runtime_storage(*owner), std::nullopt, 64, 1024, std::move(start)));
    events.emplace(core::subscribe(*handle));
  }

  void send(core::CoreCommand c) { ASSERT_TRUE(core::send_command(*handle, std::move(c))); }

  // Runs the context until an event of kind E has come (true) or `limit` has passed.
  template <class E>
  bool run_until(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(20));
      for (;;) {
        auto got = events->try_recv();
        if (!got) {
          if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
          break;
        }
        note(*got);
        if (std::holds_alternative<E>(*got)) return true;
      }
    }
    return false;
  }

  void note(const core::CoreEvent& e) {
    if (auto* l = std::get_if<ev::LifecycleChanged>(&e)) seen.push_back("lifecycle " + std::to_string(int(l->state)));
    if (auto* err = std::get_if<ev::Error>(&e)) seen.push_back("error " + std::string(core::error_text(err->code)));
    if (auto* f = std::get_if<ev::InitializationFailed>(&e))
      seen.push_back("failed at " + std::to_string(int(f->stage)) + " " + std::string(core::error_text(f->code)));
    if (std::holds_alternative<ev::Ready>(e)) seen.push_back("ready");
    if (std::holds_alternative<ev::Stopped>(e)) seen.push_back("stopped");
    if (auto* t = std::get_if<ev::TrustedDevicesSnapshot>(&e)) {
      devices_published = true;
      published_devices = t->devices.size();
    }
  }
};

std::string text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(KernelComponents, AnEmptyStoreBootsToReadyAndStopsInOrder) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore first, second;
  first.start();
  first.send(core::cmd::Initialize{});
  ASSERT_TRUE(first.run_until<ev::Ready>(std::chrono::seconds(30))) << text(first.seen);
  using S = core::LifecycleState;
  EXPECT_EQ(first.seen, (std::vector<std::string>{"lifecycle " + std::to_string(int(S::starting)),
                                                  "lifecycle " + std::to_string(int(S::ready)), "ready"}));

  // Account device commands reach the network bookkeeping, which checks the peer id first.
  first.seen.clear();
  first.send(core::cmd::RemoveAccountEntry{"not-a-peer-id"});
  ASSERT_TRUE(first.run_until<ev::Error>(std::chrono::seconds(10)));
  EXPECT_EQ(first.seen, (std::vector<std::string>{"error invalid_input"}));

  // A second core in the same namespace finds the port taken and listens where the system lets it.
  second.start();
  second.send(core::cmd::Initialize{});
  ASSERT_TRUE(second.run_until<ev::Ready>(std::chrono::seconds(30))) << text(second.seen);

  // Boot stored the device identity and the MLS state in the encrypted store.
  auto identity = cli(first.dir.db(), "SELECT length(value) FROM records WHERE id = 'identity/device-v1';");
  EXPECT_EQ(identity, "69\n");
  auto records = cli(first.dir.db(), "SELECT count(*) FROM records WHERE id LIKE 'mls/%';");
  EXPECT_NE(records, "0\n");

  for (auto* core : {&first, &second}) {
    core->seen.clear();
    core->send(core::cmd::Shutdown{});
    ASSERT_TRUE(core->run_until<ev::Stopped>(std::chrono::seconds(30))) << text(core->seen);
    EXPECT_EQ(core->seen, (std::vector<std::string>{"lifecycle " + std::to_string(int(S::stopping)),
                                                    "lifecycle " + std::to_string(int(S::stopped)), "stopped"}));
  }
}

namespace tq = transport_quic;

// Every row the inbound handling could add to or change in the store, as one line.
std::string store_rows(const std::string& db) {
  return cli(db,
             "SELECT (SELECT count(*) FROM records), (SELECT count(*) FROM received_envelopes), "
             "(SELECT count(*) FROM replay_entries), (SELECT count(*) FROM direct_conversations), "
             "(SELECT count(*) FROM trusted_devices), (SELECT count(*) FROM outbox), "
             "(SELECT group_concat(id) FROM records);");
}

TEST(KernelComponents, AnEnvelopeFromAnUntrustedDeviceIsRefusedAndStoresNothing) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore core;
  core.start();
  core.send(core::cmd::Initialize{});
  ASSERT_TRUE(core.run_until<ev::Ready>(std::chrono::seconds(30))) << text(core.seen);

  // The core's own identity, as boot stored it.
  auto hex = cli(core.dir.db(), "SELECT hex(value) FROM records WHERE id = 'identity/device-v1';");
  ASSERT_FALSE(hex.empty());
  hex.pop_back();
  auto raw = base::hex_decode(hex);
  ASSERT_TRUE(raw.has_value());
  auto own = identity::decode_identity_record(base::ByteView(raw->data(), raw->size()));
  ASSERT_TRUE(own.has_value());
  auto before = store_rows(core.dir.db());

  // A stranger that trusts the core; the core has never paired with it.
  auto stranger = identity::generate_secret(base::system_random());
  ASSERT_TRUE(stranger.has_value());
  tq::TransportConfig config;
  config.trusted_keys = {{own->public_key(), own->device_id()}};
  config.listen_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  config.local_discovery = false;
  config.identity = &*stranger;

  wire::EnvelopeV1 e;
  e.id = {1, 2, 3};
  e.sender = stranger->device_id();
  e.recipient = protocol::Recipient::to_conversation({7});
  e.content_type = wire::ContentType::mls_application;
  e.ciphertext = base::Bytes(64, 0xee);
  e.created_at_ms = static_cast<uint64_t>(base::system_clock().now_ms());
  e.expires_at_ms = e.created_at_ms + 3'600'000;
  auto bytes = wire::encode_envelope_from_slice(e);
  ASSERT_TRUE(bytes.has_value());

  struct Outcome {
    bool started = false;
    std::optional<bool> delivered;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* io = &core.io;
  auto device = own->device_id();
  auto envelope = std::move(*bytes);
  asio::co_spawn(
      core.io,
      [=, config = std::move(config)]() mutable -> asio::awaitable<void> {
        auto started = co_await tq::start(*io, std::move(config));
        if (!started) {
          outcome->delivered = false;
          co_return;
        }
        outcome->started = true;
        auto hint = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/45817/quic-v1");
        auto now = static_cast<uint64_t>(base::system_clock().now_ms());
        auto sent = co_await started->handle.send_envelope(envelope, *hint, now, device);
        outcome->delivered = sent.has_value();
        co_await started->wait_stopped();
      },
      asio::detached);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!outcome->delivered && std::chrono::steady_clock::now() < end) core.io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(outcome->started);
  ASSERT_TRUE(outcome->delivered.has_value());
  EXPECT_FALSE(*outcome->delivered);

  core.seen.clear();
  core.send(core::cmd::Shutdown{});
  ASSERT_TRUE(core.run_until<ev::Stopped>(std::chrono::seconds(30))) << text(core.seen);
  EXPECT_EQ(store_rows(core.dir.db()), before);
}

// Runs both cores' contexts in turn until `done` holds or `limit` has passed.
template <class Pred>
bool run_both(RealCore& a, RealCore& b, std::chrono::seconds limit, Pred done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto* c : {&a, &b}) {
      c->io.run_for(std::chrono::milliseconds(20));
      while (auto got = c->events->try_recv()) c->note(*got);
    }
    if (done()) return true;
  }
  return false;
}

TEST(KernelComponents, PairedCoresSetUpTheirConversationOverTheTransport) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore first, second;
  protocol::DeviceId ids[2];
  ASSERT_EQ(testing::seed_pair(first.dir.path(), second.dir.path(), ids), "");
  for (auto* c : {&first, &second}) {
    c->start();
    c->send(core::cmd::Initialize{});
  }
  auto established = [](RealCore& c) {
    return cli(c.dir.db(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
  };
  // The first core begins: its Welcome reaches the second, which joins and answers; the answer
  // completes the set-up on the first.
  int polls = 0;
  bool both = run_both(first, second, std::chrono::seconds(60), [&] {
    if (++polls % 25 != 0) return false;
    return established(first) && established(second);
  });
  EXPECT_TRUE(both) << "first:\n" << text(first.seen) << "second:\n" << text(second.seen)
                    << cli(first.dir.db(), "SELECT setup_state FROM direct_conversations;")
                    << cli(second.dir.db(), "SELECT setup_state FROM direct_conversations;");
  // Both sides hold the same conversation.
  auto id = [](RealCore& c) { return cli(c.dir.db(), "SELECT hex(conversation_id) FROM direct_conversations;"); };
  EXPECT_EQ(id(first), id(second));

  // Once the conversation is ready each side sends the other a fresh key package and its
  // capability state: each records what it sent, and takes the other's binding in place of the
  // seeded one (whose key package it keeps as retired).
  auto swept = [](RealCore& c) {
    return cli(c.dir.db(),
               "SELECT (SELECT count(*) FROM records WHERE id LIKE 'mls/refresh-sent/%' AND length(value) = 16), "
               "(SELECT count(*) FROM records WHERE id LIKE 'capability/state-sent/%' AND length(value) = 25), "
               "(SELECT count(*) FROM records WHERE id LIKE 'trust/retired-packages/%' AND length(value) = 32);");
  };
  polls = 0;
  bool refreshed = run_both(first, second, std::chrono::seconds(60), [&] {
    if (++polls % 25 != 0) return false;
    return swept(first) == "1|1|1\n" && swept(second) == "1|1|1\n";
  });
  EXPECT_TRUE(refreshed) << swept(first) << swept(second) << "first:\n" << text(first.seen) << "second:\n"
                         << text(second.seen);

  // The services read the same store and the running transport through the core's context.
  for (int side = 0; side < 2; ++side) {
    RealCore& core = side == 0 ? first : second;
    const protocol::DeviceId& peer = ids[1 - side];
    ASSERT_TRUE(core.context.has_value());
    auto ctx = core.context->get();
    ASSERT_TRUE(ctx.initialized);
    ASSERT_TRUE(ctx.storage && ctx.transport);
    std::string seen;
    bool done = false;
    asio::co_spawn(
        core.io,
        [&]() -> asio::awaitable<void> {
          auto devices = co_await ctx.storage->list_trusted_devices(16);
          if (!devices) {
            seen = "devices failed";
          } else {
            for (const auto& d : devices->devices) {
              seen += d.device_id == peer ? "peer" : "other";
              for (const auto& g : d.grants) seen += " " + std::to_string(g.direction) + ":" + std::to_string(g.capability);
              seen += "\n";
            }
          }
          auto conversation = co_await ctx.storage->find_direct_conversation_by_peer(peer);
          seen += conversation && *conversation ? "conversation " + std::to_string((*conversation)->setup_state) : "none";
          seen += "\n";
          auto presence = co_await ctx.storage->load_presence(peer);
          seen += presence ? (*presence ? "presence\n" : "no presence\n") : "presence failed\n";
          auto account = co_await ctx.storage->load_network_account();
          seen += account ? (*account ? "account\n" : "no account\n") : "account failed\n";
          auto connections = co_await ctx.transport->connection_info();
          if (connections) {
            for (const auto& c : *connections) seen += c.device == peer ? "connected\n" : "other connection\n";
          } else {
            seen += "connections failed\n";
          }
          done = true;
        },
        asio::detached);
    while (!done) core.io.run_for(std::chrono::milliseconds(10));
    // Message (1) and clipboard (10) both ways, as seeded; the peer connected over the transport.
    EXPECT_EQ(seen, "peer 0:1 0:10 1:1 1:10\nconversation 1\nno presence\nno account\nconnected\n") << side;
  }

  // Forgetting the second device on the first removes its trust and the conversation.
  first.seen.clear();
  first.devices_published = false;
  first.send(core::cmd::ForgetDevice{ids[1]});
  polls = 0;
  auto gone = run_both(first, second, std::chrono::seconds(30), [&] {
    if (++polls % 10 != 0) return false;
    return cli(first.dir.db(), "SELECT (SELECT count(*) FROM trusted_devices), (SELECT count(*) FROM direct_conversations);") ==
           "0|0\n";
  });
  EXPECT_TRUE(gone) << text(first.seen);
  // The local clients learn the new, empty set of trusted devices.
  EXPECT_TRUE(run_both(first, second, std::chrono::seconds(10), [&] { return first.devices_published; }));
  EXPECT_EQ(first.published_devices, 0u);
  EXPECT_EQ(text(first.seen), "");

  for (auto* c : {&first, &second}) c->send(core::cmd::Shutdown{});
  EXPECT_TRUE(run_both(first, second, std::chrono::seconds(30), [&] {
    auto stopped = [](RealCore& c) { return !c.seen.empty() && c.seen.back() == "stopped"; };
    return stopped(first) && stopped(second);
  }));
}

}  // namespace
}  // namespace korvane::kernel
