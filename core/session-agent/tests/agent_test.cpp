// The capture loop and the event loop between a private Xvfb (with xclip as the other desktop
// program) and a scripted daemon on the real frame codec in a private runtime folder; and the
// program's start-up modes.
#include <korvane/session_agent/agent.hpp>
#include <korvane/session_agent/staging.hpp>

#include "scripted_server.hpp"
#include "x_owner.hpp"
#include "x_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace korvane::session_agent;
using namespace korvane::local_ipc;
using namespace std::chrono_literals;
using ipc_test::Peer;
using ipc_test::Runtime;
using ipc_test::Server;
using x_test::Process;
using x_test::Xvfb;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Lines the agent printed, waited for by tests.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Printer printer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Waits until `line` was printed at least `times` times.
  bool wait_for(const std::string& line, size_t times = 1, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(line) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// A private runtime folder with the daemon's socket folder in it.
struct RuntimeDir {
  fs::path dir;
  explicit RuntimeDir(const char* name) : dir(fs::path(::testing::TempDir()) / name) {
    fs::remove_all(dir);
    fs::create_directories(dir / "korvane");
    ::chmod(dir.c_str(), 0700);
    ::chmod((dir / "korvane").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() { fs::remove_all(dir); }
  std::string socket() const { return (dir / "korvane" / "core.sock").string(); }
};

Process xclip_in(const base::Bytes& data, const char* type = nullptr) {
  std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
  if (type) argv.insert(argv.end(), {"-t", type});
  Process p(argv, true, false);
  p.write_stdin(data);
  p.close_stdin();
  return p;
}
std::pair<base::Bytes, int> xclip_out(const char* type) {
  Process p({"xclip", "-selection", "clipboard", "-o", "-t", type}, false, true);
  return p.finish();
}

AgentTimings quick() {
  AgentTimings t;
  t.retry = 200ms;
  t.fetch_expiry = 1000ms;
  return t;
}

nlohmann::json payload_json(const LocalIpcRequest& r) {
  return nlohmann::json::parse(r.payload.begin(), r.payload.end());
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = SelectionWatcher::open("CLIPBOARD");
    ASSERT_TRUE(w.has_value());
    watcher = std::move(w).value();
    CaptureOptions o;
    o.timings = quick();
    o.print = lines.printer();
    loop = rt.start(run_capture_loop(*watcher, nullptr, o));
  }
  void TearDown() override {
    x.kill();  // ends the loop with a display error
    EXPECT_EQ(ipc_test::get(loop), DisplayError::connection_failed);
  }
  Xvfb x;
  RuntimeDir runtime{"capture-rt"};
  Lines lines;
  std::unique_ptr<SelectionWatcher> watcher;
  Runtime rt;
  std::future<DisplayError> loop;
};

TEST_F(Capture, TextsAndImagesArePostedOnceAndFailuresReported) {
  // The daemon is away: one line, the copy is lost.
  Process a = xclip_in(bytes("lost copy"));
  ASSERT_TRUE(lines.wait_for("daemon unavailable; retrying on the next copy"));

  Server server(runtime.socket());
  std::string longest(kMaxText, 'w');
  Process b = xclip_in(bytes(longest));
  Peer peer = server.accept();
  peer.accept_handshake();
  auto post = peer.request();
  EXPECT_EQ(operation_wire_number(post.operation), 23);
  EXPECT_EQ(payload_json(post), nlohmann::json({{"command", "post_clipboard"}, {"text", longest}, {"sensitive", false}}));
  peer.answer(post);
  ASSERT_TRUE(lines.wait_for("captured a copy"));

  // The same text again within 3 s: nothing.
  Process c = xclip_in(bytes(longest));
  EXPECT_FALSE(peer.read(800ms).has_value());

  // An image: staged in a private folder, its path posted.
  base::Bytes png = x_test::png_bytes(70000);
  Process d = xclip_in(png, "image/png");
  auto image_post = peer.request();
  EXPECT_EQ(operation_wire_number(image_post.operation), 54);
  auto j = payload_json(image_post);
  EXPECT_EQ(j["command"], "post_clipboard_image");
  fs::path staged = j["source_path"].get<std::string>();
  EXPECT_EQ(staged.parent_path(), runtime.dir / "korvane" / "clipboard-out");
  EXPECT_EQ(read_staged_image(staged.parent_path(), staged.string()), png);
  struct stat st {};
  ::stat(staged.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(staged.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  peer.answer(image_post, LocalIpcResponseError::invalid_request);
  ASSERT_TRUE(lines.wait_for("post refused: the daemon did not take the command: local IPC command rejected: InvalidRequest"));

  // The refusal dropped the client: the next copy connects anew. A plain file in the staging
  // folder's place refuses the image, and texts are still posted.
  fs::remove_all(runtime.dir / "korvane" / "clipboard-out");
  std::ofstream(runtime.dir / "korvane" / "clipboard-out") << "x";
  Process e = xclip_in(x_test::png_bytes(900), "image/png");
  Peer peer2 = server.accept();
  peer2.accept_handshake();
  ASSERT_TRUE(lines.wait_for("post refused: the image could not be written for the daemon"));
  Process f = xclip_in(bytes("after"));
  Peer peer3 = server.accept();
  peer3.accept_handshake();
  auto text_post = peer3.request();
  EXPECT_EQ(payload_json(text_post)["text"], "after");
  peer3.answer(text_post);
  EXPECT_TRUE(lines.wait_for("captured a copy", 2));
  EXPECT_EQ(lines.count("captured a copy"), 2u);
}

// The daemon restarts while the loop holds the connection of its last post: the next copy goes on
// a new connection, where the daemon still starting refuses it; once the daemon is ready (it
// closes the limited connection) the copy after it is posted.
TEST_F(Capture, CopiesAfterTheDaemonClosedTheConnectionAreNotLost) {
  Server server(runtime.socket());
  Process a = xclip_in(bytes("before the restart"));
  Peer before = server.accept();
  before.accept_handshake();
  auto post = before.request();
  EXPECT_EQ(payload_json(post)["text"], "before the restart");
  before.answer(post);
  ASSERT_TRUE(lines.wait_for("captured a copy"));
  before.close();

  Process b = xclip_in(bytes("while it starts"));
  Peer starting = server.accept();
  starting.accept_handshake();
  post = starting.request();
  EXPECT_EQ(payload_json(post)["text"], "while it starts");
  starting.answer(post, LocalIpcResponseError::invalid_state);
  ASSERT_TRUE(
      lines.wait_for("post refused: the daemon did not take the command: local IPC command rejected: InvalidState"));
  starting.close();

  Process c = xclip_in(bytes("once ready"));
  Peer ready = server.accept();
  ready.accept_handshake();
  post = ready.request();
  EXPECT_EQ(payload_json(post)["text"], "once ready");
  ready.answer(post);
  EXPECT_TRUE(lines.wait_for("captured a copy", 2));
  EXPECT_EQ(lines.count("daemon unavailable; retrying on the next copy"), 0u);
}

TEST_F(Capture, UnreadableCopiesAreReported) {
  Process a = xclip_in(bytes(std::string(kMaxText + 1, 'x')));
  EXPECT_TRUE(lines.wait_for("selection changed, not readable as text or image"));
}

// The first posted copy, and how long after `since` it came.
std::pair<std::string, std::chrono::milliseconds> first_post(Server& server, std::chrono::steady_clock::time_point since) {
  Peer peer = server.accept();
  peer.accept_handshake();
  auto post = peer.request();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  peer.answer(post);
  return {payload_json(post)["text"].get<std::string>(), took};
}

// A password manager takes the clipboard while the copy before it is being read, and that owner
// then answers the question for the targets without a hint: the password manager's copy is read
// from the start with its own hint, so nothing of it is posted.
TEST_F(Capture, ACopyReplacedDuringItsReadIsReadAgainWithItsOwnHint) {
  Server server(runtime.socket());
  using x_test::target;
  Process race = x_test::python_owner(
      "{\"targets\": {" + target("UTF8_STRING", "UTF8_STRING", bytes("the copy before")) + "}, \"successor\": " +
          "{\"targets\": {" + target("UTF8_STRING", "UTF8_STRING", bytes("hunter2")) + ", " +
          target("x-kde-passwordManagerHint", "STRING", bytes("secret")) + "}}}",
      ::testing::TempDir());
  ASSERT_TRUE(lines.wait_for("selection changed, not readable as text or image"));
  std::this_thread::sleep_for(500ms);
  Process after = xclip_in(bytes("a later copy"));
  EXPECT_EQ(first_post(server, std::chrono::steady_clock::now()).first, "a later copy");
  EXPECT_TRUE(lines.wait_for("captured a copy"));
}

// A copy is posted only when the watcher could tell that its owner does not mark it secret: a
// hint answered "secret", a hint listed but refused, answered after the wait or answered with
// nothing written, and targets refused or never answered all keep the copy from the daemon, while
// an owner without the hint or with another value is posted as before.
TEST_F(Capture, ACopyIsPostedOnlyWhenItsOwnerIsKnownNotToMarkItSecret) {
  Server server(runtime.socket());
  using x_test::target;
  using x_test::with;
  const std::string hint = "x-kde-passwordManagerHint";
  const std::string secret = target(hint, "STRING", bytes("secret"));
  struct Case {
    const char* name;
    std::string targets_answer;  // the owner's answer to TARGETS, when not the list
    std::string hint;            // the hint target, when offered
    bool posted;
  };
  const Case cases[] = {
      {"no hint", "", "", true},
      {"hint answered secret", "", secret, false},
      {"hint listed and refused", "", with(secret, "\"refuse\": true"), false},
      {"hint answered 800 ms late", "", with(secret, "\"delay_ms\": 800"), false},
      {"hint answered but never written", "", with(secret, "\"absent\": true"), false},
      {"targets never answered", "\"never\"", secret, false},
      {"targets refused", "false", "", false},
      {"hint of another value", "", target(hint, "STRING", bytes("no")), true},
  };
  const std::string unreadable = "selection changed, not readable as text or image";
  std::optional<Peer> daemon;  // connected by the first post
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t reported = lines.count(unreadable);
    // A text of each case's own, so that the duplicate filter never hides a post.
    const std::string copy = std::string("copy of ") + c.name;
    std::string spec = "{\"targets\": {" + target("UTF8_STRING", "UTF8_STRING", bytes(copy));
    if (!c.hint.empty()) spec += ", " + c.hint;
    spec += "}";
    if (!c.targets_answer.empty()) spec += ", \"answer_targets\": " + c.targets_answer;
    Process owner = x_test::python_owner(spec + "}", ::testing::TempDir());
    // Whichever comes first: the copy reported unreadable, or a post.
    std::optional<nlohmann::json> posted;
    for (auto end = std::chrono::steady_clock::now() + 5000ms; std::chrono::steady_clock::now() < end;) {
      if (lines.count(unreadable) > reported) break;
      if (!daemon) {
        if (!server.pending(20ms)) continue;
        daemon.emplace(server.accept());
        daemon->accept_handshake();
      }
      auto f = daemon->read(20ms);
      if (f && std::holds_alternative<LocalIpcRequest>(*f)) {
        auto& post = std::get<LocalIpcRequest>(*f);
        posted = payload_json(post);
        daemon->answer(post);
        break;
      }
    }
    ASSERT_TRUE(posted || lines.count(unreadable) > reported) << "neither posted nor reported";
    if (c.posted) {
      ASSERT_TRUE(posted) << "not posted";
      EXPECT_EQ(*posted, nlohmann::json({{"command", "post_clipboard"}, {"text", copy}, {"sensitive", false}}));
    } else {
      EXPECT_FALSE(posted) << "posted: " << (posted ? posted->dump() : "");
    }
  }
}

// An owner offering an image by INCR, one byte every 2.5 s (each chunk within the chunk wait),
// does not hold the watcher: a copy made 3 s into the trickle is captured at once.
TEST_F(Capture, ATricklingImageOwnerDoesNotHoldBackTheNextCopy) {
  Server server(runtime.socket());
  Process trickle = x_test::python_owner(
      "{\"targets\": {" + x_test::target("image/png", "image/png", x_test::png_bytes(64), 1, 2500, true) + "}}",
      ::testing::TempDir());
  std::this_thread::sleep_for(3000ms);
  auto copied = std::chrono::steady_clock::now();
  Process text = xclip_in(bytes("copied during the trickle"));
  auto [posted, took] = first_post(server, copied);
  EXPECT_EQ(posted, "copied during the trickle");
  EXPECT_LT(took, 2000ms);
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = SelectionOwner::start("CLIPBOARD");
    ASSERT_TRUE(o.has_value());
    owner = std::move(o).value();
    stub = runtime.dir / "stub-mirror";
    record = runtime.dir / "mirror-record";
    std::ofstream(stub) << "#!/bin/sh\n{ printf 'argv:%s|' \"$@\"; env | sort | tr '\\n' '|'; printf 'stdin:'; cat; } > "
                        << record.string() << ".tmp\nmv " << record.string() << ".tmp " << record.string() << "\n";
    ::chmod(stub.c_str(), 0755);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("KORVANE_NOT_PASSED", "1", 1);
  }
  void start(bool with_owner = true, std::optional<fs::path> mirror = std::nullopt) {
    EventLoopOptions o;
    o.timings = quick();
    o.print = lines.printer();
    rt.start(run_event_loop(mirror, with_owner ? owner : nullptr, o));
    connect();
  }
  void connect() {
    peer.emplace(server.accept());
    peer->accept_handshake();
    auto start = peer->request();
    ASSERT_EQ(operation_wire_number(start.operation), 2);
    peer->answer(start);
  }
  void event(LocalIpcEventKind kind, const nlohmann::json& j) { peer->event(++sequence, kind, j.dump()); }
  fs::path images() { return runtime.dir / "korvane" / "clipboard-images"; }
  std::string land(const char* name, const base::Bytes& b) {
    fs::create_directories(images());
    ::chmod(images().c_str(), 0700);
    x_test::write_file((images() / name).string(), b);
    return (images() / name).string();
  }

  Xvfb x;
  RuntimeDir runtime{"events-rt"};
  Server server{runtime.socket()};
  std::shared_ptr<SelectionOwner> owner;
  Lines lines;
  Runtime rt;
  std::optional<Peer> peer;
  uint64_t sequence = 0;
  fs::path stub, record;
};

const std::string kId1 = "00000000-0000-4000-8000-000000000001";
const std::string kId2 = "00000000-0000-4000-8000-000000000002";

TEST_F(EventLoopTest, CopiesEagerImagesAndReconnection) {
  start();
  event(LocalIpcEventKind::features, {{"event", "clipboard_received"}, {"entry", {{"text", "from the phone"}}}, {"sensitive", false}});
  event(LocalIpcEventKind::features, {{"event", "no_such_event"}});
  event(LocalIpcEventKind::core_status, {{"event", "clipboard_received"}, {"entry", {{"text", "wrong kind"}}}, {"sensitive", false}});
  // An eager offer: accepted at once into the private folder, placed when it lands.
  event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", kId1}, {"size_bytes", 10},
                                      {"origin_device_id", "kvdev1x"}, {"lazy", false}});
  auto accept = peer->request();
  EXPECT_EQ(operation_wire_number(accept.operation), 37);
  auto j = payload_json(accept);
  EXPECT_EQ(j["command"], "accept_file_offer");
  EXPECT_EQ(j["transfer_id"], kId1);
  EXPECT_EQ(j["destination_directory"], images().string());
  EXPECT_EQ(base::as_text(xclip_out("UTF8_STRING").first), "from the phone");
  peer->answer(accept);
  base::Bytes png = x_test::png_bytes(300000);
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", kId1}, {"path", land("a.png", png)}});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(xclip_out("image/png").first == png);

  // A refused eager offer, then a landed non-PNG and a link leading out of the folder.
  event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", kId2}, {"size_bytes", 10},
                                      {"origin_device_id", "kvdev1x"}, {"lazy", false}});
  peer->answer(peer->request(), LocalIpcResponseError::busy);
  EXPECT_TRUE(lines.wait_for("an image copied elsewhere could not be taken"));
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", kId2}, {"path", land("b.png", png)}});
  event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", kId2}, {"size_bytes", 10},
                                      {"origin_device_id", "kvdev1x"}, {"lazy", false}});
  peer->answer(peer->request());
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", kId2}, {"path", land("c.png", bytes("GIF89a....."))}});
  EXPECT_TRUE(lines.wait_for("an image could not be put on the clipboard"));

  // The daemon restarts: the loop connects again and acts on events as before.
  peer->close();
  connect();
  event(LocalIpcEventKind::features, {{"event", "clipboard_received"}, {"entry", {{"text", "again"}}}, {"sensitive", true}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::as_text(xclip_out("UTF8_STRING").first), "again");
  EXPECT_EQ(base::as_text(xclip_out("TARGETS").first),
            "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\nTEXT\nSTRING\nx-kde-passwordManagerHint\n");
}

