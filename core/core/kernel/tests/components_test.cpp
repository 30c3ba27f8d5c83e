// The kernel on its real components: a core started with a real encrypted store, the QUIC
// transport, the MLS worker and the outbox boots from an empty store to ready, stores what boot
// created, and stops in order; an envelope from a device it does not trust is refused and leaves
// its store as it was; two cores seeded as paired set up their direct conversation over the
// transport, each side's inbound handling answering the other's, and one then forgets the other;
// two such cores negotiate a mirror session over their conversation and the screen's frames flow
// over their transports. Runs only inside a network namespace of its own.
#include <korvane/protocol/wire.hpp>
#include <korvane/transport_quic/transport.hpp>

#include "kernel_cores.hpp"
#include "pairing_seed.hpp"
#include "test_hosts.hpp"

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

using testing::cli;
using testing::in_own_namespace;
using testing::run_all;
using testing::run_both;

// One core on the real components, on a context the test runs.
struct RealCore : testing::CoreOnComponents {
  std::vector<std::string> seen;  // lifecycle states, errors and the end, in order
  bool devices_published = false;
  size_t published_devices = 0;  // in the last trusted-devices snapshot
  std::vector<core::MirrorView> mirror_views;
  // The pairing service's join requests, words, completions and failures, in order.
  std::vector<core::CoreEvent> pairing;

  template <class E>
  const E* last_pairing() const {
    for (auto it = pairing.rbegin(); it != pairing.rend(); ++it)
      if (auto* e = std::get_if<E>(&*it)) return e;
    return nullptr;
  }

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
    if (auto* m = std::get_if<ev::MirrorChanged>(&e)) mirror_views.push_back(m->view);
    if (std::holds_alternative<ev::PairingJoinRequested>(e) || std::holds_alternative<ev::PairingSasReady>(e) ||
        std::holds_alternative<ev::PairingCompleted>(e) || std::holds_alternative<ev::PairingFailed>(e))
      pairing.push_back(e);
    if (auto* p = std::get_if<ev::PairingStateChanged>(&e)) seen.push_back("pairing state " + std::to_string(int(p->state)));
    if (auto* p = std::get_if<ev::PairingFailed>(&e)) seen.push_back("pairing failed " + std::to_string(int(p->reason)));
    if (std::holds_alternative<ev::PairingJoinRequested>(e)) seen.push_back("pairing join requested");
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

// The device commands reach the presence service, which writes the profile to the core's store and
// reports it with the core's own device id; before initialization they only give not_initialized.
TEST(KernelComponents, DeviceCommandsAreStoredAndReportedByThePresenceService) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore core, unused;
  protocol::DeviceId ids[2];
  ASSERT_EQ(testing::seed_pair(core.dir.path(), unused.dir.path(), ids), "");
  std::vector<ev::DeviceProfileChanged> profiles;
  auto run_until_profile = [&](size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (profiles.size() < count && std::chrono::steady_clock::now() < end) {
      core.io.run_for(std::chrono::milliseconds(20));
      core.drain([&](const core::CoreEvent& e) {
        core.note(e);
        if (auto* p = std::get_if<ev::DeviceProfileChanged>(&e)) profiles.push_back(*p);
      });
    }
    return profiles.size() >= count;
  };
  const std::array<uint8_t, 32> hardware_key = [] {
    std::array<uint8_t, 32> k{};
    k.fill(0x5a);
    return k;
  }();
  core.start();
  core.send(core::cmd::SetDeviceDefaults{"Desk", protocol::DevicePlatform::Linux, hardware_key});
  ASSERT_TRUE(core.run_until<ev::Error>(std::chrono::seconds(10)));
  EXPECT_EQ(core.seen, (std::vector<std::string>{"error not_initialized"}));

