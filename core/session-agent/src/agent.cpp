// The capture loop, the event loop, mirror windows and the agent's start-up.
#include <korvane/session_agent/agent.hpp>

#include <korvane/daemon/crash_record.hpp>
#include <korvane/local_ipc/helper_path.hpp>
#include <korvane/local_ipc/reconnect.hpp>
#include <korvane/session_agent/duplicate_filter.hpp>
#include <korvane/session_agent/staging.hpp>
#include <korvane/session_agent/tray/tray.hpp>

#include <async/mpsc.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <base/text.hpp>
#include <crypto/crypto.hpp>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvane::session_agent {

namespace {

namespace op {
local_ipc::LocalIpcOperation of_wire(int wire) { return *local_ipc::operation_from_wire(wire); }
}  // namespace op

int64_t wall_ms(const base::Clock* clock) {
  int64_t ms = (clock ? *clock : base::system_clock()).now_ms();
  return ms < 0 ? 0 : ms;
}

base::Bytes to_bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Printer stderr_printer() {
  return [](std::string_view line) {
    std::string out = std::string(kProgram) + ": " + std::string(line) + "\n";
    (void)!::write(2, out.data(), out.size());
  };
}

std::optional<std::string> daemon_socket_path() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || rt[0] != '/') return std::nullopt;
  return std::string(rt) + "/korvane/core.sock";
}

asio::awaitable<std::optional<local_ipc::LocalIpcClient>> connect_daemon(local_ipc::ClientOptions options) {
  auto path = daemon_socket_path();
  if (!path) co_return std::nullopt;
  auto r = co_await local_ipc::LocalIpcClient::connect(std::move(*path), options);
  if (!r) co_return std::nullopt;
  co_return std::move(r).value();
}

// ---- capture ----

asio::awaitable<DisplayError> run_capture_loop(SelectionWatcher& watcher, std::shared_ptr<SelectionOwner> owner,
                                               CaptureOptions o) {
  Printer print = o.print ? o.print : stderr_printer();
  DuplicateFilter filter;
  // The connection for posts, replaced once the daemon has closed it (a restart, or its change
  // from a limited mode to ready), so that the next copy is posted.
  local_ipc::KeptConnection connection(daemon_socket_path, o.timings.client);
  using Posted = std::pair<crypto::Sha256Digest, uint64_t>;
  std::optional<Posted> last_posted_image;
  for (;;) {
    auto read = watcher.next_selection_change();
    if (!read) co_return read.error();
    SelectionRead& copy = read.value();
    if (copy.kind == SelectionRead::Kind::unreadable) {
      print("selection changed, not readable as text or image");
      continue;
    }
    std::optional<Posted> current_image;
    crypto::Sha256Digest digest;
    bool image = copy.kind == SelectionRead::Kind::image;
    if (image) {
      // One digest serves the repost rule and the duplicate filter.
      digest = crypto::sha256(copy.image);
      current_image = Posted{digest, owner ? owner->generation() : 0};
      if (last_posted_image && *last_posted_image == *current_image) continue;
    } else {
      if (copy.text.empty()) continue;
      digest = crypto::sha256(base::as_bytes(copy.text));
    }
    int64_t now = wall_ms(o.clock);
    if (!filter.remember_digest_if_new(digest, static_cast<uint64_t>(now))) continue;

    bool unavailable = false;
    if (!connection.holds()) {
      auto made = co_await connection.get();
      unavailable = !made;
    }
    if (unavailable) {
      print("daemon unavailable; retrying on the next copy");
      co_await async::sleep_for(o.timings.retry);
      continue;
    }

    std::optional<std::string> failure;
    std::string payload;
    local_ipc::LocalIpcOperation operation = 0;
    if (!image) {
      payload = post_clipboard_json(copy.text);
      operation = op::of_wire(23);
    } else {
      auto rt = runtime_directory_from_env();
      std::optional<std::filesystem::path> staged;
      if (rt) {
        auto folder = runtime_subdir(*rt, kClipboardOut);
        if (folder) {
          auto written = write_clipboard_file(folder.value(), copy.image, static_cast<uint64_t>(now), now);
          if (written) staged = std::move(written).value();
        }
      }
      if (!staged) failure = "the image could not be written for the daemon";
      else {
        payload = post_clipboard_image_json(staged->string());
        operation = op::of_wire(54);
      }
    }
    if (!failure) {
      // A connection the daemon closed since the last post is met here at the latest: the post
      // then goes once more on a new connection.
      auto sent = co_await connection.request(operation, to_bytes(payload));
      if (!sent && sent.error() == local_ipc::ClientErrorKind::daemon_unavailable) {
        print("daemon unavailable; retrying on the next copy");
        co_await async::sleep_for(o.timings.retry);
        continue;
      }
      if (!sent) failure = "the daemon socket would not accept the command";
      else if (!*sent) failure = "the daemon did not take the command: " + sent->error().message();
    }
    if (failure) {
      print("post refused: " + *failure);
      connection.release();
      continue;
    }
    if (current_image) last_posted_image = current_image;
    print("captured a copy");
  }
}

