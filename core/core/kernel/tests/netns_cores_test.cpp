// The mirror and transfer services between two cores on their real components, each in a network
// namespace of its own. With a js-libp2p circuit relay as their only path: mirroring is refused on
// the relayed path from either side and nothing of a session goes out, and a file larger than
// 8 MiB is offered and accepted with a warning but never served, while a smaller one lands
// byte-identical. On a veth pair: a live mirror session across a cut of the path, resumed with the
// "session_resume" switch on and ended without it.
#include "live_cores.hpp"
#include "netns_cores.hpp"

#include "pairing_seed.hpp"
#include "test_hosts.hpp"

#include <korvane/live_stream/component_links.hpp>

#include <base/clock.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
using storage::testing::TempDir;
using testing::cli;
using testing::read_all;

using Core = testing::LoggingCore;

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

class RelayedCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    sites.emplace(testing::CoreSites::Layout::relayed);
    ASSERT_TRUE(sites->ok()) << sites->failed();
    ASSERT_EQ(testing::seed_pair(first.dir.path(), second.dir.path(), ids), "");
    // Beside the seeded message and clipboard grants: send_file (3), screen_share (18) and
    // remote_control (19) both ways, the last two understood.
    for (auto* c : {&first, &second})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, d.direction, g.capability FROM "
                    "trusted_devices, (SELECT 0 AS direction UNION SELECT 1) d, (SELECT 3 AS capability UNION "
                    "SELECT 18 UNION SELECT 19) g; UPDATE trusted_devices SET understood_capabilities = 786432;"
                    "SELECT count(*) FROM pairing_capability_grants;"),
                "10\n");
    ASSERT_EQ(testing::start_on_sites(*sites, first, second, ids, std::chrono::milliseconds(5)), "")
        << first.errors() << second.errors();
  }
  void TearDown() override {
    if (first.handle) testing::shut_down_both(first, second, std::chrono::milliseconds(5));
  }

  std::optional<testing::CoreSites> sites;
  Core first, second;
  protocol::DeviceId ids[2];
};

std::vector<core::MirrorView> mirror_views(const Core& c) {
  std::vector<core::MirrorView> out;
  for (const auto& e : c.all<ev::MirrorChanged>()) out.push_back(e.view);
  return out;
}