  core.send(core::cmd::Initialize{});
  ASSERT_TRUE(core.run_until<ev::Ready>(std::chrono::seconds(30))) << text(core.seen);
  core.send(core::cmd::SetDeviceDefaults{"Desk", protocol::DevicePlatform::Linux, hardware_key});
  core.send(core::cmd::SetDeviceLabel{std::string("Studio")});
  core.send(core::cmd::SetDeviceLabel{std::string("Studio ")});
  core.send(core::cmd::SetDeviceLabel{std::nullopt});
  ASSERT_TRUE(run_until_profile(3)) << text(core.seen);
  EXPECT_EQ(profiles, (std::vector<ev::DeviceProfileChanged>{{ids[0], "Desk", false, protocol::DevicePlatform::Linux},
                                                             {ids[0], "Studio", true, protocol::DevicePlatform::Linux},
                                                             {ids[0], "Desk", false, protocol::DevicePlatform::Linux}}));
  EXPECT_NE(text(core.seen).find("error invalid_input"), std::string::npos) << text(core.seen);
  EXPECT_EQ(cli(core.dir.db(), "SELECT count(*) FROM records WHERE id LIKE 'device/%';"), "3\n");

  core.send(core::cmd::Shutdown{});
  ASSERT_TRUE(core.run_until<ev::Stopped>(std::chrono::seconds(30))) << text(core.seen);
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

// The phone shows its screen (its host captures), the desktop views it: a session asked for by
// the desktop, allowed on the phone, its offer fitted to the direct profile, the picture flowing
// into the desktop's window, a tap in the window reaching the phone's input consumer, a stop from
// the desktop; a second session ended by the phone withdrawing the desktop's screen-share grant;
// then a declined request, after which a new request within 30 s gets no reply.
TEST(KernelComponents, PairedCoresMirrorAScreen) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore phone, desktop;
  protocol::DeviceId ids[2];
  ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
  // Screen sharing and remote control granted both ways, and understood.
  for (auto* c : {&phone, &desktop})
    cli(c->dir.db(),
        "INSERT INTO pairing_capability_grants (device_id, direction, capability) SELECT device_id, direction, 18 "
        "FROM pairing_capability_grants WHERE capability = 1; INSERT INTO pairing_capability_grants (device_id, "
        "direction, capability) SELECT device_id, direction, 19 FROM pairing_capability_grants WHERE capability = 1; "
        "UPDATE trusted_devices SET understood_capabilities = 786432;");
  for (auto* c : {&phone, &desktop}) {
    c->start();
    c->send(core::cmd::Initialize{});
  }
  auto established = [](RealCore& c) {
    return cli(c.dir.db(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
  };
  int polls = 0;
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(60), [&] {
    if (++polls % 25 != 0) return false;
    return established(phone) && established(desktop);
  })) << text(phone.seen) << text(desktop.seen);

  auto phone_host = std::make_shared<mirror_service::testing::Host>(phone.io.get_executor(), 1);
  auto desktop_host = std::make_shared<mirror_service::testing::Host>(desktop.io.get_executor(), 2);
  core::install_mirror_host(*phone.handle, phone_host);
  core::install_mirror_host(*desktop.handle, desktop_host);
  for (auto* c : {&phone, &desktop}) c->send(core::cmd::SetAppForeground{true});
  using Phase = core::MirrorPhase;
  auto shows = [](RealCore& c, Phase p) { return !c.mirror_views.empty() && c.mirror_views.back().state.phase == p; };
  auto wait_for = [&](RealCore& c, Phase p) {
    return run_both(phone, desktop, std::chrono::seconds(20), [&] { return shows(c, p); });
  };