// ---- mirror windows ----

Environment mirror_environment_snapshot() {
  static const std::string_view kNames[] = {"HOME", "LANG", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                            "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"};
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    for (auto n : kNames)
      if (n == name) env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<MirrorTicket> parse_mirror_ticket(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  MirrorTicket t;
  for (auto [key, field] : {std::pair{"ticket", &t.ticket}, std::pair{"socket", &t.socket}, std::pair{"label", &t.label}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return t;
}

base::Result<pid_t, std::string> spawn_with_stdin(const std::filesystem::path& program, const MirrorTicket& ticket,
                                                  const Environment& env) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  std::vector<char*> argv = {path.data(), const_cast<char*>(ticket.socket.c_str()), nullptr};
  std::vector<std::string> pairs;
  for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return base::unexpected(std::string(std::strerror(rc)));
  }
  std::string line = ticket.ticket + "\n";
  size_t off = 0;
  std::optional<std::string> failure;
  while (off < line.size()) {
    ssize_t n = ::write(in[1], line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  if (failure) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::unexpected(*failure);
  }
  return pid;
}

// ---- event loop ----

namespace {

using TransferId = base::Uuid;

struct ImageOffers {
  async::mpsc::Sender<TransferId> fetch_tx;
  async::mpsc::Receiver<TransferId> fetch_rx;
  async::mpsc::Sender<TransferId> expiry_tx;
  async::mpsc::Receiver<TransferId> expiry_rx;
  std::set<TransferId> accepted;
  std::map<TransferId, uint64_t> lazy;
};

ImageOffers make_offers() {
  auto [ftx, frx] = async::mpsc::unbounded_channel<TransferId>();
  auto [etx, erx] = async::mpsc::unbounded_channel<TransferId>();
  return ImageOffers{std::move(ftx), std::move(frx), std::move(etx), std::move(erx), {}, {}};
}

std::optional<TransferId> uuid_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto r = base::uuid_parse(it->get_ref<const std::string&>());
  if (!r) return std::nullopt;
  return r.value();
}

class EventLoop {
 public:
  EventLoop(std::optional<std::filesystem::path> mirror, std::shared_ptr<SelectionOwner> owner, EventLoopOptions o)
      : mirror_(std::move(mirror)), owner_(std::move(owner)), o_(std::move(o)), env_(mirror_environment_snapshot()),
        offers_(make_offers()) {
    if (!o_.print) o_.print = stderr_printer();
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto client = co_await connect_daemon(o_.timings.client);
      if (!client) {
        co_await async::sleep_for(o_.timings.retry);
        continue;
      }
      auto events = client->subscribe();
      auto started = co_await client->request(local_ipc::operation::subscribe_events, {});
      if (started) {
        client_ = std::move(client);
        co_await serve(events);
        client_.reset();
      }
      { auto drop = std::move(events); }
      co_await async::sleep_for(o_.timings.retry);
    }
  }

 private:
  // Runs until the subscription ends.
  asio::awaitable<void> serve(async::broadcast::Receiver<local_ipc::LocalIpcEvent>& events) {
    for (;;) {
      auto got = co_await async::select_fair(events, offers_.fetch_rx, offers_.expiry_rx);
      if (got.index() == 0) {
        auto& ev = std::get<0>(got);
        if (!ev) {
          if (ev.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
          co_return;  // the connection has ended
        }
        co_await on_event(ev.value());
      } else if (got.index() == 1) {
        if (auto& id = std::get<1>(got)) co_await on_fetch(*id);
      } else {
        if (auto& id = std::get<2>(got)) on_expiry(*id);
      }
    }
  }

  asio::awaitable<void> on_event(const local_ipc::LocalIpcEvent& ev) {
    if (ev.kind != local_ipc::LocalIpcEventKind::features && ev.kind != local_ipc::LocalIpcEventKind::transfers)
      co_return;
    auto j = nlohmann::json::parse(ev.payload.begin(), ev.payload.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) co_return;
    auto tag_it = j.find("event");
    if (tag_it == j.end() || !tag_it->is_string()) co_return;
    const std::string& tag = tag_it->get_ref<const std::string&>();
    if (tag == "file_offer_released") {
      on_released(j);
      co_return;
    }
    if (owner_) {
      if (tag == "clipboard_image_offered") {
        auto id = uuid_field(j, "transfer_id");
        auto lazy = j.find("lazy");
        if (!id || lazy == j.end() || !lazy->is_boolean()) co_return;
        co_await on_offer(*id, lazy->get<bool>());
        co_return;
      }
      if (tag == "file_transfer_completed") {
        auto id = uuid_field(j, "transfer_id");
        auto path = j.find("path");
        if (!id || path == j.end() || !path->is_string()) co_return;
        on_completed(*id, path->get<std::string>());
        co_return;
      }
      if (tag == "file_transfer_failed" || tag == "file_transfer_cancelled") {
        if (auto id = uuid_field(j, "transfer_id")) on_failed(*id);
        co_return;
      }
      if (tag == "clipboard_received") {
        auto entry = j.find("entry");
        auto sensitive = j.find("sensitive");
        if (entry == j.end() || !entry->is_object() || sensitive == j.end() || !sensitive->is_boolean()) co_return;
        auto text = entry->find("text");
        if (text == entry->end() || !text->is_string()) co_return;
        if (!owner_->set_clipboard_content(TextContent{text->get<std::string>()}, sensitive->get<bool>()))
          o_.print("a copy could not be put on the clipboard");
        co_return;
      }
    }
    if (tag == "mirror_changed" && mirror_) {
      auto view = j.find("view");
      if (view == j.end() || !view->is_object()) co_return;
      auto state = view->find("state");
      auto role = view->find("role");
      if (state == view->end() || !state->is_object() || role == view->end() || !role->is_string()) co_return;
      auto phase = state->find("state");
      if (phase == state->end() || *phase != "needs_viewer" || *role != "viewer") co_return;
      auto session = uuid_field(*view, "session_id");
      if (!session) co_return;
      co_await on_mirror(*session);
    }
  }

  // A staged desktop image the daemon no longer offers.
  void on_released(const nlohmann::json& j) {
    auto path = j.find("source_path");
    if (path == j.end() || !path->is_string()) return;
    auto rt = runtime_directory_from_env();
    if (!rt) return;
    std::filesystem::path folder = std::filesystem::path(*rt) / "korvane" / std::string(kClipboardOut);
    release_staged_image(folder, path->get_ref<const std::string&>());
  }

  asio::awaitable<bool> accept_clipboard_image(const TransferId& id) {
    auto rt = runtime_directory_from_env();
    if (!rt || !client_) co_return false;
    auto folder = runtime_subdir(*rt, kClipboardImages);
    if (!folder) co_return false;
    auto payload = to_bytes(accept_file_offer_json(id, folder.value().string()));
    auto answer = co_await client_->request(op::of_wire(37), std::move(payload));
    co_return answer.has_value();
  }

  asio::awaitable<void> on_offer(const TransferId& id, bool lazy) {
    if (lazy) {
      auto tx = offers_.fetch_tx;
      auto trigger = std::make_shared<std::function<void()>>([tx, id]() mutable { (void)tx.try_send(id); });
      auto g = owner_->set_clipboard_content(PendingImageContent{std::move(trigger)}, false);
      if (g) {
        while (offers_.lazy.size() >= 8) offers_.lazy.erase(offers_.lazy.begin());
        offers_.lazy[id] = g.value();
        co_return;
      }
    }
    if (co_await accept_clipboard_image(id)) offers_.accepted.insert(id);
    else o_.print("an image copied elsewhere could not be taken");
  }

  void start_expiry(const TransferId& id) {
    auto tx = offers_.expiry_tx;
    auto wait = o_.timings.fetch_expiry;
    auto expire = [](async::mpsc::Sender<TransferId> tx, TransferId id,
                     std::chrono::steady_clock::duration wait) -> asio::awaitable<void> {
      co_await async::sleep_for(wait);
      (void)tx.try_send(id);
    };
    asio::co_spawn(co_executor_, expire(std::move(tx), id, wait), asio::detached);
  }

  asio::awaitable<void> on_fetch(const TransferId& id) {
    co_executor_ = co_await asio::this_coro::executor;
    if (offers_.accepted.count(id)) {
      // Already under way (or accepted before a reconnection that missed its landing): the
      // waiting request still gets its time limit.
      start_expiry(id);
      co_return;
    }
    if (co_await accept_clipboard_image(id)) {
      offers_.accepted.insert(id);
      start_expiry(id);
      co_return;
    }
    auto it = offers_.lazy.find(id);
    if (it != offers_.lazy.end()) {
      o_.print("an image copied elsewhere could not be fetched");
      owner_->abandon_pending_image(it->second);
    }
  }

  void on_expiry(const TransferId& id) {
    auto it = offers_.lazy.find(id);
    if (it != offers_.lazy.end()) owner_->abandon_pending_image(it->second);
  }

  void on_completed(const TransferId& id, const std::string& path) {
    if (offers_.accepted.erase(id) == 0) return;
    std::optional<base::Bytes> image;
    if (auto rt = runtime_directory_from_env()) {
      auto folder = runtime_subdir(*rt, kClipboardImages);
      if (folder) {
        image = read_staged_image(folder.value(), path);
        // Read or refused, the file is done with: the clipboard serves the image from memory.
        // The clean-up also takes older landings that were never handled (a daemon connection
        // that ended before their landing was reported), keeping the newest few that may be.
        remove_landed_image(folder.value(), path);
        prune_landed_images(folder.value());
      }
    }
    auto it = offers_.lazy.find(id);
    if (it != offers_.lazy.end()) {
      uint64_t g = it->second;
      offers_.lazy.erase(it);
      if (image) {
        owner_->provide_image(g, std::make_shared<const base::Bytes>(std::move(*image)));
      } else {
        owner_->abandon_pending_image(g);
        o_.print("an image could not be put on the clipboard");
      }
      return;
    }
    if (!image ||
        !owner_->set_clipboard_content(ImageContent{std::make_shared<const base::Bytes>(std::move(*image))}, false))
      o_.print("an image could not be put on the clipboard");
  }

  void on_failed(const TransferId& id) {
    auto it = offers_.lazy.find(id);
    if (it != offers_.lazy.end()) owner_->abandon_pending_image(it->second);
    offers_.accepted.erase(id);
  }

  asio::awaitable<void> on_mirror(const TransferId& session) {
    if (!opened_sessions_.insert(session).second) co_return;
    auto payload = to_bytes(mirror_ticket_request_json(session));
    auto answer = co_await client_->request(op::of_wire(52), std::move(payload));
    std::optional<MirrorTicket> ticket;
    if (answer && !answer.value().empty()) ticket = parse_mirror_ticket(base::as_text(answer.value()));
    if (!ticket) {
      o_.print("no ticket for a mirrored screen's window");
      co_return;
    }
    auto child = spawn_with_stdin(*mirror_, *ticket, env_);
    if (!child) {
      o_.print("the mirror window would not start: " + child.error());
      co_return;
    }
    o_.print("opened a mirrored screen's window");
    pid_t pid = child.value();
    try {
      std::thread([pid] {
        name_thread("mirror-window");
        ::waitpid(pid, nullptr, 0);
      }).detach();
    } catch (...) {
    }
  }

  std::optional<std::filesystem::path> mirror_;
  std::shared_ptr<SelectionOwner> owner_;
  EventLoopOptions o_;
  Environment env_;
  std::set<TransferId> opened_sessions_;
  ImageOffers offers_;
  std::optional<local_ipc::LocalIpcClient> client_;
  asio::any_io_executor co_executor_;
};

}  // namespace

asio::awaitable<void> run_event_loop(std::optional<std::filesystem::path> mirror_program,
                                     std::shared_ptr<SelectionOwner> owner, EventLoopOptions options) {
  EventLoop loop(std::move(mirror_program), std::move(owner), std::move(options));
  co_await loop.run();
}

void mirror_launcher_thread(std::optional<std::filesystem::path> mirror_program, std::shared_ptr<SelectionOwner> owner) {
  try {
    asio::io_context io(1);
    asio::co_spawn(io, run_event_loop(std::move(mirror_program), std::move(owner), {}), asio::detached);
    io.run();
  } catch (...) {
  }
}

// ---- start-up ----

void spawn_tray_thread(const std::string& runtime_directory) {
  tray::start_tray_thread(runtime_directory, stderr_printer());
}

namespace {

int run_without_capture(bool tray) {
  if (!tray) return 10;
  try {
    asio::io_context io(1);
    asio::co_spawn(io, run_event_loop(local_ipc::helper_program_path("korvane-mirror"), nullptr, {}), asio::detached);
    io.run();
  } catch (...) {
    return 1;
  }
  return 1;
}

}  // namespace

int agent_main() {
  Printer print = stderr_printer();
  daemon::install_panic_hook(kProgram);
  // A mirror window that ends before reading its ticket must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  bool tray = false;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") && rt && rt[0] == '/') {
    spawn_tray_thread(rt);
    tray = true;
  }

  auto watcher = SelectionWatcher::open("CLIPBOARD");
  if (!watcher) {
    switch (watcher.error()) {
      case DisplayError::no_display:
        print("no reachable display; capture unavailable");
        return run_without_capture(tray);
      case DisplayError::no_xfixes:
        print("display offers no XFixes; capture unavailable");
        return run_without_capture(tray);
      case DisplayError::connection_failed:
        print(error_text(DisplayError::connection_failed));
        return 1;
    }
  }
  std::shared_ptr<SelectionOwner> owner;
  if (auto o = SelectionOwner::start("CLIPBOARD")) {
    owner = std::move(o).value();
    watcher.value()->set_own_owner_window(owner->window());
  } else {
    print("cannot hold the clipboard: " + std::string(error_text(o.error())));
  }
  auto mirror = local_ipc::helper_program_path("korvane-mirror");
  try {
    std::thread([mirror, owner] {
      name_thread("mirror-launcher");
      mirror_launcher_thread(mirror, owner);
    }).detach();
  } catch (...) {
  }

  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (...) {
    print("async runtime unavailable");
    return 1;
  }
  std::optional<DisplayError> ended;
  auto capture = [](SelectionWatcher& w, std::shared_ptr<SelectionOwner> owner,
                    std::optional<DisplayError>& out) -> asio::awaitable<void> {
    out = co_await run_capture_loop(w, std::move(owner), {});
  };
  asio::co_spawn(*io, capture(*watcher.value(), owner, ended), asio::detached);
  io->run();
  print(error_text(ended.value_or(DisplayError::connection_failed)));
  return 1;
}

}  // namespace korvane::session_agent
