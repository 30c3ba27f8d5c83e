#include <korvane/daemon/coding_sessions.hpp>

#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>
#include <system_error>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::daemon::coding_sessions {
namespace fs = std::filesystem;
namespace ev = hosts::coding_host_event;
using Socket = asio::local::stream_protocol::socket;

// ---- Registry ----

std::vector<SessionCopy> Registry::snapshot() const {
  std::vector<SessionCopy> out;
  {
    std::lock_guard lock(mu);
    out.reserve(entries.size());
    for (const auto& [id, e] : entries) out.push_back(SessionCopy{e.meta, e.held, e.activity});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionCopy& a, const SessionCopy& b) { return a.meta.started_at_ms < b.meta.started_at_ms; });
  return out;
}

bool Registry::deliver(const std::string& session, coding::WireMessage request) {
  std::lock_guard lock(mu);
  auto it = entries.find(session);
  if (it == entries.end() || !it->second.requests) return false;
  return static_cast<bool>(it->second.requests->try_send(std::move(request)));
}

// ---- The folder ----

std::optional<fs::path> sessions_dir(const std::function<std::optional<std::string>(const char*)>& env) {
  auto runtime = env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  const fs::path dir = fs::path(*runtime) / "korvane" / "sessions";
  // Each missing folder on the way is made private.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<fs::path> sessions_dir() {
  return sessions_dir([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::vector<fs::path> list_sockets(const fs::path& dir, uid_t uid) {
  std::vector<fs::path> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    struct stat est {};
    if (::lstat(entry.path().c_str(), &est) != 0) continue;
    if (S_ISSOCK(est.st_mode) && est.st_uid == uid) out.push_back(entry.path());
  }
  return out;
}

namespace {

// ---- One connection ----

struct Shared {
  std::shared_ptr<Registry> registry;
  async::mpsc::Sender<SessionUpdate> updates;
};

// Values handed to an awaited call are built in named locals first: GCC 12 may destroy a
// temporary made inside a co_await operand twice.
asio::awaitable<void> report(Shared& shared, SessionUpdate u) {
  // A closed channel drops the update; serving goes on.
  (void)co_await shared.updates.send(std::move(u));
}

asio::awaitable<void> report_sessions(Shared& shared) {
  SessionUpdate u = update::SessionsChanged{shared.registry->snapshot()};
  co_await report(shared, std::move(u));
}

asio::awaitable<void> write_requests(std::shared_ptr<Socket> socket, async::mpsc::Receiver<coding::WireMessage> queue) {
  std::string frame;
  for (;;) {
    auto request = co_await queue.recv();
    if (!request) co_return;
    frame.clear();
    coding::append_wire_message(frame, *request);
    std::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the queue closes with this task
  }
}

class Connection {
 public:
  Connection(Shared& shared, async::mpsc::Sender<coding::WireMessage> requests)
      : shared_(shared), requests_(std::move(requests)) {}

  asio::awaitable<void> handle(coding::WireMessage message) {
    if (auto* meta = std::get_if<coding::Meta>(&message)) co_return co_await on_meta(std::move(*meta));
    if (auto* out = std::get_if<coding::Output>(&message)) {
      if (!session_) co_return;
      SessionUpdate u = ev::Output{*session_, out->offset, std::move(out->bytes)};
      co_await report(shared_, std::move(u));
      co_return;
    }
    if (auto* screen = std::get_if<coding::Snapshot>(&message)) {
      if (!session_) co_return;
      SessionUpdate u = ev::Screen{*session_, screen->offset, std::move(screen->bytes)};
      co_await report(shared_, std::move(u));
      co_return;
    }
    if (auto* ack = std::get_if<coding::Ack>(&message)) {
      if (!session_) co_return;
      SessionUpdate u = ev::Ack{*session_, *ack};
      co_await report(shared_, std::move(u));
      co_return;
    }
    if (auto* event = std::get_if<coding::Event>(&message)) co_return co_await on_event(std::move(*event));
    if (auto* exit = std::get_if<coding::Exit>(&message)) {
      auto id = std::exchange(session_, std::nullopt);
      inserted_.reset();
      if (!id) co_return;
      erase(*id);
      SessionUpdate u = ev::Ended{*id, exit->status};
      co_await report(shared_, std::move(u));
      co_await report_sessions(shared_);
    }
    // Hello, Input, Hook, Resume and unknown kinds are dropped.
  }

  // At the end of the connection: its session leaves the registry.
  asio::awaitable<void> finish() {
    auto id = std::exchange(session_, std::nullopt);
    if (id && erase(*id)) co_await report_sessions(shared_);
  }

 private:
  bool erase(const std::string& id) {
    std::lock_guard lock(shared_.registry->mu);
    return shared_.registry->entries.erase(id) != 0;
  }

  asio::awaitable<void> on_meta(coding::Meta meta) {
    std::string id = meta.session;
    {
      std::lock_guard lock(shared_.registry->mu);
      auto& entries = shared_.registry->entries;
      // A connection that names a new id gives up the entry it made under the old one, which
      // would otherwise stay listed with nobody behind it.
      if (session_ && *session_ != id && inserted_ == *session_) entries.erase(*session_);
      if (auto it = entries.find(id); it != entries.end()) {
        it->second.meta = std::move(meta);
        if (inserted_ != id) inserted_.reset();
      } else {
        entries.emplace(id, HostedSession{std::move(meta), {}, {}, requests_});
        inserted_ = id;
      }
    }
    session_ = std::move(id);
    co_await report_sessions(shared_);
  }

  asio::awaitable<void> on_event(coding::Event event) {
    if (!session_) co_return;
    bool changed = false;
    {
      std::lock_guard lock(shared_.registry->mu);
      auto it = shared_.registry->entries.find(*session_);
      if (it == shared_.registry->entries.end()) co_return;
      auto& e = it->second;
      const auto held_before = e.held;
      const auto activity_before = e.activity;
      std::visit(
          [&e](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, coding::event::Working>) {
              e.activity = {hosts::CodingActivityKind::working, {}};
            } else if constexpr (std::is_same_v<T, coding::event::NeedsYou>) {
              e.activity = {hosts::CodingActivityKind::needs_you, v.text};
            } else if constexpr (std::is_same_v<T, coding::event::Done> || std::is_same_v<T, coding::event::Idle>) {
              e.activity = {hosts::CodingActivityKind::idle, {}};
            } else if constexpr (std::is_same_v<T, coding::event::Held>) {
              e.held = v.seqs;
            }
          },
          event);
      changed = e.held != held_before || !(e.activity == activity_before);
    }
    const bool attention =
        std::holds_alternative<coding::event::NeedsYou>(event) || std::holds_alternative<coding::event::Done>(event);
    if (attention) {
      SessionUpdate u = ev::Attention{*session_, std::move(event)};
      co_await report(shared_, std::move(u));
    }
    if (changed) co_await report_sessions(shared_);
  }

  Shared& shared_;
  async::mpsc::Sender<coding::WireMessage> requests_;
  std::optional<std::string> session_;
  std::optional<std::string> inserted_;  // the id whose entry this connection made
};

asio::awaitable<void> serve(std::shared_ptr<Socket> socket, Shared shared) {
  std::error_code ec;
  const std::string hello = coding::encode_wire_message(coding::Hello{coding::Role::daemon, 1});
  co_await asio::async_write(*socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto [requests, queue] = async::mpsc::channel<coding::WireMessage>(kRequestQueue);
  // The writer shares this task's strand, so the socket is never used from two threads at once.
  asio::co_spawn(co_await asio::this_coro::executor, write_requests(socket, std::move(queue)), asio::detached);
  Connection connection(shared, requests);
  // Bytes are read straight into `buffer` after the `filled` bytes already there, and frames are
  // decoded where they lie; what is left of a frame moves to the front once per read, not once
  // per frame. The buffer grows only for a frame longer than a read.
  std::vector<char> buffer(kReadSize);
  size_t start = 0, filled = 0;
  for (bool open = true; open;) {
    size_t used = 0;
    auto decoded = coding::decode_wire_message(std::string_view(buffer.data() + start, filled - start), used);
    start += used;
    if (std::holds_alternative<coding::WireError>(decoded)) break;
    if (std::holds_alternative<coding::NeedMore>(decoded)) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
      if (buffer.size() < filled + kReadSize) buffer.resize(filled + kReadSize);
      size_t n = co_await socket->async_read_some(asio::buffer(buffer.data() + filled, kReadSize),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) n = 0;
      filled += n;
      if (n == 0) open = false;
      continue;
    }
    auto message = std::move(std::get<coding::WireMessage>(decoded));
    co_await connection.handle(std::move(message));
  }
  // The writer ends on the closed queue or the closed socket.
  requests.close();
  socket->close(ec);
  co_await connection.finish();
}

bool socket_address_fits(const fs::path& path) {
  const std::string& s = path.native();
  return s.find('\0') == std::string::npos && s.size() < sizeof(sockaddr_un::sun_path);
}

asio::awaitable<void> connect(fs::path path, Shared shared, async::mpsc::Sender<fs::path> done, HostOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Socket>(ex);
  std::error_code ec = std::make_error_code(std::errc::filename_too_long);
  if (socket_address_fits(path))
    co_await socket->async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await async::sleep_for(options.connect_retry);
  } else {
    co_await serve(std::move(socket), std::move(shared));
  }
  (void)done.try_send(std::move(path));
}

asio::awaitable<void> watch_sessions(fs::path dir, Shared shared, HostOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto [done, finished] = async::mpsc::unbounded_channel<fs::path>();
  std::set<fs::path> connected;
  const uid_t uid = ::getuid();
  for (;;) {
    for (;;) {
      auto got = finished.try_recv();
      if (!got) break;
      connected.erase(*got);
    }
    for (auto& path : list_sockets(dir, uid)) {
      if (!connected.insert(path).second) continue;
      (void)async::spawn(ex, connect(path, shared, done, options));
    }
    co_await async::sleep_for(options.listing_period);
  }
}

// ---- Towards the core ----

std::vector<hosts::CodingHostSession> without_held(const std::vector<SessionCopy>& copies) {
  std::vector<hosts::CodingHostSession> out;
  out.reserve(copies.size());
  for (const auto& c : copies) out.push_back(hosts::CodingHostSession{c.meta, c.activity});
  return out;
}

class Forwarder {
 public:
  Forwarder(std::shared_ptr<Registry> registry, std::shared_ptr<DaemonCodingHost::Sink> sink)
      : registry_(std::move(registry)), sink_(std::move(sink)) {}

  asio::awaitable<void> run(async::mpsc::Receiver<SessionUpdate> updates) {
    for (;;) {
      auto got = co_await updates.recv();
      if (!got) co_return;
      if (switch_receiver()) {
        auto batch = sessions_batch(registry_->snapshot());
        co_await hand(std::move(batch));
      }
      if (std::holds_alternative<update::Attached>(*got)) continue;
      if (auto* changed = std::get_if<update::SessionsChanged>(&*got)) {
        auto batch = sessions_batch(changed->sessions);
        co_await hand(std::move(batch));
        continue;
      }
      std::vector<hosts::CodingHostEvent> one;
      std::visit(
          [&one](auto& u) {
            using T = std::decay_t<decltype(u)>;
            if constexpr (!std::is_same_v<T, update::SessionsChanged> && !std::is_same_v<T, update::Attached>)
              one.emplace_back(std::move(u));
          },
          *got);
      co_await hand(std::move(one));
    }
  }

 private:
  // True when a newer receiver was attached since the last look; the held lists are then sent again.
  bool switch_receiver() {
    std::lock_guard lock(sink_->mu);
    if (sink_->generation == generation_) return false;
    generation_ = sink_->generation;
    out_ = sink_->sender;
    held_sent_.clear();
    return true;
  }

  std::vector<hosts::CodingHostEvent> sessions_batch(const std::vector<SessionCopy>& sessions) {
    std::vector<hosts::CodingHostEvent> batch;
    batch.emplace_back(ev::Sessions{without_held(sessions)});
    std::map<std::string, std::vector<uint64_t>> now;
    for (const auto& s : sessions) {
      auto it = held_sent_.find(s.meta.session);
      const bool send = it == held_sent_.end() ? !s.held.empty() : it->second != s.held;
      if (send) batch.emplace_back(ev::Held{s.meta.session, s.held});
      now[s.meta.session] = s.held;
    }
    held_sent_ = std::move(now);
    return batch;
  }

  asio::awaitable<void> hand(std::vector<hosts::CodingHostEvent> batch) {
    for (auto& event : batch) {
      if (!out_) co_return;
      if (std::holds_alternative<ev::Output>(event)) {
        // Output never waits: the viewer notices the gap and asks for a resend.
        (void)out_->try_send(std::move(event));
        continue;
      }
      if (!co_await out_->send(std::move(event))) {
        // The receiver is gone: this batch and what follows are dropped until a newer attach.
        out_.reset();
        co_return;
      }
    }
  }

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<DaemonCodingHost::Sink> sink_;
  uint64_t generation_ = 0;
  std::optional<async::mpsc::Sender<hosts::CodingHostEvent>> out_;
  std::map<std::string, std::vector<uint64_t>> held_sent_;
};

}  // namespace