  desktop.send(core::cmd::StartMirror{ids[0], true});
  ASSERT_TRUE(wait_for(desktop, Phase::requesting)) << text(desktop.seen);
  ASSERT_TRUE(wait_for(phone, Phase::awaiting_consent)) << text(phone.seen);
  const auto id = *phone.mirror_views.back().session_id;
  EXPECT_EQ(desktop.mirror_views.back().session_id, id);
  EXPECT_TRUE(phone.mirror_views.back().wants_control);
  phone.send(core::cmd::DecideMirrorRequest{id, true, true});
  ASSERT_TRUE(wait_for(phone, Phase::awaiting_projection)) << text(phone.seen);
  phone.send(core::cmd::MirrorProjectionResult{id, true, 2560, 1600});
  ASSERT_TRUE(wait_for(desktop, Phase::live)) << text(desktop.seen);
  ASSERT_TRUE(wait_for(phone, Phase::live)) << text(phone.seen);
  {
    std::lock_guard lock(desktop_host->mu);
    ASSERT_EQ(desktop_host->opened.size(), 1u);
    EXPECT_EQ(desktop_host->opened[0].width, 1920u);
    EXPECT_EQ(desktop_host->opened[0].height, 1200u);
    EXPECT_EQ(desktop_host->opened[0].peer, ids[0]);
  }
  auto window = desktop_host->window(0);
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(20), [&] { return window->frames.load() >= 120; }))
      << window->frames.load();
  // The desktop's tick reports the frames it received.
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(5), [&] {
    return shows(desktop, Phase::live) && desktop.mirror_views.back().stats.frames >= 120;
  }));
  EXPECT_EQ(desktop.mirror_views.back().stats.width, 1920u);

  // Control was granted: a tap in the middle of the window lands in the middle of the phone's
  // 2560x1600 display.
  EXPECT_TRUE(desktop.mirror_views.back().control);
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(5), [&] { return phone_host->input(0) != nullptr; }));
  auto consumer = phone_host->input(0);
  using input_wire::pointer_action::down, input_wire::pointer_action::up;
  ASSERT_TRUE(window->input(input_wire::Pointer{down, 0, 32768, 32768, 1920, 1200}));
  ASSERT_TRUE(window->input(input_wire::Pointer{up, 0, 32768, 32768, 1920, 1200}));
  std::vector<input::TouchPoint> points;
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(10), [&] {
    points.clear();
    for (const auto& a : consumer->actions())
      if (auto* t = std::get_if<input::Touch>(&a)) points.insert(points.end(), t->points.begin(), t->points.end());
    return points.size() >= 2;
  }));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].action, down);
  EXPECT_EQ(points[1].action, up);
  EXPECT_NEAR(points[0].x, 1280, 2);
  EXPECT_NEAR(points[0].y, 800, 2);

  desktop.send(core::cmd::StopMirror{});
  ASSERT_TRUE(wait_for(desktop, Phase::stopped));
  ASSERT_TRUE(wait_for(phone, Phase::stopped));
  EXPECT_EQ(phone.mirror_views.back().state.reason, protocol::MirrorStopReason::user);
  EXPECT_TRUE(run_both(phone, desktop, std::chrono::seconds(5), [&] { return phone_host->captures[0]->stopped.load(); }));
  EXPECT_TRUE(consumer->stopped());

  // A second session, then the phone withdraws the desktop's screen-share grant: the capability
  // change ends the session as revoked on both sides. The grant is then given back.
  auto change = [&](uint8_t request, core::CapabilityAction action) {
    core::cmd::CapabilityChangeIntent intent;
    intent.request_id.fill(request);
    intent.peer_device_id = ids[1];
    intent.capability = protocol::Capability::screen_share;
    intent.action = action;
    phone.send(core::cmd::ChangeCapability{intent});
  };
  const std::string shares = "SELECT count(*) FROM pairing_capability_grants WHERE capability = 18;";
  const std::string desktop_shares = cli(desktop.dir.db(), shares);
  desktop.send(core::cmd::StartMirror{ids[0], false});
  ASSERT_TRUE(wait_for(phone, Phase::awaiting_consent)) << text(phone.seen);
  const auto second_id = *phone.mirror_views.back().session_id;
  phone.send(core::cmd::DecideMirrorRequest{second_id, true, false});
  ASSERT_TRUE(wait_for(phone, Phase::awaiting_projection)) << text(phone.seen);
  phone.send(core::cmd::MirrorProjectionResult{second_id, true, 2560, 1600});
  ASSERT_TRUE(wait_for(desktop, Phase::live)) << text(desktop.seen);
  ASSERT_TRUE(wait_for(phone, Phase::live)) << text(phone.seen);
  change(9, core::CapabilityAction::revoke);
  ASSERT_TRUE(wait_for(phone, Phase::stopped)) << text(phone.seen);
  ASSERT_TRUE(wait_for(desktop, Phase::stopped)) << text(desktop.seen);
  EXPECT_EQ(phone.mirror_views.back().state.reason, protocol::MirrorStopReason::revoked);
  EXPECT_EQ(desktop.mirror_views.back().state.reason, protocol::MirrorStopReason::revoked);
  polls = 0;
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    return ++polls % 25 == 0 && cli(desktop.dir.db(), shares) != desktop_shares;
  })) << text(phone.seen) << text(desktop.seen);
  change(10, core::CapabilityAction::grant);
  polls = 0;
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    return ++polls % 25 == 0 && cli(desktop.dir.db(), shares) == desktop_shares;
  })) << text(phone.seen) << text(desktop.seen);

  // Declined; a new request within 30 s gets no reply and the desktop keeps waiting.
  desktop.send(core::cmd::StartMirror{ids[0], false});
  ASSERT_TRUE(wait_for(phone, Phase::awaiting_consent));
  phone.send(core::cmd::DecideMirrorRequest{*phone.mirror_views.back().session_id, false, false});
  ASSERT_TRUE(wait_for(desktop, Phase::stopped));
  EXPECT_EQ(desktop.mirror_views.back().state.reason, protocol::MirrorStopReason::declined);
  const size_t phone_views = phone.mirror_views.size();
  desktop.send(core::cmd::StartMirror{ids[0], false});
  ASSERT_TRUE(wait_for(desktop, Phase::requesting));
  run_both(phone, desktop, std::chrono::seconds(2), [] { return false; });
  EXPECT_EQ(phone.mirror_views.size(), phone_views);
  EXPECT_TRUE(shows(desktop, Phase::requesting));

  for (auto* c : {&phone, &desktop}) c->send(core::cmd::Shutdown{});
  EXPECT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto stopped = [](RealCore& c) { return !c.seen.empty() && c.seen.back() == "stopped"; };
    return stopped(phone) && stopped(desktop);
  }));
}