TEST_F(EventLoopTest, LazyImagesAreFetchedOnThePasteAndExpire) {
  start();
  event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", kId1}, {"size_bytes", 10},
                                      {"origin_device_id", "kvdev1x"}, {"lazy", true}});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(base::as_text(xclip_out("TARGETS").first), "TARGETS\nimage/png\n");
  EXPECT_FALSE(peer->read(300ms).has_value());  // nothing fetched before a paste

  // Two pastes: one acceptance; the file lands, both are answered.
  auto paste = [] { return Process({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false, true); };
  Process p1 = paste();
  Process p2 = paste();
  auto accept = peer->request();
  EXPECT_EQ(operation_wire_number(accept.operation), 37);
  peer->answer(accept);
  EXPECT_FALSE(peer->read(300ms).has_value());
  base::Bytes png = x_test::png_bytes(1000);
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", kId1}, {"path", land("l.png", png)}});
  EXPECT_TRUE(p1.finish().first == png);
  EXPECT_TRUE(p2.finish().first == png);

  // A lazy offer whose file does not land in time: the paste is refused after the expiry.
  event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", kId2}, {"size_bytes", 10},
                                      {"origin_device_id", "kvdev1x"}, {"lazy", true}});
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  Process p3 = paste();
  peer->answer(peer->request());
  EXPECT_NE(p3.finish().second, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // A second paste while the transfer still runs sends nothing new and waits again.
  Process p4 = paste();
  EXPECT_FALSE(peer->read(300ms).has_value());
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", kId2}, {"path", land("m.png", png)}});
  EXPECT_TRUE(p4.finish().first == png);
}