// ---- The host ----

DaemonCodingHost::DaemonCodingHost(asio::any_io_executor ex, std::shared_ptr<Registry> registry,
                                   async::mpsc::Sender<SessionUpdate> updates,
                                   async::mpsc::Receiver<SessionUpdate> update_receiver)
    : ex_(std::move(ex)),
      registry_(std::move(registry)),
      updates_(std::move(updates)),
      update_receiver_(std::move(update_receiver)),
      sink_(std::make_shared<Sink>()) {}

std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> DaemonCodingHost::attach() {
  std::lock_guard lock(attach_mu_);
  auto [events, receiver] = async::mpsc::channel<hosts::CodingHostEvent>(hosts::kCodingHostEventQueue);
  {
    std::lock_guard sink_lock(sink_->mu);
    if (sink_->sender) sink_->sender->close();
    sink_->sender = std::move(events);
    ++sink_->generation;
  }
  if (update_receiver_) {
    auto forwarder = std::make_shared<Forwarder>(registry_, sink_);
    auto task = [](std::shared_ptr<Forwarder> f, async::mpsc::Receiver<SessionUpdate> u) -> asio::awaitable<void> {
      co_await f->run(std::move(u));
    };
    (void)async::spawn(ex_, task(std::move(forwarder), std::move(*update_receiver_)));
    update_receiver_.reset();
  }
  // Wakes the forwarding task; when the channel is full it wakes for the next update anyway.
  (void)updates_.try_send(update::Attached{});
  return std::move(receiver);
}

std::vector<hosts::CodingHostSession> DaemonCodingHost::list_sessions() { return without_held(registry_->snapshot()); }

bool DaemonCodingHost::resume_output(const std::string& session, uint64_t offset) {
  return registry_->deliver(session, coding::Resume{offset});
}

bool DaemonCodingHost::send_input(const std::string& session, coding::Input input) {
  return registry_->deliver(session, std::move(input));
}

std::shared_ptr<DaemonCodingHost> start_host(asio::any_io_executor ex, fs::path dir, HostOptions options) {
  auto registry = std::make_shared<Registry>();
  auto [updates, receiver] = async::mpsc::channel<SessionUpdate>(kUpdateQueue);
  (void)async::spawn(ex, watch_sessions(std::move(dir), Shared{registry, updates}, options));
  return std::make_shared<DaemonCodingHost>(std::move(ex), std::move(registry), std::move(updates), std::move(receiver));
}

}  // namespace korvane::daemon::coding_sessions
