// The whole inbound road of one record (admission, a real MLS worker on its real encrypted store,
// the router's mailboxes and the kernel's own actions) for envelopes a peer sends more than once: a
// Welcome replayed does the conversation's work once, a post refused for a full mailbox reaches the
// service on its resend, once, and a post the store refused never reaches it.
#include <korvane/kernel/inbound_actions.hpp>
#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/kernel/inbound_store.hpp>
#include <korvane/mls/continuity.hpp>
#include <korvane/protocol/application_wire.hpp>

#include "../../../mls/tests/harness.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
using mls_testing::Pair;
using router::ServiceInbox;
using supervisor::ServiceStatus;

// The transport's answers to one record, kept where the test can read them after the record is
// gone.
using Answers = std::shared_ptr<std::vector<std::string>>;

struct RecordingResponder final : InboundResponder {
  RecordingResponder(Answers answers, std::chrono::nanoseconds limit) : answers(std::move(answers)), limit(limit) {}
  std::chrono::nanoseconds time_limit() const override { return limit; }
  asio::awaitable<void> accept(core::Instant) override {
    answers->emplace_back("accept");
    co_return;
  }
  void refuse() override { answers->emplace_back("refuse"); }
  Answers answers;
  std::chrono::nanoseconds limit;
};

// The peer work the kernel's actions ask for, counted.
struct CountingPorts final : ActionPorts {
  std::map<std::string, int> calls;
  asio::awaitable<CoreResult<void>> ensure_conversation(DeviceId) override {
    ++calls["ensure_conversation"];
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> refresh_key_packages() override {
    ++calls["refresh_key_packages"];
    co_return;
  }
  asio::awaitable<void> send_capability_states() override {
    ++calls["send_capability_states"];
    co_return;
  }
  asio::awaitable<void> set_lan_candidates(DeviceId, std::vector<std::string>) override { co_return; }
  asio::awaitable<CoreResult<void>> refresh_transport_peers() override {
    ++calls["refresh_transport_peers"];
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> publish_trusted_devices() override {
    ++calls["publish_trusted_devices"];
    co_return;
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One device's inbound road on the system clock: its worker and store, a router with the mailboxes
// a test adds, and what the road keeps between records.
struct Road {
  Road(asio::any_io_executor ex, mls_testing::Peer& self)
      : worker(mls_inbound_worker(self.h())), store(owner_inbound_store(*self.owner)), r{ex, sender, {}} {}

  void add(router::RouteId id, size_t capacity = router::mailbox_capacity) {
    auto [mb_tx, mb_rx] = async::mpsc::channel<ServiceInbox>(capacity);
    auto [st_tx, st_rx] = async::watch::channel(ServiceStatus::of(ServiceStatus::running));
    auto [ct_tx, ct_rx] = async::watch::channel(supervisor::ServiceControl{});
    auto done = []() -> asio::awaitable<void> { co_return; };
    router::add_route(r, id, std::move(mb_tx), std::move(st_rx), std::move(ct_tx), async::spawn(r.executor, done()));
    mailboxes.emplace(id, std::move(mb_rx));
  }
  // Takes everything the route's mailbox holds once the router's forwarding has run.
  asio::awaitable<std::vector<ServiceInbox>> taken(router::RouteId id) {
    co_await pause(50ms);
    std::vector<ServiceInbox> out;
    while (auto item = mailboxes.at(id).try_recv()) out.push_back(std::move(*item));
    co_return out;
  }
  // The envelope from `peer` down the whole road; answers what the transport was told.
  asio::awaitable<std::vector<std::string>> record(const wire::EnvelopeV1& envelope, const DeviceId& peer,
                                                   std::chrono::nanoseconds limit = 10s) {
    auto answers = std::make_shared<std::vector<std::string>>();
    InboundEnvelope r;
    r.envelope = envelope;
    r.peer = peer;
    r.responder = std::make_unique<RecordingResponder>(answers, limit);
    co_await handle_record(in, memory, std::move(r));
    co_return *answers;
  }
  asio::awaitable<void> stop() { co_await router::shutdown(r); }

  std::shared_ptr<InboundWorker> worker;
  std::shared_ptr<InboundStore> store;
  async::broadcast::Sender<core::CoreEvent> event_tx = async::broadcast::channel<core::CoreEvent>(256).first;
  core_events::EventSender sender{event_tx};
  router::Router r;
  CountingPorts ports;
  InboundMemory memory;
  InboundInputs in{r, sender, core::system_time(), worker.get(), store.get(), ports};
  std::map<router::RouteId, async::mpsc::Receiver<ServiceInbox>> mailboxes;
};

size_t notifications(const std::vector<ServiceInbox>& items, uint8_t kind) {
  return std::count_if(items.begin(), items.end(), [&](const ServiceInbox& item) {
    const auto* n = std::get_if<router::Notification>(&item);
    return n && n->kind == kind;
  });
}

// A Welcome delivered a hundred times is joined once: presence hears once that the conversation is
// ready (so it seals one profile round), and the key-package and capability sweeps run once. The
// set-up's acknowledgement delivered again to the initiator completes nothing more either.
TEST(InboundRoad, AReplayedWelcomeMakesTheConversationReadyOnce) {
  Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto ex = co_await asio::this_coro::executor;
    Road joiner(ex, p.b), initiator(ex, p.a);
    joiner.add(router::route::presence);
    initiator.add(router::route::presence);
    const uint64_t now = static_cast<uint64_t>(mls_testing::wall_ms());
    auto setup = co_await mls_service::setup(p.a.h(), p.setup_request(p.b, 0x10));
    EXPECT_TRUE(setup);
    if (!setup) co_return;
    auto welcome = wire::decode_envelope(setup->setup_envelope, now, wire::kMaxCiphertextTransport);
    EXPECT_TRUE(welcome);
    if (!welcome) co_return;

    for (int round = 0; round < 100; ++round) {
      auto answers = co_await joiner.record(*welcome, p.a.id);
      EXPECT_EQ(answers, std::vector<std::string>{"accept"}) << round;
    }
    auto at_joiner = co_await joiner.taken(router::route::presence);
    EXPECT_EQ(notifications(at_joiner, notification_conversation_ready), 1u);
    EXPECT_EQ(joiner.ports.calls,
              (std::map<std::string, int>{{"refresh_key_packages", 1}, {"send_capability_states", 1}}));

    const auto reply = welcome_reply(welcome->id, welcome->replay.nonce);
    auto entry = co_await p.b.outbox(reply.first);
    EXPECT_TRUE(entry);
    if (!entry) co_return;
    auto ack = wire::decode_envelope(entry->envelope, now, wire::kMaxCiphertextTransport);
    EXPECT_TRUE(ack);
    if (!ack) co_return;
    for (int round = 0; round < 3; ++round) {
      auto answers = co_await initiator.record(*ack, p.b.id);
      EXPECT_EQ(answers, std::vector<std::string>{"accept"}) << round;
    }
    auto at_initiator = co_await initiator.taken(router::route::presence);
    EXPECT_EQ(notifications(at_initiator, notification_conversation_ready), 1u);
    EXPECT_EQ(initiator.ports.calls["refresh_key_packages"], 1);

    co_await joiner.stop();
    co_await initiator.stop();
    co_await p.stop();
  }());
}

// A clipboard post a sealed from `text` for b over the established conversation, as b receives it.
asio::awaitable<std::optional<wire::EnvelopeV1>> clipboard_post(Pair& p, const base::Uuid& conversation,
                                                                const std::string& text, uint8_t id) {
  mls_service::PostClipboardEntry r;
  r.conversation_id = conversation;
  r.nonce = mls_testing::uuid(uint8_t(id + 1));
  r.post.post_id = mls_testing::uuid(id);
  r.post.origin_device_id = p.a.id;
  r.post.created_at_ms = static_cast<uint64_t>(mls_testing::wall_ms());
  r.post.expires_at_ms = r.post.created_at_ms + mls_service::kClipboardLifetimeMs;
  r.post.text = text;
  auto sealed = co_await mls_service::post_clipboard_entry(p.a.h(), r);
  EXPECT_TRUE(sealed);
  if (!sealed) co_return std::nullopt;
  auto e = wire::decode_envelope(sealed->envelope, r.post.created_at_ms, wire::kMaxCiphertextTransport);
  EXPECT_TRUE(e);
  if (!e) co_return std::nullopt;
  co_return std::move(*e);
}

// The clipboard texts among the mailbox items.
std::vector<std::string> posted_texts(const std::vector<ServiceInbox>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const auto* m = std::get_if<router::PeerMessage>(&item);
    if (!m) continue;
    auto content = application_wire::decode_content(m->body);
    if (!content) continue;
    if (const auto* post = std::get_if<protocol::ClipboardPost>(&*content)) out.push_back(post->text);
  }
  return out;
}

// A post that reaches the worker while the clipboard's mailbox stays full past the record's time
// limit is refused, though the worker has received its envelope by then. The peer's resend is
// handed over from what the kernel kept, and only then accepted; a further resend is a duplicate
// that hands nothing over again.
TEST(InboundRoad, APostRefusedForAFullMailboxReachesTheServiceOnItsResend) {
  Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await mls_testing::establish(p);
    Road road(co_await asio::this_coro::executor, p.b);
    road.add(router::route::clipboard, 1);
    router::PeerMessage filler;
    filler.lane = 2;
    filler.body = {0};
    EXPECT_TRUE(road.r.routes.at(router::route::clipboard).mailbox.try_send(ServiceInbox{filler}));
    auto post = co_await clipboard_post(p, conversation, "copied while the clipboard was busy", 0x40);
    if (!post) co_return;

    auto first = co_await road.record(*post, p.a.id, 200ms);
    EXPECT_EQ(first, std::vector<std::string>{"refuse"});
    auto waiting = co_await road.taken(router::route::clipboard);
    EXPECT_EQ(waiting.size(), 1u);  // the filler alone
    EXPECT_TRUE(posted_texts(waiting).empty());

    auto resent = co_await road.record(*post, p.a.id, 200ms);
    EXPECT_EQ(resent, std::vector<std::string>{"accept"});
    auto handed = co_await road.taken(router::route::clipboard);
    EXPECT_EQ(posted_texts(handed), std::vector<std::string>{"copied while the clipboard was busy"});
    auto again = co_await road.record(*post, p.a.id, 200ms);
    EXPECT_EQ(again, std::vector<std::string>{"accept"});
    auto handed_again = co_await road.taken(router::route::clipboard);
    EXPECT_TRUE(handed_again.empty());
    EXPECT_TRUE(road.memory.held.entries.empty());
    EXPECT_EQ(road.memory.held.bytes, 0u);

    co_await road.stop();
    co_await p.stop();
  }());
}