// The ninth lazy offer drops the smallest id; that offer, already fetched, lands as an eager one
// and its image becomes the clipboard's content.
TEST_F(EventLoopTest, NinthLazyOfferDropsTheSmallestId) {
  start();
  auto id = [](int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return std::string(buf);
  };
  auto offer = [&](int n) {
    event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", id(n)}, {"size_bytes", 10},
                                        {"origin_device_id", "kvdev1x"}, {"lazy", true}});
  };
  offer(1);
  std::this_thread::sleep_for(200ms);
  Process paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, false, true);
  auto accept = peer->request();
  EXPECT_EQ(payload_json(accept)["transfer_id"], id(1));
  peer->answer(accept);
  for (int n = 2; n <= 9; ++n) offer(n);
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(paste.finish().second, 0);  // replaced by newer content: refused
  base::Bytes png = x_test::png_bytes(2000);
  event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", id(1)}, {"path", land("n.png", png)}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::as_text(xclip_out("TARGETS").first), "TARGETS\nimage/png\n");
  EXPECT_TRUE(xclip_out("image/png").first == png);
  EXPECT_FALSE(peer->read(300ms).has_value());  // served without fetching anything
}

// Every landed image is deleted once read (the clipboard serves it from memory), and landings the
// loop never heard of are pruned to the newest few; the daemon's partial files stay.
TEST_F(EventLoopTest, LandedImagesDoNotPileUp) {
  start();
  land(".korvane-0a000000-0000-4000-8000-000000000000.partial", bytes("under way"));
  base::Bytes last;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    land(("unreported-" + std::to_string(n) + ".png").c_str(), x_test::png_bytes(500));
    event(LocalIpcEventKind::features, {{"event", "clipboard_image_offered"}, {"transfer_id", id}, {"size_bytes", 10},
                                        {"origin_device_id", "kvdev1x"}, {"lazy", false}});
    peer->answer(peer->request());
    last = x_test::png_bytes(1000 + n);
    std::string landed = land(("photo-" + std::to_string(n) + ".png").c_str(), last);
    event(LocalIpcEventKind::transfers, {{"event", "file_transfer_completed"}, {"transfer_id", id}, {"path", landed}});
    for (int i = 0; i < 100 && fs::exists(landed); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(landed));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(images())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".korvane-0a000000-0000-4000-8000-000000000000.partial", "unreported-10.png",
                                            "unreported-11.png", "unreported-12.png", "unreported-9.png"}));
  EXPECT_TRUE(xclip_out("image/png").first == last);
}

