// The whole tray on a private session bus with a stand-in watcher, a stand-in portal and a
// scripted daemon on the real frame codec: the requests on connecting, the published menu and
// icon, clicks to commands and launches, the daemon going away and coming back, the watcher
// restarting, hiding and showing, and sending a file through the portal.
#include <korvane/local_ipc/endpoint.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/session_agent/tray/dbusmenu.hpp>
#include <korvane/session_agent/tray/item.hpp>
#include <korvane/session_agent/tray/tray.hpp>

#include "bus_support.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::session_agent::tray;
using namespace korvane::local_ipc;
using namespace std::chrono_literals;
using dbus::Value;
using tray_bus_test::script;

// Runs the real tray and observes it from outside. Tray runs run_tray on its own thread against a
// scripted daemon socket, Panel is a separate bus client that reads the menu and clicks in it, and
// Script starts the python helpers for the watcher and the portal. A test mostly sends an event
// through the peer, waits for the menu to show it, clicks, and reads the request that follows.
// Because the tray works on another thread, results are polled with eventually or awaited with a
// blocking read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces an existing file. The stream is a temporary, so the text is flushed and the file closed
// when the statement ends.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so f runs at least once even with a zero limit or after a
  // slow pause.
  return f();
}

// A python stand-in started in the background; its stdout is read line by line.
struct Script {
  FILE* out = nullptr;
  explicit Script(const std::string& command) {
    out = popen(command.c_str(), "r");
    // Blocks until the helper reports itself ready, so a test can start the tray or click straight
    // after construction.
    EXPECT_EQ(line(), "{\"ready\": true}");
  }
  ~Script() {
    // pclose waits for the process to end. When a unique_ptr is given a new Script, the new helper
    // is already up before the old one is closed here.
    if (out) pclose(out);
  }
  // Returns an empty string at end of output, which the tests read as "the helper ended without
  // reporting anything more".
  std::string line() {
    char buf[65536];
    if (!out || !fgets(buf, sizeof buf, out)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

// Only the third byte varies, so equal n gives equal text; events and expected requests both build
// the id here and therefore match.
std::string device_text(uint8_t n) {
  korvane::protocol::DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  std::string out;
  korvane::protocol::encode_device_id(d, out);
  return out;
}

// caps is pasted in as raw JSON, so callers pass the quotes and commas themselves; an empty string
// gives an empty list.
std::string devices_event(const std::string& caps) {
  return R"({"event":"trusted_devices_snapshot","devices":[{"contact_id":"00000000-0000-4000-8000-000000000001",)"
         R"("device_id":")" + device_text(1) + R"(","device_label":"Ada","device_platform":"Android","paired_at_ms":1,)"
         R"("inbound_capabilities":[)" + caps + R"(],"outbound_capabilities":[]}]})";
}
std::string mirror_event(const std::string& state) {
  return R"({"event":"mirror_changed","view":{"state":{"state":")" + state + R"("},"role":"viewer","peer_device_id":")" +
         device_text(1) +
         R"(","session_id":null,"wants_control":false,"control":false,"input":{"locked":false,"typing":false},)"
         R"("stats":{"frames":0,"fps":0,"kbps":0,"width":0,"height":0,"dropped":0,"lag_ms":0}}})";
}
// The expiry lies far in the future so the offer cannot lapse during a test, and the fixed
// transfer id is the one the accept command must carry back.
std::string offer_event() {
  return R"({"event":"file_offer_received","transfer_id":"0a000000-0000-4000-8000-000000000000","origin_device_id":")" +
         device_text(1) + R"(","file_name":"photo.jpg","size_bytes":2048,"expires_at_ms":99999999999999})";
}

// "<wire value> <payload>" of a request.
std::string describe(const LocalIpcRequest& r) {
  // An operation without a wire number is shown as 0. A request with an empty payload ends in the
  // space, as in "2 ".
  auto wire = operation_wire_number(r.operation);
  return std::to_string(wire ? *wire : 0) + " " + std::string(r.payload.begin(), r.payload.end());
}