// After the phone withdrew clipboard sharing the store refuses its post and keeps nothing: the post
// is accepted (the peer must not send it again) but never reaches the clipboard service, which
// would put it on the desktop clipboard. Once shared again, a post goes through.
TEST(InboundRoad, APostTheStoreRefusedNeverReachesTheClipboard) {
  Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await mls_testing::establish(p);
    Road road(co_await asio::this_coro::executor, p.b);
    road.add(router::route::clipboard);
    const std::string clipboard = std::to_string(protocol::capability_code(protocol::Capability::clipboard));
    co_await p.b.edit_store(
        "DELETE FROM pairing_capability_grants WHERE "
        "direction = 0 AND capability = " +
        clipboard);

    auto refused = co_await clipboard_post(p, conversation, "copied after sharing was withdrawn", 0x50);
    if (!refused) co_return;
    auto answers = co_await road.record(*refused, p.a.id);
    EXPECT_EQ(answers, std::vector<std::string>{"accept"});
    auto handed = co_await road.taken(router::route::clipboard);
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(road.memory.held.entries.empty());

    co_await p.b.edit_store("INSERT INTO pairing_capability_grants SELECT device_id, 0, " + clipboard +
                            " FROM trusted_devices");
    auto shared = co_await clipboard_post(p, conversation, "copied once shared again", 0x60);
    if (!shared) co_return;
    auto later = co_await road.record(*shared, p.a.id);
    EXPECT_EQ(later, std::vector<std::string>{"accept"});
    auto handed_later = co_await road.taken(router::route::clipboard);
    EXPECT_EQ(posted_texts(handed_later), std::vector<std::string>{"copied once shared again"});

    co_await road.stop();
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::kernel
