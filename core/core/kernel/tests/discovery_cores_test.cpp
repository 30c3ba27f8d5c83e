// Two cores seeded as paired, each in a network namespace of its own on a veth pair (a local
// network of two, no relay), find each other through local discovery alone whatever the order
// things happen in: the second started 0, 1, 3 or 10 s after the first; either one shut down and
// started again on its store once they had met; the link taken down (each transport losing its
// connection, as a dead link ends them) and up again. Each time both cores publish the other as
// reachable (its reach in the reachability snapshot a live path: on this network, a tailnet,
// direct or relayed) within 5 s of the later start (of the restart, of the link coming back), and
// a clipboard post crosses each way.
//
// KORVANE_DISCOVERY_RUNS=N repeats every case N times (the stress registration runs 20, and runs
// every start gap and both restarts; a single run keeps one case of each kind) and prints, per
// case, how many runs reached the peer and the median and worst time. Needs root; skipped
// otherwise.
#include "live_cores.hpp"
#include "netns_cores.hpp"

#include "pairing_seed.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
namespace ev = core::events;
using Core = testing::LoggingCore;
using Clock = std::chrono::steady_clock;

constexpr auto kReachLimit = 5s;

int runs() {
  const char* v = std::getenv("KORVANE_DISCOVERY_RUNS");
  int n = v ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

// Whether the core's last reachability snapshot, the view its users see, lists the peer on a
// live path.
bool reachable(const Core& c, const protocol::DeviceId& peer) { return testing::connected(c.published_reach(peer)); }

// The times one case took, one per run that reached the peer, and how many runs there were.
struct Tally {
  std::string name;
  int total = 0;
  std::vector<Clock::duration> reached;

  void print() const {
    auto sorted = reached;
    std::sort(sorted.begin(), sorted.end());
    auto ms = [](Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("discovery %s: reached %zu/%d, median %ld ms, worst %ld ms\n", name.c_str(), sorted.size(), total,
                sorted.empty() ? -1L : ms(sorted[sorted.size() / 2]), sorted.empty() ? -1L : ms(sorted.back()));
    std::fflush(stdout);
  }
};

// One run: the two seeded cores on their sides of the link.
class Couple {
 public:
  Couple() : sites_(testing::CoreSites::Layout::linked) {
    if (!sites_.ok()) {
      failed_ = sites_.failed();
      return;
    }
    for (auto& c : cores_) c = std::make_unique<Core>();
    failed_ = testing::seed_pair(cores_[0]->dir.path(), cores_[1]->dir.path(), ids_);
  }
  ~Couple() {
    if (cores_[0] && cores_[1] && cores_[0]->handle && cores_[1]->handle)
      testing::shut_down_both(*cores_[0], *cores_[1], 5ms);
  }

  const std::string& failed() const { return failed_; }
  Core& core(int side) { return *cores_[side]; }

  void start(int side) {
    sites_.place(*cores_[side], side);
    cores_[side]->start();
    cores_[side]->send(core::cmd::Initialize{});
  }
  // Runs only the side's core for `d`.
  void run_alone(int side, Clock::duration d) {
    const auto end = Clock::now() + d;
    testing::run_all({cores_[side].get()}, std::chrono::seconds(60), [&] { return Clock::now() >= end; },
                     std::chrono::milliseconds(5));
  }
  template <class Pred>
  bool run(Clock::duration limit, Pred done) {
    const auto end = Clock::now() + limit;
    bool held = false;
    testing::run_both(*cores_[0], *cores_[1], std::chrono::seconds(600),
                      [&] { return (held = done()) || Clock::now() >= end; }, std::chrono::milliseconds(5));
    return held;
  }
  bool both_reachable() { return reachable(*cores_[0], ids_[1]) && reachable(*cores_[1], ids_[0]); }
  // What each side's transport and published views say, for a failure's message.
  std::string state() {
    std::string out;
    for (int side = 0; side < 2; ++side)
      out += "side " + std::to_string(side) + ": published " +
             testing::reach_text(cores_[side]->published_reach(ids_[1 - side])) + ", transport path " +
             std::to_string(testing::path_kind(*cores_[side], ids_[1 - side])) + ", snapshots " +
             std::to_string(cores_[side]->all<ev::ReachabilitySnapshot>().size()) + ", errors " + cores_[side]->errors() +
             "; ";
    return out;
  }
  bool neither_reachable() { return !reachable(*cores_[0], ids_[1]) && !reachable(*cores_[1], ids_[0]); }

  // How long from now until both publish the other as reachable, when within the limit.
  std::optional<Clock::duration> time_to_reach() {
    const auto began = Clock::now();
    if (!run(kReachLimit, [&] { return both_reachable(); })) return std::nullopt;
    return Clock::now() - began;
  }

  // A clipboard post of each core arrives on the other, once their conversation is set up (on a
  // first start the seeded conversation is completed over the connection first).
  std::string clipboard_crosses(const std::string& tag) {
    if (!testing::until_established(*cores_[0], *cores_[1], std::chrono::seconds(60), 100, 5ms))
      return "the conversation was not set up: " + cores_[0]->errors() + cores_[1]->errors();
    for (int from = 0; from < 2; ++from) {
      const std::string text = tag + " from side " + std::to_string(from);
      Core& to = *cores_[1 - from];
      cores_[from]->send(core::cmd::PostClipboard{text, false});
      bool arrived = run(30s, [&] {
        for (const auto& got : to.all<ev::ClipboardReceived>())
          if (got.entry.text == text) return true;
        return false;
      });
      if (!arrived) return "the post of side " + std::to_string(from) + " did not arrive: " + cores_[0]->errors() +
                           cores_[1]->errors();
    }
    return "";
  }

  // Shuts the side's core down and starts a new core on its store. Empty on success.
  std::string restart(int side) {
    Core& old = *cores_[side];
    old.send(core::cmd::Shutdown{});
    if (!run(30s, [&] { return !old.all<ev::Stopped>().empty(); })) return "the core did not stop";
    // The other side notices the connection end before the core comes back.
    if (!run(10s, [&] { return !reachable(*cores_[1 - side], ids_[side]); })) return "the peer stayed reachable";
    const std::string kept = old.dir.path() + "-kept";
    std::filesystem::rename(old.dir.path(), kept);
    cores_[side] = std::make_unique<Core>();
    std::filesystem::remove_all(cores_[side]->dir.path());
    std::filesystem::rename(kept, cores_[side]->dir.path());
    start(side);
    return "";
  }

  // The link goes down on side 0 and each transport loses its connection to the other; once
  // neither lists the other as reachable and 1.5 s more have passed, the link comes back.
  std::string cut_link() {
    const std::string link = "ip -n " + sites_.name(0) + " link set eth0 ";
    if (!p2p::nat_test::sh(link + "down")) return "link down";
    testing::drop_connection(*cores_[0], ids_[1]);
    testing::drop_connection(*cores_[1], ids_[0]);
    if (!run(10s, [&] { return neither_reachable(); })) return "still reachable with the link down";
    run(1500ms, [] { return false; });
    if (!p2p::nat_test::sh(link + "up")) return "link up";
    return "";
  }

 private:
  testing::CoreSites sites_;
  std::unique_ptr<Core> cores_[2];
  protocol::DeviceId ids_[2];
  std::string failed_;
};

class DiscoveryCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }

  // Runs one case runs() times, each on a fresh couple: `setup` brings the couple to the moment
  // the time is taken from; then both must reach each other within 5 s and a clipboard post must
  // cross. A fatal failure in `setup` ends the test, as it would in the loop itself.
  template <class Setup>
  void repeat_case(const std::string& name, const std::string& label, Setup setup) {
    Tally tally{name};
    for (int run = 0; run < runs(); ++run) {
      SCOPED_TRACE(tally.name + ", run " + std::to_string(run));
      ++tally.total;
      Couple couple;
      ASSERT_EQ(couple.failed(), "");
      setup(couple);
      if (HasFatalFailure()) return;
      auto took = couple.time_to_reach();
      EXPECT_TRUE(took) << couple.state();
      if (!took) continue;
      tally.reached.push_back(*took);
      EXPECT_EQ(couple.clipboard_crosses(label), "");
    }
    tally.print();
  }
};