// The first core shows its screen (a host that captures), the second views (the desktop's host).
// A request from the viewer and a share from the shown side each stop at once on their own core
// with path_not_supported; an offer sent all the same, sealed by the shown side's worker, opens
// no window on the viewer. Neither core's peer hears of a session; nothing is captured.
TEST_F(RelayedCores, MirroringIsRefusedOnARelayedPath) {
  Core &phone = first, &desktop = second;
  auto phone_host = std::make_shared<mirror_service::testing::Host>(phone.io.get_executor(), 1);
  auto desktop_host = std::make_shared<mirror_service::testing::Host>(desktop.io.get_executor(), 2);
  core::install_mirror_host(*phone.handle, phone_host);
  core::install_mirror_host(*desktop.handle, desktop_host);
  for (auto* c : {&phone, &desktop}) c->send(core::cmd::SetAppForeground{true});
  using Phase = core::MirrorPhase;
  using Reason = protocol::MirrorStopReason;
  auto stopped = [](const Core& c) {
    auto views = mirror_views(c);
    return !views.empty() && views.back().state.phase == Phase::stopped;
  };

  struct Case {
    const char* name;
    Core& from;
    Core& other;
    core::CoreCommand start;
    core::MirrorRole role;
    protocol::DeviceId peer;
  };
  const Case cases[] = {
      {"viewer request", desktop, phone, core::cmd::StartMirror{ids[0], true}, core::MirrorRole::viewer, ids[0]},
      {"unrequested share", phone, desktop, core::cmd::ShareMirror{ids[1], true}, core::MirrorRole::shown, ids[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from_views = mirror_views(c.from).size(), other_views = mirror_views(c.other).size();
    c.from.send(c.start);
    ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(20),
                         [&] { return mirror_views(c.from).size() > from_views && stopped(c.from); }))
        << c.from.errors();
    // The one view is the stopped one: no session was entered first.
    auto views = mirror_views(c.from);
    ASSERT_EQ(views.size(), from_views + 1);
    EXPECT_EQ(views.back().state.reason, Reason::path_not_supported);
    EXPECT_EQ(views.back().role, c.role);
    EXPECT_EQ(views.back().peer_device_id, c.peer);
    EXPECT_FALSE(views.back().session_id.has_value());
    // The peer is never asked.
    run_both(phone, desktop, std::chrono::seconds(3), [] { return false; });
    EXPECT_EQ(mirror_views(c.other).size(), other_views);
  }

  // An offer that the shown side's own checks would never send, sealed and sent by its worker
  // over the relayed path: once the viewer took it (the shown side's outbox marks it delivered), the viewer
  // has opened no window and shows no session.
  live_stream::ComponentLinks links(phone.reach, base::system_clock());
  protocol::MirrorOffer offer;
  offer.width = 1920;
  offer.height = 1200;
  offer.fps = 60;
  offer.key.fill(7);
  offer.media_salt = {1, 1, 1, 1};
  offer.feedback_salt = {2, 2, 2, 2};
  offer.input_salt = {3, 3, 3, 3};
  offer.status_salt = {4, 4, 4, 4};
  std::optional<std::optional<std::string>> sent;
  // Delivered outbox rows are kept in state 1: the offer's row, delivered and nothing else waiting.
  const std::string delivered_since = "SELECT sum(state = 1) > 0 AND sum(state = 0) = 0 FROM outbox WHERE created_at_ms >= " +
                                      std::to_string(base::system_clock().now_ms()) + ";";
  asio::co_spawn(
      phone.io,
      [&]() -> asio::awaitable<void> {
        live_stream::SessionId session;
        session.fill(0x5a);
        sent = co_await links.send_step(ids[1], session, protocol::MirrorStep{offer});
      },
      asio::detached);
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(20), [&] { return sent.has_value(); }));
  ASSERT_EQ(*sent, std::nullopt);
  int polls = 0;
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(60), [&] {
    return ++polls % 50 == 0 && cli(phone.dir.db(), delivered_since) == "1\n";
  })) << cli(phone.dir.db(), "SELECT state, attempt_count, created_at_ms FROM outbox;");
  const size_t desktop_views = mirror_views(desktop).size();
  run_both(phone, desktop, std::chrono::seconds(3), [] { return false; });
  EXPECT_EQ(mirror_views(desktop).size(), desktop_views);
  {
    std::lock_guard lock(desktop_host->mu);
    EXPECT_TRUE(desktop_host->opened.empty());
  }
  {
    std::lock_guard lock(phone_host->mu);
    EXPECT_TRUE(phone_host->captures.empty());
  }
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
  EXPECT_EQ(testing::path_kind(phone, ids[1]), 3);
}

// Writes `size` random bytes to a file of that name in `dir`; answers the bytes.
std::string random_file(TempDir& dir, const std::string& name, size_t size) {
  std::string data(size, '\0');
  std::mt19937 random{uint32_t(size)};
  for (auto& c : data) c = char(random());
  std::ofstream(dir.file(name), std::ios::binary) << data;
  return data;
}