// The tray on a thread of its own over a private runtime folder, HOME and scripted daemon.
struct Tray {
  // The process id keeps parallel runs apart. Tests within one process share the path, which is
  // why both constructor and destructor clear it.
  fs::path root = fs::temp_directory_path() / ("tray-whole-" + std::to_string(::getpid()));
  fs::path rt = root / "rt";
  fs::path home = root / "home";
  fs::path launches = root / "launches.log";
  std::unique_ptr<ipc_test::Server> daemon;
  // Guards lines, which the tray's thread appends to while the test's thread reads or clears them.
  std::mutex mu;
  std::vector<std::string> lines;
  asio::io_context io{1};
  std::thread thread;

  Tray() {
    fs::remove_all(root);
    fs::create_directories(rt / "korvane");
    ::chmod(rt.c_str(), 0700);
    ::chmod((rt / "korvane").c_str(), 0700);
    // HOME points here and XDG_CONFIG_HOME is removed, so settings and the program to launch are
    // looked up in this tree and not in the user's real home. The environment belongs to the whole
    // process, so it is set before start() creates the tray's thread.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::path stub = home / ".local/libexec/korvane/korvane";
    // The stub appends one line per launch: the argument count, then each argument, each followed
    // by a bar. No arguments give "0|", and --page=settings gives "1|--page=settings|".
    put(stub, "#!/bin/sh\nline=$(printf '%s|' \"$#\" \"$@\")\necho \"$line\" >> '" + launches.string() + "'\n");
    ::chmod(stub.c_str(), 0755);
    daemon = std::make_unique<ipc_test::Server>((rt / "korvane/core.sock").string());
  }
  // Kept apart from the constructor so that a test can first bring up a watcher, subscribe to
  // signals or take the daemon away.
  void start() {
    TrayOptions o;
    o.runtime_dir = rt.string();
    // Short retry and tick intervals keep reconnecting and noticing changed settings well inside
    // the tests' time limits.
    o.retry = 1s;
    o.tick = 100ms;
    o.print = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    // Spawned before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(io, run_tray(std::move(o)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Tray() {
    // Stop, join, then delete: the tray's thread must be finished before its files and the members
    // it uses go away. A test that ends before start() has no thread to join.
    io.stop();
    if (thread.joinable()) thread.join();
    fs::remove_all(root);
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Waits for a line equal to l as a whole, not one that merely contains it.
  bool printed_line(const std::string& l) {
    return eventually([&] {
      auto p = printed();
      return std::find(p.begin(), p.end(), l) != p.end();
    });
  }
  // Accepts the tray's connection and answers the handshake and the eight requests.
  std::pair<ipc_test::Peer, std::vector<std::string>> accept_tray() {
    ipc_test::Peer peer = daemon->accept(10000ms);
    std::vector<std::string> seen;
    // Nine is one handshake plus eight requests. Each is answered before the next is read, so this
    // works whether or not the tray waits for replies.
    for (int i = 0; i < 9; ++i) {
      auto r = peer.request();
      seen.push_back(describe(r));
      peer.answer(r);
    }
    return {std::move(peer), std::move(seen)};
  }
  std::string status() { return slurp(rt / "korvane/tray-status"); }
};

// A client of the tray's objects.
struct Panel : tray_bus_test::BusThread {
  std::shared_ptr<dbus::Connection> conn = open();
  ~Panel() { conn.reset(); }

