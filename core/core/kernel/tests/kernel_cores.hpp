// Cores started as korvaned starts them (the kernel's components and their service factory on a
// real encrypted store), on contexts the test runs, for the tests that run two of them against
// each other inside a network namespace of their own. Include it from one unit per binary.
#pragma once

#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/core/shared_types.hpp>
#include <korvane/core/start.hpp>
#include <korvane/storage/worker.hpp>

#include "../../../storage/tests/sqlcipher_cli.hpp"
#include "../../../storage/tests/test_util.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::kernel::testing {

// True inside the network namespace the test's wrapper made.
inline bool in_own_namespace() {
  const char* v = std::getenv("KORVANE_IN_VETH_NAMESPACE");
  return v != nullptr && std::string_view(v) == "1";
}

// SQL on the database file through the sqlcipher command line, keyed as the store keys it.
inline std::string cli(const std::string& db, const std::string& sql) {
  return storage::testing::sqlcipher_cli(db, storage::testing::test_secret(), sql);
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One core on the real components. A test's core type derives from it and adds
// note(const core::CoreEvent&), which run_both calls for every event the core publishes.
struct CoreOnComponents {
  storage::testing::TempDir dir;
  asio::io_context io;
  // The pool for blocking work the components are given, as korvaned gives them its own; made by
  // start() (so a core built before a fork gets its threads in the child that starts it).
  std::optional<asio::thread_pool> blocking;
  std::optional<core::CoreHandle> handle;
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  // The core's context as the services receive it.
  std::optional<async::watch::Receiver<core::CoreContext>> context;
  // The services' channel to the kernel, for a test that asks for a notice as a service would.
  std::optional<async::mpsc::Sender<core::ServiceOutbound>> outbound;
  // The components the services reach, for a test that acts on the transport itself.
  std::shared_ptr<const ServiceComponents> reach;
  // The clocks and random source the core starts with; a test may set its own before start().
  core::Environment env = core::default_environment();
  // A network namespace (an open descriptor of it) the core lives in, for a test that gives each
  // core a network of its own: its context then runs only with the thread inside that namespace,
  // so every socket the core opens is opened there. -1: the thread's own namespace.
  int netns = -1;

  // Moves the running thread into the core's namespace, when it has one.
  void enter() const {
    if (netns < 0) return;
    ASSERT_EQ(setns(netns, CLONE_NEWNET), 0) << "could not enter the core's network namespace";
  }

  void start() {
    enter();
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    ASSERT_TRUE(opened.has_value());
    auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    ASSERT_TRUE(owner.has_value());
    ComponentOptions options;
    options.io = &io;
    blocking.emplace(2);
    options.blocking = blocking->get_executor();
    auto built = components(*owner, options);
    reach = built.reach;
    core::StartOptions start;
    start.kernel = make_kernel(std::move(built.ports));
    start.env = env;
    start.services = [this, factory = std::move(built.services)](const services::ServiceSpec& spec,
                                                                 const services::SharedHandles& handles,
                                                                 const std::optional<hosts::HostReceivers>& hosts) {
      if (!context) context.emplace(handles.context);
      if (!outbound) outbound.emplace(handles.outbound);
      return factory(spec, handles, hosts);
    };
    handle.emplace(
        core::start_core(io.get_executor(), runtime_storage(*owner), std::nullopt, 64, 1024, std::move(start)));
    events.emplace(core::subscribe(*handle));
  }

  void send(core::CoreCommand c) { ASSERT_TRUE(core::send_command(*handle, std::move(c))); }

  // Hands every event published so far to `note`; a lagged receiver goes on from where it is.
  template <class Note>
  void drain(Note&& note) {
    for (;;) {
      auto got = events->try_recv();
      if (!got) {
        if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
        return;
      }
      note(*got);
    }
  }
};

// Copies the store of a stopped core into another core's folder, for a test that starts the core
// again (as `to`) on its store as it was left.
inline void copy_store(const CoreOnComponents& from, CoreOnComponents& to) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(from.dir.path()))
    fs::copy(entry.path(), fs::path(to.dir.path()) / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// How the snapshot says `peer` can be reached; none when it does not list the peer.
inline std::optional<shared::PeerReach> reach_of(const core::events::ReachabilitySnapshot& snapshot,
                                                 const protocol::DeviceId& peer) {
  std::optional<shared::PeerReach> out;
  for (const auto& p : snapshot.peers)
    if (p.device_id == peer) out = p.reach;
  return out;
}

// Whether a published reach is a live connection: the local network, a tailnet, direct or relayed.
inline bool connected(std::optional<shared::PeerReach> reach) {
  using R = shared::PeerReach;
  return reach == R::LocalNetwork || reach == R::Tailnet || reach == R::Direct || reach == R::Relayed;
}

inline std::string reach_text(std::optional<shared::PeerReach> reach) {
  return reach ? std::string(shared::peer_reach_name(*reach)) : std::string("unlisted");
}

// A core that keeps every event it published, for the tests to look through.
struct LoggingCore : CoreOnComponents {
  std::vector<core::CoreEvent> seen;

  void note(const core::CoreEvent& e) { seen.push_back(e); }

  // The published events of one kind, oldest first.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    return out;
  }
  // How the core's last reachability snapshot says `peer` can be reached; none before the first
  // snapshot and when it does not list the peer.
  std::optional<shared::PeerReach> published_reach(const protocol::DeviceId& peer) const {
    for (auto e = seen.rbegin(); e != seen.rend(); ++e)
      if (const auto* r = std::get_if<core::events::ReachabilitySnapshot>(&*e)) return reach_of(*r, peer);
    return std::nullopt;
  }
  // The codes of the published error events, each followed by a space.
  std::string errors() const {
    std::string out;
    for (const auto& e : all<core::events::Error>()) out += std::string(core::error_text(e.code)) + " ";
    return out;
  }
};

// Runs every core's context in turns of `slice` until `done` holds (true) or `limit` has passed.
template <class C, class Pred>
bool run_all(std::initializer_list<C*> cores, std::chrono::seconds limit, Pred done,
             std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto* c : cores) {
      c->enter();
      c->io.run_for(slice);
      c->drain([c](const core::CoreEvent& e) { c->note(e); });
    }
    if (done()) return true;
  }
  return false;
}

template <class C, class Pred>
bool run_both(C& a, C& b, std::chrono::seconds limit, Pred done,
              std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
  return run_all({&a, &b}, limit, done, slice);
}

// Runs both cores until each store holds one established direct conversation, reading the stores
// on every `every`-th turn only (the reads start the SQLCipher shell).
template <class C>
bool until_established(C& a, C& b, std::chrono::seconds limit, int every,
                       std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
  auto established = [](C& c) {
    return cli(c.dir.db(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
  };
  int polls = 0;
  return run_both(a, b, limit, [&] { return ++polls % every == 0 && established(a) && established(b); }, slice);
}

// Shuts both cores down and runs them until each has published that it stopped (30 s at most).
template <class C>
void shut_down_both(C& a, C& b, std::chrono::milliseconds slice = std::chrono::milliseconds(20)) {
  for (auto* c : {&a, &b}) c->send(core::cmd::Shutdown{});
  (void)run_both(a, b, std::chrono::seconds(30), [&] {
    return !a.template all<core::events::Stopped>().empty() && !b.template all<core::events::Stopped>().empty();
  }, slice);
}

}  // namespace korvane::kernel::testing