TEST_F(EventLoopTest, ReleasedOffersDeleteOnlyStagedFiles) {
  start(false);
  fs::path out = runtime_subdir(runtime.dir.string(), kClipboardOut).value();
  auto staged = write_clipboard_file(out, x_test::png_bytes(100), 5, 0).value();
  fs::path mine = runtime.dir / "mine.png";
  std::ofstream(mine) << "x";
  event(LocalIpcEventKind::transfers, {{"event", "file_offer_released"}, {"transfer_id", kId1}, {"source_path", mine.string()}});
  event(LocalIpcEventKind::transfers, {{"event", "file_offer_released"}, {"transfer_id", kId2}, {"source_path", nullptr}});
  event(LocalIpcEventKind::transfers, {{"event", "file_offer_released"}, {"transfer_id", kId2}, {"source_path", staged.string()}});
  for (int i = 0; i < 100 && fs::exists(staged); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(mine));
  // Without an owner a received copy changes nothing.
  event(LocalIpcEventKind::features, {{"event", "clipboard_received"}, {"entry", {{"text", "nowhere"}}}, {"sensitive", false}});
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(xclip_out("UTF8_STRING").second, 0);
}

TEST_F(EventLoopTest, MirrorWindowOncePerSession) {
  start(true, stub);
  const std::string session = "11111111-2222-4333-8444-555555555555";
  nlohmann::json needs = {{"event", "mirror_changed"},
                          {"view", {{"state", {{"state", "needs_viewer"}}}, {"role", "viewer"}, {"session_id", session}}}};
  nlohmann::json shown = needs;
  shown["view"]["role"] = "shown";
  event(LocalIpcEventKind::features, shown);
  event(LocalIpcEventKind::features, needs);
  auto ticket = peer->request();
  EXPECT_EQ(operation_wire_number(ticket.operation), 52);
  EXPECT_EQ(base::as_text(ticket.payload), "{\"session_id\":\"" + session + "\"}");
  std::string t(64, 'a');
  peer->answer(ticket, LocalIpcResponseError::ok,
               bytes("{\"ticket\":\"" + t + "\",\"socket\":\"/run/mirror.sock\",\"label\":\"Phone\"}"));
  ASSERT_TRUE(lines.wait_for("opened a mirrored screen's window"));
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream f(record);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string env = "DISPLAY=" + x.display() + "|HOME=" + std::getenv("HOME") + "|LANG=C.UTF-8|";
  // sh adds PWD (and on some systems SHLVL and _) of its own; the agent passes only the snapshot.
  EXPECT_TRUE(got.starts_with("argv:/run/mirror.sock|")) << got;
  EXPECT_NE(got.find(env), std::string::npos) << got;
  EXPECT_NE(got.find("XDG_RUNTIME_DIR=" + runtime.dir.string() + "|"), std::string::npos) << got;
  EXPECT_EQ(got.find("KORVANE_NOT_PASSED"), std::string::npos) << got;
  EXPECT_EQ(got.find("PATH=/"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("stdin:" + t + "\n")) << got;

  event(LocalIpcEventKind::features, needs);  // the same session: nothing more
  EXPECT_FALSE(peer->read(300ms).has_value());

  // A refused ticket for another session is reported once.
  needs["view"]["session_id"] = "11111111-2222-4333-8444-666666666666";
  event(LocalIpcEventKind::features, needs);
  peer->answer(peer->request());
  EXPECT_TRUE(lines.wait_for("no ticket for a mirrored screen's window"));
}

TEST(MirrorSpawn, MissingProgramAndEarlyExit) {
  ::signal(SIGPIPE, SIG_IGN);
  MirrorTicket t{std::string(64, 'b'), "/run/m.sock", "x"};
  auto missing = spawn_with_stdin("/nonexistent/korvane-mirror", t, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A window that ends at once either took the line or is killed and reaped; it never lingers.
  for (int i = 0; i < 20; ++i) {
    auto quick_exit = spawn_with_stdin("/bin/true", t, {});
    // Taken: the child is ours to reap. Refused: it was already killed and reaped.
    if (quick_exit) EXPECT_EQ(::waitpid(quick_exit.value(), nullptr, 0), quick_exit.value());
    else EXPECT_FALSE(quick_exit.error().empty());
  }
  EXPECT_FALSE(parse_mirror_ticket("{\"ticket\":\"a\",\"socket\":\"b\"}").has_value());
  EXPECT_TRUE(parse_mirror_ticket(" {\"ticket\":\"a\",\"socket\":\"b\",\"label\":\"c\",\"x\":1} ").has_value());
  EXPECT_FALSE(parse_mirror_ticket("{\"ticket\":\"a\",\"socket\":\"b\",\"label\":\"c\"} x").has_value());
}

// The program itself: its start-up modes and exit statuses.
TEST(Program, StartUpModes) {
  std::string program = KORVANE_SESSION_AGENT_PROGRAM;
  auto run = [&](std::vector<std::string> env, std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("sh");
    argv.push_back("-c");
    argv.push_back("exec " + program + " 2>&1");
    Process p(argv, false, true);
    return p.finish(limit);
  };
  {
    auto [out, status] = run({}, 10000ms);
    EXPECT_EQ(status, 10);
    EXPECT_EQ(base::as_text(out), "korvane-session-agent: no reachable display; capture unavailable\n");
  }
  {
    Xvfb x(false);
    RuntimeDir r("program-rt");
    // With a bus and a runtime folder the tray counts as started: the agent stays.
    std::vector<std::string> argv = {"env", "-i", "DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=",
                                     "XDG_RUNTIME_DIR=" + r.dir.string(), program};
    Process p(argv, false, true);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(::waitpid(p.pid(), nullptr, WNOHANG), 0);
    // Without a tray (a relative runtime folder, or no session bus at all) nothing is left to run.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{"DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=relative", "DBUS_SESSION_BUS_ADDRESS=x"},
          std::vector<std::string>{"DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + r.dir.string()}}) {
      auto [out, status] = run(env, 10000ms);
      EXPECT_EQ(status, 10);
      EXPECT_EQ(base::as_text(out), "korvane-session-agent: display offers no XFixes; capture unavailable\n");
    }
  }
  {
    Xvfb x;
    RuntimeDir r("program-rt2");
    Process p({"env", "-i", "DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + r.dir.string(), "sh", "-c",
               "exec " + program + " 2>&1"},
              false, true);
    std::this_thread::sleep_for(700ms);
    x.kill();
    auto [out, status] = p.finish(10000ms);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(base::as_text(out), "korvane-session-agent: display connection failed\n");
  }
}

// The program beside a scripted daemon, with xclip copying more than it sends in one piece (about
// 1 MiB on Xvfb; xclip then answers every request by INCR, a text request too, and serves no one
// else until that transfer ends): an image up to the largest is posted whole, a longer text or a
// larger image is not, and either way another program pastes the whole copy afterwards.
TEST(Program, LargeXclipCopiesArePostedUpToTheLimitsAndStillPasteElsewhere) {
  Xvfb x;
  RuntimeDir r("program-large-rt");
  Server server(r.socket());
  Process agent({"env", "-i", "DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + r.dir.string(), "sh", "-c",
                 std::string("exec ") + KORVANE_SESSION_AGENT_PROGRAM + " 2>&1"},
                false, true);
  // The event loop connects and subscribes at start-up, after the watcher follows the clipboard.
  Peer events = server.accept();
  events.accept_handshake();
  events.answer(events.request());
  std::optional<Peer> capture;  // connected by the first post
  auto next_post = [&](std::chrono::milliseconds limit) -> std::optional<LocalIpcRequest> {
    if (!capture) {
      if (!server.pending(limit)) return std::nullopt;
      capture.emplace(server.accept());
      capture->accept_handshake();
    }
    auto f = capture->read(limit);
    if (!f || !std::holds_alternative<LocalIpcRequest>(*f)) return std::nullopt;
    return std::get<LocalIpcRequest>(std::move(*f));
  };
  std::string text(2'000'000, 't');
  for (size_t i = 0; i < text.size(); i += 100) text[i] = '\n';
  struct Case {
    const char* name;
    base::Bytes copy;
    const char* type;
    bool posted;
  };
  const Case cases[] = {
      {"3 MiB image", x_test::png_bytes(3u << 20), "image/png", true},
      {"2 MB text", bytes(text), "UTF8_STRING", false},
      {"largest image", x_test::png_bytes(kMaxImage), "image/png", true},
      {"one byte over the largest image", x_test::png_bytes(kMaxImage + 1), "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process owner = xclip_in(c.copy, c.type);
    if (c.posted) {
      auto post = next_post(20000ms);
      EXPECT_TRUE(post.has_value()) << "nothing posted";
      if (post) {
        auto j = payload_json(*post);
        EXPECT_EQ(j["command"], "post_clipboard_image");
        fs::path staged = j["source_path"].get<std::string>();
        auto image = read_staged_image(staged.parent_path(), staged.string());
        EXPECT_TRUE(image && *image == c.copy) << (image ? image->size() : 0) << " bytes staged";
        capture->answer(*post);
      }
    }
    EXPECT_EQ(agent.read_line(20000ms),
              std::string("korvane-session-agent: ") +
                  (c.posted ? "captured a copy" : "selection changed, not readable as text or image"));
    auto [pasted, status] = xclip_out(c.type);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(pasted == c.copy) << pasted.size() << " of " << c.copy.size() << " bytes pasted";
  }
  EXPECT_FALSE(capture && capture->read(300ms).has_value());
}

}  // namespace