  // label -> id of every item of the layout.
  std::map<std::string, int32_t> items(const std::string& service) {
    std::map<std::string, int32_t> out;
    // Asks for the whole tree: parent 0 is the root, depth -1 is unlimited, and an empty name list
    // requests all properties. A failed call returns an empty map, which polling callers treat as
    // "label not there yet".
    auto r = wait(conn->call(dbus::MethodCall{service, kMenuPath, kMenuInterface, "GetLayout",
                                              dbus::values(Value::i32(0), Value::i32(-1), Value::array("s", {}))}));
    if (!r) return out;
    std::function<void(const Value&)> walk = [&](const Value& node) {
      const auto& f = *node.elements();
      // Separators have no label and are skipped. If two items share a label, the later one in
      // pre-order wins.
      if (const Value* l = dbus::dict_find(f[1], "label")) out[*l->as_variant()->as_string()] = std::get<int32_t>(f[0].data());
      for (const auto& c : *f[2].elements()) walk(*c.as_variant());
    };
    // The reply holds the revision first and the layout second.
    walk(r.value()[1]);
    return out;
  }
  bool click(const std::string& service, const std::string& label) {
    // The layout is fetched anew for each click, since ids are renewed when a submenu changes and
    // a remembered id could be dead.
    auto all = items(service);
    auto it = all.find(label);
    if (it == all.end()) return false;
    auto r = wait(conn->call(dbus::MethodCall{service, kMenuPath, kMenuInterface, "Event",
                                              dbus::values(Value::i32(it->second), Value::string("clicked"),
                                                           Value::variant(Value::i32(0)), Value::u32(0))}));
    // True means only that the Event call was answered; the action's effect has to be awaited
    // separately.
    return static_cast<bool>(r);
  }
};

std::string service_of(const std::string& registration) {
  auto at = registration.find("\"service\": \"");
  if (at == std::string::npos) return "";
  // 12 is the length of the searched text "service": " with its quotes, colon and space, so at now
  // points at the first character of the name.
  at += 12;
  return registration.substr(at, registration.find('"', at) - at);
}

const std::string kDot = " \u00b7 ";

TEST(WholeTray, ConnectsPublishesActsAndRecovers) {
  Tray t;
  Panel panel;
  // Both subscriptions are made before the tray starts, otherwise its first signals could be
  // missed.
  auto signals = panel.wait(panel.conn->subscribe("type='signal',interface='com.canonical.dbusmenu'"));
  auto item_signals = panel.wait(panel.conn->subscribe("type='signal',interface='org.kde.StatusNotifierItem'"));
  ASSERT_TRUE(signals && item_signals);
  auto watcher = std::make_unique<Script>(script("watcher.py") + " --count 1");
  t.start();

  // The handshake, then the eight requests in order.
  auto [peer, seen] = t.accept_tray();
  // The order is part of the check. The number is the operation's wire value, and the first three
  // requests carry no payload.
  EXPECT_EQ(seen, (std::vector<std::string>{"2 ", "2 ", "1 ", R"(80 {"command":"get_speaker"})",
                                            R"(81 {"command":"get_webcam"})", R"(82 {"command":"get_microphone"})",
                                            R"(83 {"command":"get_mirror"})", R"(59 {"command":"get_hotspot"})",
                                            R"(40 {"command":"list_transfers"})"}));

  std::string registration = watcher->line();
  std::string service = service_of(registration);
  ASSERT_FALSE(service.empty()) << registration;
  EXPECT_NE(registration.find("\"IconThemePath\": \"" + (t.rt / "korvane/tray-icons").string() + "\""), std::string::npos)
      << registration;
  EXPECT_TRUE(eventually([&] { return t.status() == "shown"; }));
  auto first = panel.wait(signals.value().next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->member, "LayoutUpdated");
  // Revision 1 and parent 0: the first layout is announced as a change of the whole menu.
  EXPECT_EQ(first->args, dbus::values(Value::u32(1), Value::i32(0)));
  auto tip = panel.wait(item_signals.value().next());
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->member, "NewToolTip");