bool ready(const RealCore& c) { return std::find(c.seen.begin(), c.seen.end(), "ready") != c.seen.end(); }

// The grants the store holds for its one trusted device, as "direction:capability" in order.
std::string trusted_grants(const RealCore& c) {
  return cli(c.dir.db(),
             "SELECT (SELECT count(*) FROM trusted_devices), "
             "(SELECT group_concat(direction || ':' || capability, ' ') FROM "
             "(SELECT direction, capability FROM pairing_capability_grants ORDER BY direction, capability));");
}

// Two devices of one account, neither trusting the other, each on a core of its own: the joining
// core's join_account_devices reaches the other over the transport's join stream, which asks its
// user (pairing_join_requested) and shows the words; nothing is stored on either side until the
// user there decides; then each core's kernel takes the completed pairing and publishes
// pairing_completed, and each store holds the other device with the lists its own side confirmed.
TEST(KernelComponents, AnAccountDeviceJoinsThroughTheCoresOnceTheOtherSideDecides) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore a, c;
  std::vector<protocol::DeviceId> ids;
  ASSERT_EQ(testing::seed_account({a.dir.path(), c.dir.path()}, ids), "");
  for (auto* core : {&a, &c}) {
    core->start();
    core->send(core::cmd::Initialize{});
    core->send(core::cmd::SetAppForeground{true});
  }
  ASSERT_TRUE(run_all({&a, &c}, std::chrono::seconds(30), [&] { return ready(a) && ready(c); }))
      << text(a.seen) << text(c.seen);

  using C = protocol::Capability;
  const std::vector<C> a_list = {C::message, C::clipboard};
  const std::vector<C> c_list = {C::message, C::send_file};
  c.send(core::cmd::JoinAccountDevices{});
  // C's side shows the words for its own user, who confirms at once.
  ASSERT_TRUE(run_all({&a, &c}, std::chrono::seconds(40), [&] { return c.last_pairing<ev::PairingSasReady>(); }))
      << text(a.seen) << text(c.seen);
  auto c_words = *c.last_pairing<ev::PairingSasReady>();
  c.send(core::cmd::DecidePairing{c_words.session_id, core::PairingDecision::confirm, c_list});
  ASSERT_TRUE(run_all({&a, &c}, std::chrono::seconds(20), [&] { return a.last_pairing<ev::PairingSasReady>(); }))
      << text(a.seen);
  auto a_words = *a.last_pairing<ev::PairingSasReady>();
  auto* asked = a.last_pairing<ev::PairingJoinRequested>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->session_id, a_words.session_id);
  EXPECT_EQ(asked->platform, "linux");
  EXPECT_EQ(a_words.display, c_words.display);
  // While A's user has not decided, neither store trusts anyone.
  run_all({&a, &c}, std::chrono::seconds(1), [] { return false; });
  EXPECT_EQ(trusted_grants(a), "0|\n");
  EXPECT_EQ(trusted_grants(c), "0|\n");

  a.send(core::cmd::DecidePairing{a_words.session_id, core::PairingDecision::confirm, a_list});
  ASSERT_TRUE(run_all({&a, &c}, std::chrono::seconds(30), [&] {
    return a.last_pairing<ev::PairingCompleted>() && c.last_pairing<ev::PairingCompleted>();
  })) << text(a.seen) << text(c.seen);
  auto* a_done = a.last_pairing<ev::PairingCompleted>();
  auto* c_done = c.last_pairing<ev::PairingCompleted>();
  EXPECT_EQ(a_done->session_id, a_words.session_id);
  EXPECT_EQ(a_done->trusted_device.device_id, ids[1]);
  EXPECT_EQ(a_done->trusted_device.outbound_capabilities, a_list);
  EXPECT_EQ(a_done->trusted_device.inbound_capabilities, c_list);
  EXPECT_EQ(c_done->session_id, c_words.session_id);
  EXPECT_EQ(c_done->trusted_device.device_id, ids[0]);
  EXPECT_EQ(c_done->trusted_device.outbound_capabilities, c_list);
  EXPECT_EQ(c_done->trusted_device.inbound_capabilities, a_list);
  EXPECT_EQ(a.last_pairing<ev::PairingFailed>(), nullptr);
  EXPECT_EQ(c.last_pairing<ev::PairingFailed>(), nullptr);
  // Message 1, send_file 3, clipboard 10: inbound (0) is what the other side granted.
  EXPECT_EQ(trusted_grants(a), "1|0:1 0:3 1:1 1:10\n");
  EXPECT_EQ(trusted_grants(c), "1|0:1 0:10 1:1 1:3\n");

  for (auto* core : {&a, &c}) core->send(core::cmd::Shutdown{});
  EXPECT_TRUE(run_all({&a, &c}, std::chrono::seconds(30), [&] {
    auto stopped = [](RealCore& x) { return !x.seen.empty() && x.seen.back() == "stopped"; };
    return stopped(a) && stopped(c);
  }));
}