// The second core starts `gap` after the first; both reach each other within 5 s of its start.
TEST_F(DiscoveryCores, PairedCoresFindEachOtherWhateverTheStartOrder) {
  std::vector<int> gaps = runs() > 1 ? std::vector{0, 1, 3, 10} : std::vector{3};
  for (int gap : gaps) {
    repeat_case("second started " + std::to_string(gap) + " s after the first", "gap " + std::to_string(gap),
                [gap](Couple& couple) {
                  couple.start(0);
                  couple.run_alone(0, std::chrono::seconds(gap));
                  couple.start(1);
                });
    if (HasFatalFailure()) return;
  }
}

// Once they have met, one core is shut down and started again on its store; both reach each other
// within 5 s of the new start.
TEST_F(DiscoveryCores, PairedCoresFindEachOtherAgainAfterEitherRestarts) {
  std::vector<int> sides = runs() > 1 ? std::vector{0, 1} : std::vector{1};
  for (int side : sides) {
    repeat_case(std::string(side == 0 ? "first" : "second") + " core restarted", "restart " + std::to_string(side),
                [side](Couple& couple) {
                  couple.start(0);
                  couple.start(1);
                  ASSERT_TRUE(couple.run(30s, [&] { return couple.both_reachable(); })) << couple.state();
                  ASSERT_EQ(couple.restart(side), "");
                });
    if (HasFatalFailure()) return;
  }
}

// Once they have met, the link goes down until neither lists the other, and comes back: both
// reach each other within 5 s of the link coming up.
TEST_F(DiscoveryCores, PairedCoresFindEachOtherAgainWhenTheLinkComesBack) {
  repeat_case("link down and up again", "link", [](Couple& couple) {
    couple.start(0);
    couple.start(1);
    ASSERT_TRUE(couple.run(30s, [&] { return couple.both_reachable(); })) << couple.state();
    ASSERT_EQ(couple.cut_link(), "");
  });
}

}  // namespace
}  // namespace korvane::kernel