  // Events of the folded kinds show; other kinds and garbage change nothing.
  peer.event(1, LocalIpcEventKind::core_status, devices_event("\"screen_share\""));
  peer.event(2, LocalIpcEventKind::peer_network, "{not json");
  peer.event(3, LocalIpcEventKind::peer_network, devices_event("\"screen_share\",\"remote_control\""));
  peer.event(4, LocalIpcEventKind::features, mirror_event("live"));
  std::string stop = "Stop screen" + kDot + "Ada's screen";
  // The mirror event was sent after the device list, so once its label shows, the device's label
  // can be checked without polling.
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains(stop); }));
  EXPECT_TRUE(panel.items(service).contains("Ada" + kDot + "Checking\u2026"));

  ASSERT_TRUE(panel.click(service, stop));
  auto r = peer.request();
  EXPECT_EQ(describe(r), R"(51 {"command":"stop_mirror"})");
  // A refusal is printed and the connection stays in use: the following clicks arrive on the same
  // peer.
  peer.answer(r, LocalIpcResponseError::invalid_state);
  EXPECT_TRUE(t.printed_line("the tray's request was refused: local IPC command rejected: InvalidState"));
  EXPECT_TRUE(t.printed_line("tray: stop a session"));

  // An offer turns the icon to waiting; "Save to Downloads" accepts it into HOME/Downloads, here a
  // link to a folder of the user's on another disk.
  fs::create_directories(t.root / "data/Downloads");
  fs::create_directory_symlink(t.root / "data/Downloads", t.home / "Downloads");
  peer.event(5, LocalIpcEventKind::transfers, offer_event());
  bool new_icon = false;
  // Other item signals may come before NewIcon, so up to five are read.
  for (int i = 0; i < 5 && !new_icon; ++i) {
    auto s = panel.wait(item_signals.value().next());
    new_icon = s && s->member == "NewIcon";
  }
  EXPECT_TRUE(new_icon);
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains("Save to Downloads"); }));
  ASSERT_TRUE(panel.click(service, "Save to Downloads"));
  r = peer.request();
  // The destination is the path of the link in HOME, not the data/Downloads folder it resolves to.
  EXPECT_EQ(describe(r), R"(37 {"command":"accept_file_offer","transfer_id":"0a000000-0000-4000-8000-000000000000",)"
                         R"("destination_directory":")" + (t.home / "Downloads").string() + "\"}");
  peer.answer(r);

  // The mirror stopped: "Show phone screen" sends note_attended, then start_mirror with control,
  // the second even when the first is refused.
  peer.event(6, LocalIpcEventKind::features, mirror_event("idle"));
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains("Show phone screen"); }));
  ASSERT_TRUE(panel.click(service, "Show phone screen"));
  r = peer.request();
  EXPECT_EQ(describe(r), R"(79 {"command":"note_attended"})");
  peer.answer(r, LocalIpcResponseError::busy);
  r = peer.request();
  EXPECT_EQ(describe(r), R"(50 {"command":"start_mirror","peer_device_id":")" + device_text(1) + R"(","control":true})");
  peer.answer(r);
  EXPECT_TRUE(t.printed_line("the tray's request was refused: local IPC command rejected: Busy"));

  // The three pages of the desktop UI.
  ASSERT_TRUE(panel.click(service, "Open KorVane"));
  ASSERT_TRUE(panel.click(service, "Settings\u2026"));
  ASSERT_TRUE(panel.wait(panel.conn->call(dbus::MethodCall{service, kItemPath, kItemInterface, "Activate",
                                                           dbus::values(Value::i32(0), Value::i32(0))})));
  ASSERT_TRUE(panel.click(service, "Open in KorVane"));
  // Four launches are awaited but only three distinct lines are expected, so one line occurs
  // twice. The stubs are separate processes and may write in any order, hence the search instead
  // of a comparison.
  ASSERT_TRUE(eventually([&] {
    std::string l = slurp(t.launches);
    return std::count(l.begin(), l.end(), '\n') == 4;
  }));
  std::string launched = slurp(t.launches);
  for (const char* args : {"0|\n", "1|--page=settings|\n", "1|--page=files|\n"})
    EXPECT_NE(launched.find(args), std::string::npos) << launched;

  // The daemon goes away: the state is reset; it comes back: all eight requests again.
  peer.close();
  // With the connection gone the old device must leave the menu, which shows that state from the
  // lost daemon is not kept.
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains("No devices yet"); }));
  auto [again, seen_again] = t.accept_tray();
  EXPECT_EQ(seen_again, seen);

  // The watcher restarts: the item is registered again without being asked.
  watcher = std::make_unique<Script>(script("watcher.py") + " --count 1");
  // Same service name as before: the existing item is registered again, not replaced by a new one.
  EXPECT_EQ(service_of(watcher->line()), service);
  EXPECT_EQ(t.status(), "shown");

  // Hide: the setting is saved, the item leaves the bus, the status says so.
  ASSERT_TRUE(panel.click(service, "Hide this icon"));
  EXPECT_TRUE(t.printed_line("tray: hide the icon"));
  EXPECT_TRUE(eventually([&] { return t.status() == "hidden"; }));
  EXPECT_EQ(slurp(t.home / ".config/korvane/app-prefs.json"), R"({"app.tray.hidden":"on"})");
  // Reading the item's properties fails once it has left the bus, and that failure is what is
  // waited for.
  EXPECT_TRUE(eventually([&] {
    return !panel.wait(panel.conn->get_all(service, kItemPath, kItemInterface));
  }));

  // Shown again by the setting: one new item is registered, not two.
  watcher = std::make_unique<Script>(script("watcher.py") + " --count 2 --seconds 4");
  // Writing the file from outside is the only trigger; the tray has to notice it by itself.
  put(t.home / ".config/korvane/app-prefs.json", "{}");
  std::string back = watcher->line();
  std::string new_service = service_of(back);
  EXPECT_FALSE(new_service.empty()) << back;
  EXPECT_NE(new_service, service);
  EXPECT_EQ(watcher->line(), "") << "a second registration";
  EXPECT_EQ(t.status(), "shown");
  EXPECT_TRUE(panel.items(new_service).contains("Open KorVane"));

  // A NameOwnerChanged that another client forges does not make the tray register again.
  watcher = std::make_unique<Script>(script("watcher.py") + " --count 2 --seconds 3");
  // The new watcher's real arrival causes one registration. It is read first, or it would be
  // mistaken for a reaction to the forged signal.
  EXPECT_EQ(service_of(watcher->line()), new_service) << "the real owner change";
  // gdbus sends from its own connection, while the genuine signal comes from the bus itself. The
  // exit status is checked because without a sent signal the silence afterwards would prove
  // nothing.
  ASSERT_EQ(std::system("gdbus emit --session --object-path /org/freedesktop/DBus "
                        "--signal org.freedesktop.DBus.NameOwnerChanged "
                        "org.kde.StatusNotifierWatcher '' ':1.9999' >/dev/null"),
            0);
  EXPECT_EQ(watcher->line(), "") << "a registration after the forged signal";
}