// Three devices of one account. C joins A and B joins A, each approved by A's user; A then
// introduces B and C to each other, and C's tick joins B with the default lists, neither user
// asked. The joins each first device's follow-up makes toward the remaining one (the account
// join's re-run) are cancelled by their users.
TEST(KernelComponents, ADeviceApprovedOnOneCoreIsIntroducedToTheOthersWhichJoinWithoutAsking) {
  if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
  RealCore a, b, c;
  std::vector<protocol::DeviceId> ids;
  ASSERT_EQ(testing::seed_account({a.dir.path(), b.dir.path(), c.dir.path()}, ids), "");
  for (auto* core : {&a, &b, &c}) {
    core->start();
    core->send(core::cmd::Initialize{});
    core->send(core::cmd::SetAppForeground{true});
  }
  const auto all = {&a, &b, &c};
  ASSERT_TRUE(run_all(all, std::chrono::seconds(30), [&] { return ready(a) && ready(b) && ready(c); }));
  using C = protocol::Capability;
  const std::vector<C> list = {C::message};

  // `joiner` joins A: both users confirm; then the joiner's re-run toward the third device is
  // cancelled by the third device's user.
  auto join_a = [&](RealCore& joiner, RealCore& third) {
    const size_t a_done = a.pairing.size();
    joiner.pairing.clear();
    third.pairing.clear();
    joiner.send(core::cmd::JoinAccountDevices{});
    bool decided_joiner = false, decided_a = false;
    core::Uuid joiner_session{};
    bool joined = run_all(all, std::chrono::seconds(60), [&] {
      if (auto* w = joiner.last_pairing<ev::PairingSasReady>(); w && !decided_joiner) {
        decided_joiner = true;
        joiner_session = w->session_id;
        joiner.send(core::cmd::DecidePairing{w->session_id, core::PairingDecision::confirm, list});
      }
      for (size_t i = a_done; i < a.pairing.size(); ++i)
        if (auto* w = std::get_if<ev::PairingSasReady>(&a.pairing[i]); w && !decided_a) {
          decided_a = true;
          a.send(core::cmd::DecidePairing{w->session_id, core::PairingDecision::confirm, list});
        }
      return joiner.last_pairing<ev::PairingCompleted>() != nullptr;
    });
    EXPECT_TRUE(joined) << text(joiner.seen);
    // The re-run 2 s later asks the third device's user, who cancels; unless the third device
    // was introduced to the joiner by then, when the two pair without asking. When the
    // introduction reached only the third device, the third device pairs without asking but
    // the joiner asks its own user, who cancels.
    bool settled = run_all(all, std::chrono::seconds(40), [&] {
      if (auto* r = third.last_pairing<ev::PairingJoinRequested>()) {
        third.send(core::cmd::CancelPairing{r->session_id});
        return true;
      }
      if (auto* w = joiner.last_pairing<ev::PairingSasReady>(); w && w->session_id != joiner_session) {
        joiner.send(core::cmd::CancelPairing{w->session_id});
        return true;
      }
      return third.last_pairing<ev::PairingCompleted>() != nullptr;
    });
    EXPECT_TRUE(settled);
    if (!third.last_pairing<ev::PairingCompleted>())
      run_all(all, std::chrono::seconds(20), [&] { return joiner.last_pairing<ev::PairingFailed>() != nullptr; });
  };
  join_a(c, b);
  ASSERT_TRUE(c.last_pairing<ev::PairingCompleted>());
  EXPECT_EQ(c.last_pairing<ev::PairingCompleted>()->trusted_device.device_id, ids[0]);
  join_a(b, c);
  EXPECT_EQ(trusted_grants(a).substr(0, 2), "2|");

  // A's tick hands out the introductions; C's (or B's) tick then joins the other, neither
  // asking its user.
  auto paired_bc = [&] {
    auto* on_b = b.last_pairing<ev::PairingCompleted>();
    auto* on_c = c.last_pairing<ev::PairingCompleted>();
    return on_b && on_c && on_b->trusted_device.device_id == ids[2] && on_c->trusted_device.device_id == ids[1];
  };
  const size_t b_seen = b.pairing.size(), c_seen = c.pairing.size();
  bool circle = paired_bc() || run_all(all, std::chrono::seconds(90), paired_bc);
  EXPECT_TRUE(circle) << text(b.seen) << text(c.seen);
  // Neither user was asked after the cancelled requests, nor shown words.
  for (auto [core, from] : {std::pair{&b, b_seen}, std::pair{&c, c_seen}})
    for (size_t i = from; i < core->pairing.size(); ++i)
      EXPECT_TRUE(std::holds_alternative<ev::PairingCompleted>(core->pairing[i]) ||
                  std::holds_alternative<ev::PairingFailed>(core->pairing[i]))
          << core->dir.path() << " " << i;
  if (circle) {
    // The default list of the device's profile, both ways.
    const auto defaults = c.last_pairing<ev::PairingCompleted>()->trusted_device.outbound_capabilities;
    EXPECT_FALSE(defaults.empty());
    EXPECT_EQ(b.last_pairing<ev::PairingCompleted>()->trusted_device.outbound_capabilities, defaults);
    EXPECT_EQ(b.last_pairing<ev::PairingCompleted>()->trusted_device.inbound_capabilities, defaults);
  }
  for (auto* core : all) EXPECT_EQ(trusted_grants(*core).substr(0, 2), "2|") << core->dir.path();

  for (auto* core : all) core->send(core::cmd::Shutdown{});
  EXPECT_TRUE(run_all(all, std::chrono::seconds(30), [&] {
    auto stopped = [](RealCore& x) { return !x.seen.empty() && x.seen.back() == "stopped"; };
    return stopped(a) && stopped(b) && stopped(c);
  }));
}

}  // namespace
}  // namespace korvane::kernel