// An 8 000 000-byte file goes over the relayed path without a word; a 9 000 000-byte one (over
// 8 MiB) is offered with a warning on the offering core, accepted with a warning on the receiving
// core, and its chunk requests are never answered: nothing of it reaches the receiving folder.
TEST_F(RelayedCores, OnlyFilesUpTo8MiBAreServedOverARelayedPath) {
  TempDir files;
  const std::string into = files.file("received");
  auto offer = [&](const std::string& name) {
    const size_t before = second.all<ev::FileOfferReceived>().size();
    first.send(core::cmd::OfferFile{files.file(name), {ids[1]}});
    EXPECT_TRUE(run_both(first, second, std::chrono::seconds(30),
                         [&] { return second.all<ev::FileOfferReceived>().size() > before; }))
        << first.errors();
    return second.all<ev::FileOfferReceived>().back();
  };
  auto completed = [&](const auto& id) {
    for (const auto& c : second.all<ev::FileTransferCompleted>())
      if (c.transfer_id == id) return true;
    return false;
  };

  const std::string small = random_file(files, "small.bin", 8'000'000);
  auto small_offer = offer("small.bin");
  ASSERT_EQ(small_offer.size_bytes, 8'000'000u);
  second.send(core::cmd::AcceptFileOffer{small_offer.transfer_id, into});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(180), [&] { return completed(small_offer.transfer_id); }))
      << first.errors() << second.errors();
  EXPECT_EQ(read_all(into + "/small.bin"), small);
  EXPECT_EQ(first.errors(), "");
  EXPECT_EQ(second.errors(), "");

  random_file(files, "large.bin", 9'000'000);
  auto large_offer = offer("large.bin");
  ASSERT_EQ(large_offer.size_bytes, 9'000'000u);
  EXPECT_EQ(first.errors(), "needs_direct_path ");
  second.send(core::cmd::AcceptFileOffer{large_offer.transfer_id, into});
  ASSERT_TRUE(run_both(first, second, std::chrono::seconds(20), [&] { return !second.errors().empty(); }));
  EXPECT_EQ(second.errors(), "needs_direct_path ");
  // Requests go out on every tick; none is answered.
  run_both(first, second, std::chrono::seconds(10), [] { return false; });
  EXPECT_FALSE(completed(large_offer.transfer_id));
  for (const auto& entry : std::filesystem::directory_iterator(into)) {
    if (entry.path().filename() == "small.bin") continue;
    EXPECT_EQ(entry.file_size(), 0u) << entry.path();
  }
  EXPECT_EQ(first.errors(), "needs_direct_path ");
  EXPECT_EQ(second.errors(), "needs_direct_path ");
  EXPECT_EQ(testing::path_kind(second, ids[0]), 3);
}

// A live mirror session between two cores on a veth pair (the local network: the direct profile),
// the first core showing its screen, the second viewing it; then the path is cut: nftables in the
// shown side's namespace drops every packet between them and each transport loses its connection
// to the other, as a dead path makes it; after 1.5 s the packets pass again.
class MirrorCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    sites.emplace(testing::CoreSites::Layout::linked);
    ASSERT_TRUE(sites->ok()) << sites->failed();
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(),
                    "INSERT INTO pairing_capability_grants SELECT device_id, d.direction, 18 FROM trusted_devices, "
                    "(SELECT 0 AS direction UNION SELECT 1) d; UPDATE trusted_devices SET understood_capabilities = 786432;"),
                "");
    ASSERT_EQ(testing::start_on_sites(*sites, phone, desktop, ids, std::chrono::milliseconds(5)), "");
    phone_host = std::make_shared<mirror_service::testing::Host>(phone.io.get_executor(), 1);
    desktop_host = std::make_shared<mirror_service::testing::Host>(desktop.io.get_executor(), 2);
    core::install_mirror_host(*phone.handle, phone_host);
    core::install_mirror_host(*desktop.handle, desktop_host);
    for (auto* c : {&phone, &desktop}) c->send(core::cmd::SetAppForeground{true});
  }
  void TearDown() override {
    // The path switches are the process's: a case that turned one off leaves it on again.
    kernel::path_switch_flag(kernel::PathSwitch::session_resume).store(true);
    if (sites) p2p::nat_test::sh(nft() + "delete table inet kvcut");
    if (phone.handle) testing::shut_down_both(phone, desktop, std::chrono::milliseconds(5));
  }

  std::string nft() const { return "ip netns exec " + sites->name(0) + " nft "; }
  static bool shows(const Core& c, core::MirrorPhase phase) {
    auto views = mirror_views(c);
    return !views.empty() && views.back().state.phase == phase;
  }
  bool wait_for(Core& c, core::MirrorPhase phase, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return run_both(phone, desktop, limit, [&] { return shows(c, phase); });
  }

  // The desktop asks, the phone allows and grants its capture; both live, 60 frames shown.
  void go_live() {
    using Phase = core::MirrorPhase;
    desktop.send(core::cmd::StartMirror{ids[0], false});
    ASSERT_TRUE(wait_for(phone, Phase::awaiting_consent)) << phone.errors() << desktop.errors();
    const auto id = *mirror_views(phone).back().session_id;
    phone.send(core::cmd::DecideMirrorRequest{id, true, false});
    ASSERT_TRUE(wait_for(phone, Phase::awaiting_projection)) << phone.errors();
    phone.send(core::cmd::MirrorProjectionResult{id, true, 2560, 1600});
    ASSERT_TRUE(wait_for(desktop, Phase::live)) << desktop.errors();
    ASSERT_TRUE(wait_for(phone, Phase::live)) << phone.errors();
    window = desktop_host->window(0);
    ASSERT_TRUE(window);
    ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(20), [&] { return window->frames.load() >= 60; }));
  }

  // Cuts the path and gives it back 1.5 s later; answers when the cut began.
  std::chrono::steady_clock::time_point cut() {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "add table inet kvcut"));
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "'add chain inet kvcut in { type filter hook input priority 0; }'"));
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "'add chain inet kvcut out { type filter hook output priority 0; }'"));
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "add rule inet kvcut in iifname eth0 drop"));
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "add rule inet kvcut out oifname eth0 drop"));
    testing::drop_connection(phone, ids[1]);
    testing::drop_connection(desktop, ids[0]);
    run_both(phone, desktop, std::chrono::seconds(2), [&] {
      return std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(1500);
    });
    EXPECT_TRUE(p2p::nat_test::sh(nft() + "delete table inet kvcut"));
    return began;
  }

  std::optional<testing::CoreSites> sites;
  Core phone, desktop;
  protocol::DeviceId ids[2];
  std::shared_ptr<mirror_service::testing::Host> phone_host, desktop_host;
  std::shared_ptr<mirror_service::testing::Window> window;
};