// The daemon still starting answers the greeting so and refuses the tray's queries; once ready it
// closes that connection. The tray connects again by itself, asks again, and shows what the daemon
// then tells it.
TEST(WholeTray, AConnectionAnsweredWhileTheDaemonStartsIsFollowedByOneServedInFull) {
  Tray t;
  Panel panel;
  auto watcher = std::make_unique<Script>(script("watcher.py") + " --count 1");
  t.start();
  ipc_test::Peer starting = t.daemon->accept(10000ms);
  std::vector<std::string> seen;
  // The answer is a JSON string, so the quotes belong to the payload.
  const std::string state = "\"starting\"";
  // The greeting succeeds but reports "starting", the other early request succeeds, and the seven
  // from index 2 on are refused. The loop still expects nine requests, so a refusal must not make
  // the tray stop asking.
  for (int i = 0; i < 9; ++i) {
    auto r = starting.request();
    seen.push_back(describe(r));
    if (r.operation == operation::hello)
      starting.answer(r, LocalIpcResponseError::ok, base::Bytes(state.begin(), state.end()));
    else if (i < 2) starting.answer(r);
    else starting.answer(r, LocalIpcResponseError::invalid_state);
  }
  // The item is registered and shows an empty menu state even though the daemon refused its
  // queries.
  std::string service = service_of(watcher->line());
  ASSERT_FALSE(service.empty());
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains("No devices yet"); }));

  starting.close();
  auto [ready, seen_again] = t.accept_tray();
  // The new connection gets the full sequence again; nothing counts as already asked.
  EXPECT_EQ(seen_again, seen);
  ready.event(1, LocalIpcEventKind::peer_network, devices_event("\"screen_share\""));
  EXPECT_TRUE(eventually([&] { return panel.items(service).contains("Ada" + kDot + "Checking\u2026"); }));
}

TEST(WholeTray, SendingAFileThroughThePortal) {
  Tray t;
  Panel panel;
  auto watcher = std::make_unique<Script>(script("watcher.py") + " --count 1");
  t.start();
  auto [peer, seen] = t.accept_tray();
  std::string service = service_of(watcher->line());
  ASSERT_FALSE(service.empty());
  peer.event(1, LocalIpcEventKind::peer_network, devices_event(""));
  const std::string send = "Send a file\u2026";
  ASSERT_TRUE(eventually([&] { return panel.items(service).contains(send); }));

  fs::path report = t.root / "My Report.pdf";
  put(report, "12345");
  // The chosen name contains a space, written %20 in the URI. The offer must carry the decoded
  // path.
  std::string report_uri = "file://" + (t.root / "My%20Report.pdf").string();
  struct Case {
    std::string what, args;
    std::vector<std::string> lines;  // printed after "tray: send a file"
    // Empty when no request may reach the daemon.
    std::optional<std::string> offered;
  };
  // A nonzero code counts as cancelled even though a URI comes with it. An answer before the reply
  // is only heard if the tray listens before it calls. The byte FF is not valid UTF-8, so that
  // file is chosen but not offered, and an https address is not a local file, so it counts as
  // nothing chosen.
  const Case cases[] = {
      {"cancelled", "--code 1 --uri " + report_uri, {"send a file: nothing chosen"}, std::nullopt},
      {"answered before the reply", "--mode early --uri " + report_uri, {"send a file: chosen"}, report.string()},
      {"answered elsewhere", "--mode elsewhere --uri " + report_uri,
       {"portal: answered elsewhere", "send a file: chosen"}, report.string()},
      {"a forged answer first", "--mode forge --uri " + report_uri, {"send a file: chosen"}, report.string()},
      {"a name that is not UTF-8", "--uri file:///tmp/%FF",
       {"send a file: chosen", "send a file: the file's name cannot be sent"}, std::nullopt},
      {"no file", "--uri https://example.org/x", {"send a file: nothing chosen"}, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(t.mu);
      // Cleared per case because the printed lines are compared as a complete list.
      t.lines.clear();
    }
    // Lives for one case only. After the last one no portal is left on the bus, which the final
    // part of this test relies on.
    Script portal(script("portal.py") + " " + c.args);
    ASSERT_TRUE(panel.click(service, send)) << c.what;
    std::string call = portal.line();
    EXPECT_NE(call.find("\"title\": \"Send a file\""), std::string::npos) << call;
    EXPECT_NE(call.find("\"modal\": false"), std::string::npos) << call;
    EXPECT_NE(call.find("\"handle_token\": \"korvane" + std::to_string(::getpid()) + "_"), std::string::npos) << call;
    // Waiting for the last expected line first means the full list is there when it is compared.
    EXPECT_TRUE(t.printed_line(c.lines.back())) << c.what;
    std::vector<std::string> expected = {"tray: send a file"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(t.printed(), expected) << c.what;
    if (c.offered) {
      auto r = peer.request();
      EXPECT_EQ(describe(r), R"(36 {"command":"offer_file","source_path":")" + *c.offered + R"(","recipients":[")" +
                                 device_text(1) + "\"]}")
          << c.what;
      peer.answer(r);
    }
    // Also holds after an accepted offer: a choice leads to one request and no more.
    EXPECT_FALSE(peer.read(300ms)) << c.what << ": nothing else is sent";
  }

  // No portal on the bus: the desktop UI opens on its files page instead.
  {
    std::lock_guard lock(t.mu);
    t.lines.clear();
  }
  ASSERT_TRUE(panel.click(service, send));
  EXPECT_TRUE(t.printed_line("send a file: no file chooser"));
  auto p = t.printed();
  // Three lines are "tray: send a file", the error and "no file chooser". Asserted before p[1] is
  // read, since a shorter list would be indexed past its end.
  ASSERT_GE(p.size(), 3u);
  EXPECT_TRUE(p[1].starts_with("the file chooser would not open: org.freedesktop.DBus.Error.ServiceUnknown")) << p[1];
  // Compared as a whole file, so the failed chooser must cause exactly one launch, and the earlier
  // cases none.
  EXPECT_TRUE(eventually([&] { return slurp(t.launches) == "1|--page=files|\n"; }));
}

TEST(WholeTray, ATrayStartedFirstLeavesTheDaemonItsFolder) {
  // With no "korvane" folder yet, the tray makes it private, so the daemon's check accepts it.
  Tray t;
  // The daemon goes first because its socket lies in the folder removed next.
  t.daemon.reset();
  fs::remove_all(t.rt / "korvane");
  t.start();
  // The icon file shows that the tray has created the folder and put its content there, so the
  // permission check can follow without polling.
  EXPECT_TRUE(eventually([&] { return fs::exists(t.rt / "korvane/tray-icons/korvane-tray-symbolic.svg"); }));
  EXPECT_TRUE(check_private_dir(t.rt / "korvane", ::geteuid(), DirectoryRole::service_folder));
  EXPECT_TRUE(eventually([&] { return t.status() == "no-host"; })) << "no watcher on the bus";
  asio::io_context io;
  // Binding happens while the tray is still running and using the folder, as when the daemon is
  // started second.
  auto later = bind_socket(io.get_executor(), t.rt, ::geteuid(), true);
  EXPECT_TRUE(later) << "the daemon binds after the tray";
}

}  // namespace