// With "session_resume" on, the shown side's sender opens a new screen stream within 8 s of the
// cut and the session stays live on both sides: the first frame shown after the cut is a key
// frame, the frames go on in order (the viewer's opener refuses none as replayed), and feedback
// sealed on the new stream keeps the sender's feedback limit from ending the session.
TEST_F(MirrorCut, WithResumeTheSessionGoesOnAcrossACut) {
  go_live();
  if (HasFatalFailure()) return;
  const size_t before = window->shown_frames().size();
  const auto began = cut();
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(15), [&] { return window->shown_frames().size() >= before + 60; }))
      << phone.errors() << desktop.errors();
  const auto frames = window->shown_frames();
  size_t first_after = before;
  while (first_after < frames.size() && frames[first_after].at < began) ++first_after;
  ASSERT_LT(first_after, frames.size());
  EXPECT_LT(frames[first_after].at - began, std::chrono::seconds(8));
  EXPECT_TRUE(frames[first_after].key) << "the first frame after the cut is a key frame";
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i].timestamp, frames[i - 1].timestamp) << i;
  // Well past the feedback limit (5 s) and the viewer's grace (10 s), both still live.
  run_both(phone, desktop, std::chrono::seconds(12), [] { return false; });
  EXPECT_TRUE(shows(phone, core::MirrorPhase::live)) << phone.errors();
  EXPECT_TRUE(shows(desktop, core::MirrorPhase::live)) << desktop.errors();
  EXPECT_GT(window->shown_frames().size(), frames.size() + 300);
  EXPECT_EQ(window->ended.load(), -1);
}

// With the switch off, the sender gives up at once and the session ends peer_gone on both sides.
TEST_F(MirrorCut, WithoutResumeACutEndsTheSessionPeerGone) {
  go_live();
  if (HasFatalFailure()) return;
  kernel::path_switch_flag(kernel::PathSwitch::session_resume).store(false);
  cut();
  for (auto* c : {&phone, &desktop}) {
    ASSERT_TRUE(wait_for(*c, core::MirrorPhase::stopped)) << c->errors();
    EXPECT_EQ(mirror_views(*c).back().state.reason, protocol::MirrorStopReason::peer_gone);
  }
  EXPECT_EQ(window->ended.load(), int(protocol::MirrorStopReason::peer_gone));
  std::lock_guard lock(phone_host->mu);
  ASSERT_EQ(phone_host->captures.size(), 1u);
  EXPECT_TRUE(phone_host->captures[0]->stopped.load());
}

}  // namespace
}  // namespace korvane::kernel
