// The forwarding calls through the library's entry points, as the UI runtime makes them: one
// table of calls (id, arguments, mode) and what each must answer and send. Daemon mode runs
// against a recording daemon on the real frame codec, whose captured payloads must decode as the
// daemon decodes them; in-process mode against a core whose kernel only keeps its commands.
#include "bridge_core.hpp"
#include "event_layout.hpp"
#include "pool.hpp"
#include "call_support.hpp"
#include "recorder.hpp"
#include "wire.hpp"

#include "command_fixtures.hpp"
#include "scripted_server.hpp"

#include <korvane/bridge/bridge.h>
#include <korvane/daemon/command_json.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace korvane::bridge {
namespace {

using bridge_test::Args;
using bridge_test::call;
using bridge_test::next_port;
using bridge_test::Recorder;
using bridge_test::Reply;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fx = daemon::test;

// ---- a recording daemon ----

struct Captured {
  uint8_t operation;  // the operation's index, as the daemon's decoder takes it
  std::string payload;
  base::Bytes frame;  // as written, length prefix included
};

// Accepts every connection, takes its handshake, answers every request Ok (the greeting with
// the lifecycle state) and records the requests.
class RecordingDaemon {
 public:
  explicit RecordingDaemon(const std::string& path) : server_(path), thread_([this] { serve(); }) {}
  // serve() looks at stop_ between waits of 50 ms, so the join is short on a quiet connection.
  // Joining here, before the members are destroyed, keeps the thread from using a dead queue or
  // mutex.
  ~RecordingDaemon() {
    stop_ = true;
    thread_.join();
  }
  // Waits for the next request of `operation`, returning what came before it and dropping both.
  std::vector<Captured> until(uint8_t operation, std::chrono::seconds limit = 10s) {
    // The lock guards seen_, which serve() fills on its own thread. It is held throughout except
    // while the condition variable waits.
    std::unique_lock lock(mu_);
    std::vector<Captured> before;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!seen_.empty()) {
        // Requests are taken in order of arrival. Those that come after the wanted one stay queued
        // for the next wait, so a test that leaves requests unread will find them at the front of
        // its next result.
        Captured c = std::move(seen_.front());
        seen_.pop_front();
        if (c.operation == operation) {
          marker = std::move(c);
          return before;
        }
        before.push_back(std::move(c));
      }
      // A timeout counts as failure just when the queue is empty; if a request slipped in at the
      // last moment, the loop goes round once more to look at it. The exception ends the test, so
      // callers need no check of their own.
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && seen_.empty())
        throw std::runtime_error("the request did not come");
    }
  }
  // Takes effect when serve() next tests the flag, up to about 50 ms later on a quiet connection.
  // Set while nobody is connected, it would end the next connection right after its handshake.
  void drop_connection() { drop_ = true; }
  // Written by until() and read by the test on the same thread, so it needs no lock. The next
  // successful wait overwrites it.
  Captured marker;  // the request that ended the last wait
  // Holds an operation index. An index is a uint8_t, so the initial -1 matches no request and
  // everything is answered Ok.
  std::atomic<int> refuse{-1};  // the operation answered InvalidState
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time on the daemon's thread. A client that connects again is
  // accepted after the previous connection's loop has ended.
  void serve() {
    while (!stop_) {
      if (!server_.pending(50ms)) continue;
      ipc_test::Peer peer = server_.accept();
      ++connections_;
      try {
        peer.accept_handshake();
        while (!stop_ && !drop_) {
          // The short read limit lets the loop see stop_ and drop_ even when the client sends
          // nothing.
          auto f = peer.read(50ms);
          if (!f) {
            // A quiet connection, or one the client closed.
            pollfd pfd{peer.fd(), POLLIN, 0};
            // A closed socket also polls as readable, and a receive of 0 bytes tells it apart from
            // waiting data. MSG_PEEK leaves the byte in place; without it the next frame would
            // lose its first byte.
            if (::poll(&pfd, 1, 0) > 0) {
              char c;
              if (::recv(peer.fd(), &c, 1, MSG_PEEK) == 0) break;
            }
            continue;
          }
          // A frame of another kind makes std::get throw, and the handler below then ends this
          // connection but not the daemon.
          auto& req = std::get<local_ipc::LocalIpcRequest>(*f);
          {
            std::lock_guard lock(mu_);
            // Recorded before it is answered, so once a client has its answer the request is
            // already in the queue and in its right place among the others.
            seen_.push_back({req.operation, std::string(req.payload.begin(), req.payload.end()), peer.last_frame()});
          }
          cv_.notify_all();
          // The greeting's answer is a JSON string, quotes included; other operations get an empty
          // payload.
          std::string answer = req.operation == local_ipc::operation::hello ? "\"ready\"" : "";
          if (req.operation == refuse) peer.answer(req, local_ipc::LocalIpcResponseError::invalid_state);
          else peer.answer(req, local_ipc::LocalIpcResponseError::ok, base::Bytes(answer.begin(), answer.end()));
        }
      } catch (const std::exception&) {
      }
      // Cleared so that the client's next connection is served normally after a requested drop.
      drop_ = false;
    }
  }
  ipc_test::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Captured> seen_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> connections_{0};
  // Declared last because its thread starts in the constructor and uses the members above at once;
  // they must be constructed before it runs.
  std::thread thread_;
};

// ---- a core whose kernel keeps its commands ----

struct KeptCommands {
  // Guards rx, which the core's kernel fills on its side while the test may already be asking for
  // commands.
  std::mutex mu;
  std::optional<async::mpsc::Receiver<core::CoreCommand>> rx;
  // Empties the queue and returns the commands in the order they were sent. It waits for the
  // receiver to be handed over, but not for commands: a command counts if it was queued before
  // take() drains, which is why the tests call it after the reply has arrived.
  std::vector<core::CoreCommand> take() {
    std::vector<core::CoreCommand> out;
    // 500 rounds of 2 ms give the kernel about a second to start and hand over its receiver.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (rx) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mu);
    for (;;) {
      auto c = rx->try_recv();
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  }
};

// Builds a core with the kernel replaced by one that stores the command receiver in `kept` and
// reads nothing from it. Commands therefore pile up until take() is called, which the backpressure
// test relies on. The returned handle must be given back with core_handle_release.
uint64_t in_process_core(std::shared_ptr<KeptCommands> kept) {
  core::StartOptions options;
  options.kernel = [kept](core::KernelInputs in) -> asio::awaitable<void> {
    {
      std::lock_guard lock(kept->mu);
      kept->rx.emplace(std::move(in.commands));
    }
    // The coroutine must stay alive until the core is cancelled, since returning would end the
    // kernel while calls are still being made. The router is shut down after that.
    co_await in.token.cancelled();
    co_await router::shutdown(in.router);
  };
  options.services = services::recording_factory(nullptr);
  return handle_pool::register_cell(std::make_shared<ObjectCell>(BridgeCore::create_runtime(std::move(options))));
}

// ---- the table ----

enum Mode : uint8_t { kDaemon = 1, kInProcess = 2, kBoth = 3, kNoDaemon = 4 };

struct Sent {
  // Rows that run in-process only put 0 here, since that pass does not compare the number.
  uint16_t wire;       // daemon mode: the operation's wire number
  json command;        // the command (in-process, and the payload in daemon mode unless bare)
  // When set, the daemon pass wants an empty payload and skips decoding; the in-process pass still
  // compares the command.
  bool bare = false;   // daemon mode: the operation carries no body
};

struct Row {
  int32_t id;
  Args args;
  // kDaemon and kInProcess are bits, so a kBoth row (3) passes both `& 1` and `& 2`. kNoDaemon (4)
  // passes neither and is picked by equality, which keeps its rows out of the two main passes.
  Mode mode;
  std::string reply;  // "" success without value, "=id" success with a fresh id, else the error text
  // In sending order. An empty list is a check too: the call must send nothing, whether it failed
  // or succeeded.
  std::vector<Sent> sent;
};

const std::string d1 = fx::device_text(1), d2 = fx::device_text(2);
std::string upper(std::string s) {
  // The cast matters because std::toupper is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The table accepts the id fully in capitals and expects it to be sent on as d1, but refuses the
// next one, where just the first letter is a capital.
const std::string d1_upper = upper(d1);
const std::string d1_mixed = "K" + d1.substr(1);
const std::string u1 = fx::uuid_text(1);
const std::string nil_uuid = "00000000-0000-0000-0000-000000000000";
std::string digits_only(std::string s) {
  // Drops the hyphens, turning a 36-character UUID into its 32 digits. The table has this form
  // accepted and the hyphenated text sent on.
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// Builds the JSON that a command is compared with. Optional values that are absent must be left
// out of the fields rather than set to null, as in the set_device_label row without a label.
// Comparison is between parsed values, so key order does not matter.
json cmd(std::string name, json fields = json::object()) {
  fields["command"] = std::move(name);
  return fields;
}

// Builds the rows that the passes share, run in this order against one core per pass. "$ID" in a
// command stands for the id the call generated and is filled in by expected(). Rows with two
// faulty arguments fix which is checked first: call 71 with a bad peer and a 31-byte nonce must
// complain of the nonce as "coding", while call 4 with the same faults must complain of the peer
// as "hotspot".
std::vector<Row> table() {
  const std::string invite = fx::invite_text();
  std::string padded = invite;
  padded.insert(16, "=");  // padding inside the base64 part
  // Two invitations with As appended, 3073 bytes here and 3072 in the next. Both must get the same
  // refusal, so neither the extra length nor the altered text gets through.
  const std::string long_invite = invite + std::string(3073 - invite.size(), 'A');
  const std::string invite_3072 = invite + std::string(3072 - invite.size(), 'A');
  // The two sides of the direct message limit: 65536 bytes are sent, 65537 are refused.
  const std::string body_max(65536, 'b'), body_over(65537, 'b');
  // Shows that the limit counts bytes and not characters: 30000 characters would fit below 65536,
  // but at three bytes each they make 90000 and the message is refused.
  std::string three_byte;
  for (int i = 0; i < 30000; ++i) three_byte += "\xe2\x82\xac";  // 90000 bytes
  // Has to be an explicit array, since a default json value is null and would not equal an empty
  // list. Rows for groups and file offers use it for their empty lists as well.
  json no_caps = json::array();
  // Some rows show how values change on the way. Capabilities {5, 2, 5, 0} come out as message,
  // send_file and screen_view, sorted and without the duplicate. Decision 0 uses operation 5,
  // while 1 and 2 share operation 6. A battery level of 300 is left out of the command, while 100
  // is kept. An unknown capture failure reason is not refused in-process but replaced by a general
  // one, as "overheated" becomes microphone_unavailable. Message limits of 1 and 200 pass; 0 and
  // 201 do not.
  return {
      // Pairing: the invitation's length and form, then the session id; the decision picks the
      // operation.
      {17, {}, kBoth, "", {{3, cmd("create_pairing_invite"), true}}},
      {2, Args().text(invite), kBoth, "", {{4, cmd("accept_pairing_invite", {{"qr_token", invite}})}}},
      {2, Args().text(""), kBoth, "pairing invitation: invalid_input", {}},
      {2, Args().text(long_invite), kBoth, "pairing invitation: invalid_input", {}},
      {2, Args().text(invite_3072), kBoth, "pairing invitation: invalid_input", {}},
      {2, Args().text(padded), kBoth, "pairing invitation: invalid_input", {}},
      {22, Args().text(u1).u32(0).caps({5, 2, 5, 0}), kBoth, "",
       {{5, cmd("decide_pairing", {{"session_id", u1}, {"decision", "confirm"},
                                   {"capabilities", json::array({"message", "send_file", "screen_view"})}})}}},
      {22, Args().text(u1).u32(1).caps({}), kBoth, "",
       {{6, cmd("decide_pairing", {{"session_id", u1}, {"decision", "reject"}, {"capabilities", no_caps}})}}},
      {22, Args().text(upper(u1)).u32(2).caps({}), kBoth, "",
       {{6, cmd("decide_pairing", {{"session_id", u1}, {"decision", "mismatch"}, {"capabilities", no_caps}})}}},
      {22, Args().text("nope").u32(0).caps({}), kBoth, "pairing decision: invalid_input", {}},
      {22, Args().text(nil_uuid).u32(0).caps({}), kInProcess, "",
       {{5, cmd("decide_pairing", {{"session_id", nil_uuid}, {"decision", "confirm"}, {"capabilities", no_caps}})}}},
      {8, Args().text("{" + u1 + "}"), kBoth, "", {{15, cmd("cancel_pairing", {{"session_id", u1}})}}},
      {8, Args().text("urn:uuid:" + u1), kBoth, "", {{15, cmd("cancel_pairing", {{"session_id", u1}})}}},
      {8, Args().text("URN:UUID:" + u1), kBoth, "pairing cancellation: invalid_input", {}},
      {8, Args().text(nil_uuid), kInProcess, "", {{15, cmd("cancel_pairing", {{"session_id", nil_uuid}})}}},

      // Device, capability, service and path switches.
      {25, {}, kBoth, "", {{28, cmd("describe_device"), true}}},
      {51, {}, kBoth, "", {{1, cmd("list_trusted_devices"), true}}},
      {88, Args().text("").text("Linux").bytes(32), kBoth, "",
       {{26, cmd("set_device_defaults", {{"label", ""}, {"platform", "Unspecified"}, {"hardware_key", std::vector<int>(32, 7)}})}}},
      {88, Args().text("desk").text("android").bytes(32), kBoth, "",
       {{26, cmd("set_device_defaults", {{"label", "desk"}, {"platform", "Android"}, {"hardware_key", std::vector<int>(32, 7)}})}}},
      {88, Args().text("desk").text("linux").bytes(31), kBoth, "device defaults: invalid_input", {}},
      {88, Args().text("desk").text("linux").bytes(33), kBoth, "device defaults: invalid_input", {}},
      {89, Args().none(), kBoth, "", {{27, cmd("set_device_label")}}},
      {89, Args().some_text("desk"), kBoth, "", {{27, cmd("set_device_label", {{"label", "desk"}})}}},
      {90, Args().some_u32(300).some_flag(true).none(), kInProcess, "", {{0, cmd("set_device_power", {{"charging", true}})}}},
      {90, Args().some_u32(100).none().some_flag(false), kInProcess, "",
       {{0, cmd("set_device_power", {{"battery_percent", 100}, {"metered", false}})}}},
      {90, Args().some_u32(100).none().none(), kDaemon, "", {}},
      {33, Args().text(d1_upper), kBoth, "", {{29, cmd("forget_device", {{"device_id", d1}})}}},
      {33, Args().text(d1_mixed), kBoth, "forget device: invalid_input", {}},
      {11, Args().text(d1).u32(18).flag(true), kBoth, "=id",
       {{22, cmd("change_capability", {{"intent", {{"request_id", "$ID"}, {"peer_device_id", d1}, {"capability", "microphone"}, {"action", "grant"}}}})}}},
      {11, Args().text(d1).u32(0).flag(false), kBoth, "=id",
       {{22, cmd("change_capability", {{"intent", {{"request_id", "$ID"}, {"peer_device_id", d1}, {"capability", "message"}, {"action", "revoke"}}}})}}},
      {11, Args().text("x").u32(0).flag(true), kBoth, "capability change: invalid_input", {}},
      // (In daemon mode list_services is the marker after every row, checked there.)
      {49, {}, kInProcess, "", {{41, cmd("list_services")}}},
      {93, Args().text("coding_sessions").flag(false), kBoth, "",
       {{42, cmd("set_service_enabled", {{"service", "coding_sessions"}, {"enabled", false}})}}},
      {93, Args().text("Messaging").flag(true), kBoth, "invalid service", {}},
      {82, Args().text("coding"), kBoth, "invalid service", {}},
      {82, Args().text("webcam"), kBoth, "", {{43, cmd("restart_service", {{"service", "webcam"}})}}},
      {48, {}, kBoth, "", {{71, cmd("list_path_switches")}}},
      {92, Args().text("hole_punching").flag(true), kBoth, "",
       {{72, cmd("set_path_switch", {{"switch", "hole_punching"}, {"enabled", true}})}}},
      {92, Args().text("hole-punching").flag(true), kBoth, "invalid path switch", {}},

      // Network account: one prefix; the sign-in results share operation 77.
      {56, Args().none(), kBoth, "", {{76, cmd("network_google_begin")}}},
      {56, Args().some_text("app:/cb"), kBoth, "", {{76, cmd("network_google_begin", {{"redirect_uri", "app:/cb"}})}}},
      {58, Args().text("").text(""), kBoth, "",
       {{77, cmd("network_google_finish", {{"result", {{"kind", "code"}, {"code", ""}, {"state", ""}}}})}}},
      {59, Args().text("tok"), kBoth, "",
       {{77, cmd("network_google_finish", {{"result", {{"kind", "id_token"}, {"id_token", "tok"}}}})}}},
      {57, Args().text("timed_out"), kBoth, "",
       {{77, cmd("network_google_finish", {{"result", {{"kind", "ended"}, {"reason", "timed_out"}}}})}}},
      {57, Args().text("Timed_out"), kBoth, "network: invalid_input", {}},
      {57, Args().text("timeout"), kBoth, "network: invalid_input", {}},
      {38, {}, kBoth, "", {{68, cmd("get_network_account")}}},
      {64, {}, kBoth, "", {{67, cmd("network_sign_out")}}},
      {60, {}, kBoth, "", {{69, cmd("join_account_devices")}}},
      {61, {}, kBoth, "", {{84, cmd("list_account_devices")}}},
      {62, Args().text(d1_mixed), kBoth, "network: invalid_input", {}},
      {62, Args().text(d2), kBoth, "", {{70, cmd("remove_account_device", {{"device_id", d2}})}}},
      {63, Args().text("not an id"), kBoth, "", {{85, cmd("remove_account_entry", {{"peer", "not an id"}})}}},

      // Groups and direct messages.
      {16, Args().text("g").texts({}), kBoth, "", {{30, cmd("create_group", {{"name", "g"}, {"excluded", no_caps}})}}},
      {16, Args().text("g").texts({d2, d1, d2}), kBoth, "",
       {{30, cmd("create_group", {{"name", "g"}, {"excluded", json::array({d2, d1, d2})}})}}},
      {16, Args().text("g").texts({d1, "bad", d2}), kBoth, "create group: invalid_input", {}},
      {76, Args().text(u1).text(""), kBoth, "", {{31, cmd("rename_group", {{"group_id", u1}, {"name", ""}})}}},
      {76, Args().text("bad").text("n"), kBoth, "group: invalid_input", {}},
      {91, Args().text("bad").text("bad").flag(true), kBoth, "group: invalid_input", {}},
      {91, Args().text(u1).text("bad").flag(true), kBoth, "group member: invalid_input", {}},
      {91, Args().text(u1).text(d1).flag(false), kBoth, "",
       {{32, cmd("set_group_member", {{"group_id", u1}, {"device_id", d1}, {"joined", false}})}}},
      {46, {}, kBoth, "", {{33, cmd("list_groups"), true}}},
      {45, Args().text(nil_uuid), kBoth, "", {{34, cmd("list_group_messages", {{"group_id", nil_uuid}})}}},
      {86, Args().text(u1).text(""), kBoth, "", {{35, cmd("send_group_message", {{"group_id", u1}, {"body", ""}})}}},
      {86, Args().text("bad").text("hi"), kBoth, "group: invalid_input", {}},
      {43, {}, kBoth, "", {{7, cmd("list_direct_conversations"), true}}},
      {44, Args().text(u1).u32(1), kBoth, "",
       {{17, cmd("list_direct_messages", {{"query", {{"conversation_id", u1}, {"limit", 1}}}})}}},
      {44, Args().text(u1).u32(200), kBoth, "",
       {{17, cmd("list_direct_messages", {{"query", {{"conversation_id", u1}, {"limit", 200}}}})}}},
      {44, Args().text(u1).u32(0), kBoth, "direct messages: invalid_input", {}},
      {44, Args().text(u1).u32(201), kBoth, "direct messages: invalid_input", {}},
      {44, Args().text(nil_uuid).u32(5), kBoth, "direct messages: invalid_input", {}},
      {85, Args().text(u1).text(body_max), kBoth, "=id",
       {{8, cmd("send_direct_message", {{"draft", {{"conversation_id", u1}, {"message_id", "$ID"}, {"body", body_max}}}})}}},
      {85, Args().text(u1).text(body_over), kBoth, "direct message: invalid_input", {}},
      {85, Args().text(u1).text(three_byte), kBoth, "direct message: invalid_input", {}},
      {85, Args().text(u1).text(""), kBoth, "direct message: invalid_input", {}},
      {85, Args().text(nil_uuid).text("hi"), kBoth, "direct message: invalid_input", {}},

      // Transfers and the clipboard: the shared transfer text; list_clipboard is bare.
      {65, Args().text("/tmp/f").texts({}), kBoth, "", {{36, cmd("offer_file", {{"source_path", "/tmp/f"}, {"recipients", no_caps}})}}},
      {65, Args().text("rel/f").texts({d1_upper, d1}), kBoth, "",
       {{36, cmd("offer_file", {{"source_path", "rel/f"}, {"recipients", json::array({d1, d1})}})}}},
      {65, Args().text("/f").texts({d1, d1_mixed}), kBoth, "offer file: invalid_input", {}},
      {1, Args().text(digits_only(u1)).text("/dl"), kBoth, "",
       {{37, cmd("accept_file_offer", {{"transfer_id", u1}, {"destination_directory", "/dl"}})}}},
      {111, Args().text(nil_uuid), kBoth, "", {{38, cmd("withdraw_file_offer", {{"transfer_id", nil_uuid}})}}},
      {10, Args().text(u1 + " "), kBoth, "transfer: invalid_input", {}},
      {28, Args().text(u1), kBoth, "", {{78, cmd("dismiss_transfer", {{"transfer_id", u1}})}}},
      {28, Args().text(u1.substr(0, 35) + "g"), kBoth, "transfer: invalid_input", {}},
      {50, {}, kBoth, "", {{40, cmd("list_transfers")}}},
      {69, Args().text("").flag(true), kBoth, "", {{23, cmd("post_clipboard", {{"text", ""}, {"sensitive", true}})}}},
      {70, Args().text(""), kBoth, "", {{54, cmd("post_clipboard_image", {{"source_path", ""}})}}},
      {42, {}, kBoth, "", {{24, cmd("list_clipboard"), true}}},
      {24, Args().text("{" + u1), kBoth, "clipboard delete: invalid_input", {}},
      {24, Args().text(u1), kBoth, "", {{25, cmd("delete_clipboard_entry", {{"post_id", u1}})}}},

      // Speaker and Bluetooth: four commands reach only an in-process core.
      {101, Args().text("bad"), kBoth, "start speaker: invalid_input", {}},
      {101, Args().text(d1), kBoth, "", {{44, cmd("start_speaker", {{"peer_device_id", d1}})}}},
      {105, {}, kBoth, "", {{45, cmd("stop_speaker")}}},
      {94, Args().flag(true), kDaemon, "speaker focus: invalid_input", {}},
      {94, Args().flag(true), kInProcess, "", {{0, cmd("set_speaker_focus", {{"focused", true}})}}},
      {66, Args().text("bad"), kBoth, "bluetooth speaker: invalid_input", {}},
      {66, Args().text(d1), kDaemon, "bluetooth speaker: invalid_input", {}},
      {14, Args().text(d1).flag(true), kInProcess, "",
       {{0, cmd("connect_bluetooth_speaker", {{"peer_device_id", d1}, {"connect", true}})}}},
      {74, Args().text(d1).u32(4294967295u), kInProcess, "",
       {{0, cmd("relay_bluetooth_passkey", {{"peer_device_id", d1}, {"passkey", 4294967295u}})}}},
      {19, Args().flag(false), kBoth, "", {{46, cmd("decide_bluetooth_pairing", {{"accept", false}})}}},

      // Webcam and microphone.
      {102, Args().text(d1).text("back"), kBoth, "", {{47, cmd("start_webcam", {{"peer_device_id", d1}, {"facing", "back"}})}}},
      {102, Args().text(d1).text("Front"), kBoth, "webcam: invalid_input", {}},
      {102, Args().text(d1).text("front "), kBoth, "webcam: invalid_input", {}},
      {102, Args().text("bad").text("front"), kBoth, "webcam: invalid_input", {}},
      {96, Args().text(d1).text("front"), kDaemon, "webcam: invalid_input", {}},
      {96, Args().text(d1).text("front"), kInProcess, "", {{0, cmd("share_webcam", {{"peer_device_id", d1}, {"facing", "front"}})}}},
      {106, {}, kBoth, "", {{48, cmd("stop_webcam")}}},
      {23, Args().text(u1).flag(true), kInProcess, "", {{0, cmd("decide_webcam_request", {{"session_id", u1}, {"allow", true}})}}},
      {107, Args().text("front"), kBoth, "", {{49, cmd("switch_webcam_camera", {{"facing", "front"}})}}},
      {110, Args().text("camera_taken"), kInProcess, "", {{0, cmd("webcam_capture_failed", {{"reason", "camera_taken"}})}}},
      {110, Args().text("Camera_taken"), kInProcess, "", {{0, cmd("webcam_capture_failed", {{"reason", "camera_unavailable"}})}}},
      {110, Args().text("overheated"), kDaemon, "webcam: invalid_input", {}},
      {79, Args().text(d1), kBoth, "", {{74, cmd("request_microphone", {{"peer_device_id", d1}})}}},
      {40, Args().text(d1), kDaemon, "microphone: invalid_input", {}},
      {103, {}, kBoth, "", {{75, cmd("stop_microphone")}}},
      {20, Args().text(digits_only(nil_uuid)).flag(false), kInProcess, "",
       {{0, cmd("decide_microphone_request", {{"session_id", nil_uuid}, {"allow", false}})}}},
      {52, Args().text("overheated"), kInProcess, "", {{0, cmd("microphone_capture_failed", {{"reason", "microphone_unavailable"}})}}},
      {53, Args().flag(true), kDaemon, "microphone: invalid_input", {}},

      // Mirror, and the refresh of the four session views.
      {99, Args().text("bad").flag(true), kBoth, "mirror: invalid_input", {}},
      {99, Args().text(d1).flag(true), kBoth, "", {{50, cmd("start_mirror", {{"peer_device_id", d1}, {"control", true}})}}},
      {95, Args().text(d1).flag(false), kDaemon, "mirror: invalid_input", {}},
      {104, {}, kBoth, "", {{51, cmd("stop_mirror")}}},
      {29, {}, kBoth, "", {{53, cmd("drop_mirror_control")}}},
      {55, Args().text(nil_uuid).flag(false).u32(0).u32(0), kInProcess, "",
       {{0, cmd("mirror_projection_result", {{"session_id", nil_uuid}, {"granted", false}, {"display_width", 0}, {"display_height", 0}})}}},
      {55, Args().text(u1).flag(true).u32(1).u32(1), kDaemon, "mirror: invalid_input", {}},
      {54, Args().text("locked"), kInProcess, "", {{0, cmd("mirror_capture_failed", {{"reason", "locked"}})}}},
      {54, Args().text("projection_denied"), kInProcess, "", {{0, cmd("mirror_capture_failed", {{"reason", "encoder_failed"}})}}},
      {73, {}, kBoth, "",
       {{80, cmd("get_speaker")}, {81, cmd("get_webcam")}, {82, cmd("get_microphone")}, {83, cmd("get_mirror")}}},

      // Coding sessions reach only an in-process core and answer bare kinds.
      {5, Args().text(d1).text("s").u64(9), kDaemon, "feature_unavailable", {}},
      {5, Args().text("bad").text("s").u64(9), kDaemon, "hotspot: invalid_input", {}},
      {5, Args().text(d1).text("any text").u64(9), kInProcess, "",
       {{0, cmd("attach_coding", {{"peer_device_id", d1}, {"session_id", "any text"}, {"from_offset", 9}})}}},
      {71, Args().text("bad").text("s").bytes(31).bytes(0), kBoth, "coding: invalid_input", {}},
      {71, Args().text("bad").text("s").bytes(32).bytes(0), kBoth, "hotspot: invalid_input", {}},
      {71, Args().text(d1).text("s").bytes(32).bytes(2), kInProcess, "",
       {{0, cmd("prove_coding_lease", {{"peer_device_id", d1}, {"session_id", "s"}, {"nonce", std::vector<int>(32, 7)}, {"signature", {7, 7}}})}}},
      {83, Args().text(d1).text("s").bytes(0), kInProcess, "",
       {{0, cmd("send_coding_input", {{"peer_device_id", d1}, {"session_id", "s"}, {"action", {{"kind", "keys"}, {"bytes", json::array()}}}})}}},
      {84, Args().text(d1).text("s").text(""), kInProcess, "",
       {{0, cmd("send_coding_input", {{"peer_device_id", d1}, {"session_id", "s"}, {"action", {{"kind", "prompt"}, {"text", ""}}}})}}},
      {7, Args().text(d1).text("s").u64(3), kInProcess, "",
       {{0, cmd("send_coding_input", {{"peer_device_id", d1}, {"session_id", "s"}, {"action", {{"kind", "cancel"}, {"seq", 3}}}})}}},
      {35, {}, kDaemon, "feature_unavailable", {}},

      // Unlock (bare kinds, with operations), lock (in-process only) and hotspot.
      {4, Args().text("bad").bytes(31).bytes(0), kBoth, "hotspot: invalid_input", {}},
      {4, Args().text(d1).bytes(33).bytes(0), kBoth, "invalid nonce", {}},
      {4, Args().text(d1).bytes(32).bytes(0), kBoth, "",
       {{63, cmd("approve_unlock", {{"peer_device_id", d1}, {"nonce", std::vector<int>(32, 7)}, {"signature", json::array()}})}}},
      {39, {}, kBoth, "", {{60, cmd("get_unlock")}}},
      {80, Args().text(d1_mixed), kBoth, "hotspot: invalid_input", {}},
      {37, {}, kDaemon, "feature_unavailable", {}},
      {78, Args().text(d1), kInProcess, "", {{0, cmd("request_lock", {{"peer_device_id", d1}})}}},
      {41, Args().text(d1).text(""), kBoth, "", {{56, cmd("link_hotspot", {{"peer_device_id", d1}, {"network_id", ""}})}}},
      {27, Args().text(d1).flag(true), kDaemon, "hotspot: invalid_input", {}},
      {27, Args().text(d1).flag(true), kInProcess, "", {{0, cmd("dismiss_hotspot_request", {{"peer_device_id", d1}, {"silence", true}})}}},
      {47, {}, kBoth, "", {{55, cmd("list_hotspot_networks")}}},

      // Lifecycle calls of the frame.
      {68, {}, kBoth, "", {{18, cmd("panic")}}},
      {13, {}, kBoth, "", {{19, cmd("complete_platform_panic")}}},
      {87, Args().flag(true), kBoth, "", {{16, cmd("set_app_foreground", {{"is_foreground", true}})}}},

      // Daemon mode without a daemon: the kind after each family's prefix.
      {65, Args().text("/f").texts({}), kNoDaemon, "offer file: not_initialized", {}},
      {69, Args().text("x").flag(false), kNoDaemon, "clipboard post: not_initialized", {}},
      {41, Args().text(d1).text("n"), kNoDaemon, "hotspot: not_initialized", {}},
      {80, Args().text(d1), kNoDaemon, "not_initialized", {}},
      {73, {}, kNoDaemon, "sessions: not_initialized", {}},
      {42, {}, kNoDaemon, "clipboard list: not_initialized", {}},
      {87, Args().flag(false), kNoDaemon, "", {}},
      {90, Args().none().none().none(), kNoDaemon, "", {}},
      {68, {}, kNoDaemon, "core panic: not_initialized", {}},
  };
}

std::string row_name(const Row& r, Mode m) {
  // Gives the size of the arguments and not their content, since some rows carry bodies of 64 KiB
  // and more that would bury a failure message. Rows with the same id are mostly told apart by
  // that size.
  return "id " + std::to_string(r.id) + (m == kDaemon ? " daemon" : m == kNoDaemon ? " no daemon" : " in-process") +
         " (args " + std::to_string(r.args.b.size()) + " bytes)";
}

// The expected command with a generated id put in.
json expected(json want, const std::string& id) {
  // Works on the dumped text so that the placeholder is found at whatever depth it is nested. The
  // loop ends because a UUID cannot contain "$ID"; rows without the placeholder come back
  // unchanged.
  std::string s = want.dump();
  for (size_t at; (at = s.find("$ID")) != std::string::npos;) s.replace(at, 3, id);
  return json::parse(s);
}

// Compares a reply with its row, and for "=id" rows stores the new id in `id` for the later check
// of the command. A failed ASSERT leaves just this function, so the caller goes on with an empty
// id and the command comparison then fails too.
void check_reply(const Row& row, const Reply& got, Mode mode, std::string& id) {
  const std::string name = row_name(row, mode);
  if (row.reply.empty()) {
    EXPECT_EQ(got.action, kActionSuccess) << name << ": " << got.text;
    EXPECT_EQ(got.text, "") << name;
  } else if (row.reply == "=id") {
    ASSERT_EQ(got.action, kActionSuccess) << name << ": " << got.text;
    auto parsed = base::uuid_parse(got.text);
    ASSERT_TRUE(parsed.has_value()) << name << ": " << got.text;
    EXPECT_TRUE(base::uuid_is_v4(*parsed)) << name;
    // Parsing and writing the id again must give the same text, so an id in another accepted
    // spelling, such as one without hyphens, would fail here.
    EXPECT_EQ(base::uuid_text(*parsed), got.text) << name;
    id = got.text;
  } else {
    EXPECT_EQ(got.action, kActionError) << name;
    EXPECT_EQ(got.text, row.reply) << name;
  }
}

// Gives each test its own runtime directory, and with it its own socket path, so that a test does
// not meet the daemon of another.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replies and events reach the tests through this function, so it has to be registered before
    // the first call.
    bridge_register_post(&Recorder::post);
    char tmpl[] = "/tmp/korvane-bridge-calls-XXXXXX";
    // mkdtemp writes the chosen name over the Xs, which is why this is a writable array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    // The socket's directory must exist before a RecordingDaemon can be given socket() as its
    // path.
    std::filesystem::create_directories(dir_ + "/korvane");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string socket() const { return dir_ + "/korvane/core.sock"; }
  // A daemon-mode core object; its handle.
  uint64_t connect() {
    // Does not go through call(), which would put a handle in front of the arguments; here there
    // is no handle yet. It works with no daemon listening as well, as the tests without one depend
    // on.
    int64_t port = next_port();
    bridge_dispatch_async(15, port, nullptr, 0, 0);
    auto m = Recorder::get().wait(port, 1);
    // One action byte, the eight bytes of the handle and four more that are not read here.
    EXPECT_EQ(m.at(0).size(), 13u);
    uint64_t h = 0;
    // at() makes a missing reply throw, ending the test instead of reading past an empty list.
    std::memcpy(&h, m.at(0).data() + 1, 8);
    return h;
  }
  std::string dir_;
};

// The marker after each daemon-mode row: list_services, operation index 34.
constexpr uint8_t kMarker = 34;

// Runs the table in three passes, each with its own core object: against the recording daemon,
// with no daemon, and in-process. The order of the first two matters, because the daemon's block
// has to end before the pass that needs the socket unserved.
TEST_F(Calls, EveryRowAnswersAndSendsAsTheTableSays) {
  auto rows = table();
  // Daemon mode against the recording daemon.
  {
    RecordingDaemon daemon(socket());
    uint64_t h = connect();
    for (const Row& row : rows) {
      if (!(row.mode & kDaemon)) continue;
      std::string id;
      check_reply(row, call(row.id, h, row.args), kDaemon, id);
      // A row may send nothing, one request or four, so the test cannot wait for a number of them.
      // It sends list_services behind the row and takes whatever arrived before that as the row's
      // requests. An unexpected request is caught this way too.
      ASSERT_EQ(call(49, h, {}).action, kActionSuccess);
      auto got = daemon.until(kMarker);
      const std::string name = row_name(row, kDaemon);
      EXPECT_EQ(daemon::write_command(*daemon::decode_command(kMarker, daemon.marker.payload)),
                "{\"command\":\"list_services\"}");
      // Has to be an ASSERT: the loop below uses the same index for row.sent and would run past
      // its end if more had arrived.
      ASSERT_EQ(got.size(), row.sent.size()) << name;
      for (size_t i = 0; i < got.size(); ++i) {
        const Sent& want = row.sent[i];
        EXPECT_EQ(local_ipc::operation_wire_number(got[i].operation), want.wire) << name;
        // A bare operation has no payload to decode, so its emptiness is the whole check.
        if (want.bare) {
          EXPECT_EQ(got[i].payload, "") << name;
          continue;
        }
        // The payload goes through the daemon's own decoder and is written out again, so the check
        // covers what the daemon would understand and not the exact bytes the library sent.
        auto decoded = daemon::decode_command(got[i].operation, got[i].payload);
        ASSERT_TRUE(decoded.has_value()) << name << ": " << got[i].payload;
        EXPECT_EQ(json::parse(daemon::write_command(*decoded)), expected(want.command, id)) << name;
      }
    }
    core_handle_release(h);
  }
  // Daemon mode with no daemon at all.
  {
    // The recording daemon was destroyed with the block above, so this object finds nobody at the
    // socket.
    uint64_t h = connect();
    for (const Row& row : rows) {
      // These rows look at the reply alone, as there is no one to record a request.
      if (row.mode != kNoDaemon) continue;
      std::string id;
      check_reply(row, call(row.id, h, row.args), kNoDaemon, id);
    }
    core_handle_release(h);
  }
  // In-process mode: the core keeps what it is sent.
  auto kept = std::make_shared<KeptCommands>();
  uint64_t h = in_process_core(kept);
  for (const Row& row : rows) {
    if (!(row.mode & kInProcess)) continue;
    std::string id;
    check_reply(row, call(row.id, h, row.args), kInProcess, id);
    // Taken after each row, so that its commands are not mixed with the next row's and the core's
    // queue of 128 does not fill over the table.
    auto got = kept->take();
    const std::string name = row_name(row, kInProcess);
    ASSERT_EQ(got.size(), row.sent.size()) << name;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(json::parse(daemon::write_command(got[i])), expected(row.sent[i].command, id)) << name;
  }
  core_handle_release(h);
}

// protoc's text form of one frame (its length prefix left off), decoded with the protocol's own
// description; empty when protoc fails.
std::string protoc_decode(const base::Bytes& frame) {
  char tmpl[] = "/tmp/korvane-bridge-frame-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return {};
  // Skips the four bytes of the length prefix, since protoc expects the bare message. A frame with
  // nothing behind its prefix, or a short write, counts as not written and gives an empty result.
  bool written = frame.size() > 4 && ::write(fd, frame.data() + 4, frame.size() - 4) == ssize_t(frame.size() - 4);
  ::close(fd);
  std::string out;
  if (written) {
    // protoc reads the message from standard input, so the command goes through the shell for its
    // redirection. The program and the description's directory come from macros set by the build.
    std::string cmd = std::string(KORVANE_PROTOC) + " --proto_path=" + KORVANE_PROTO_DIR +
                      " --decode=korvane.protocol.v1.LocalIpcFrameV1 korvane/protocol/v1/local_ipc.proto < " + tmpl;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // A failed protoc may already have printed part of a message; clearing it keeps that from
      // passing as a decoded frame.
      if (::pclose(p) != 0) out.clear();
    }
  }
  std::filesystem::remove(tmpl);
  return out;
}

// The bytes of protoc's quoted text for `field` (C escapes: octal, \n, \", ...).
std::string quoted_bytes(const std::string& text, const std::string& field) {
  // Finds the first place where the field has a quoted value and returns nothing if there is none.
  // An empty value gives the same result, so callers check the size they expect.
  auto at = text.find(field + ": \"");
  if (at == std::string::npos) return {};
  std::string out;
  // The 3 skips the colon, the space and the opening quote. Escaped quotes are consumed inside the
  // loop, so the quote that stops it is the closing one.
  for (size_t i = at + field.size() + 3; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      // Reads up to three octal digits: \247 gives 2*64 + 4*8 + 7 = 167, the byte 0xa7. Stopping
      // at three matters, because a digit after them is a character of its own.
      for (int k = 0; k < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k, ++i) v = v * 8 + (text[i] - '0');
      // The digit loop ends one place past the last digit and the outer loop steps on again, so
      // without this step back a character would be lost.
      --i;
      out += char(v);
    } else {
      // Besides the three control characters, an escaped character stands for itself, as the quote
      // and the backslash do.
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
  }
  return out;
}

// The frames the library writes read with protoc and the protocol's description: version 1.18,
// the operation by its name, a version-4 request id and the payload the daemon decodes.
TEST_F(Calls, CapturedFramesDecodeWithTheProtocolDescription) {
  RecordingDaemon daemon(socket());
  uint64_t h = connect();
  ASSERT_EQ(call(69, h, Args().text("hello there").flag(false)).action, kActionSuccess);
  ASSERT_EQ(call(42, h, {}).action, kActionSuccess);
  ASSERT_EQ(call(49, h, {}).action, kActionSuccess);
  auto got = daemon.until(kMarker);
  // until() returns what came before the marker; the marker is added because its frame is checked
  // as well.
  got.push_back(daemon.marker);
  // (The greeting is the handshake's, which the recording daemon takes before it records.)
  const std::vector<std::string> names = {"POST_CLIPBOARD", "LIST_CLIPBOARD", "LIST_SERVICES"};
  std::string ops;
  // Lists the operation indexes for the failure message, so that a wrong count also shows what did
  // arrive.
  for (const auto& c : got) ops += std::to_string(c.operation) + " ";
  ASSERT_EQ(got.size(), names.size()) << ops;
  std::set<std::string> ids;
  for (size_t i = 0; i < got.size(); ++i) {
    std::string text = protoc_decode(got[i].frame);
    ASSERT_FALSE(text.empty()) << names[i];
    // The newline is part of the search so that a longer number, such as 10 or 18, does not pass
    // for 1. The operation's name below ends in one for the same reason.
    EXPECT_NE(text.find("major: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("minor: 18\n"), std::string::npos) << text;
    EXPECT_NE(text.find("operation: LOCAL_IPC_OPERATION_" + names[i] + "\n"), std::string::npos) << text;
    std::string id = quoted_bytes(text, "request_id");
    // The id travels as 16 raw bytes and not as the 36-character text that replies use.
    ASSERT_EQ(id.size(), 16u) << text;
    // In a version 4 UUID the high half of byte 6 is 4 and the top two bits of byte 8 are 10, so
    // byte 8 lies between 0x80 and 0xbf.
    EXPECT_EQ(uint8_t(id[6]) >> 4, 4) << text;
    EXPECT_EQ(uint8_t(id[8]) & 0xc0, 0x80) << text;
    ids.insert(id);
    // list_clipboard carries no payload, so there is nothing to compare. For the others the
    // lengths are compared, after the escapes have been undone.
    if (!got[i].payload.empty()) {
      EXPECT_EQ(quoted_bytes(text, "payload").size(), got[i].payload.size()) << text;
    }
  }
  // A set drops duplicates, so equal sizes mean that no two requests shared an id.
  EXPECT_EQ(ids.size(), got.size());
  EXPECT_NE(protoc_decode(got[0].frame).find("hello there"), std::string::npos);
  core_handle_release(h);
}

// The kind of the index-th item of an event stream, waiting for it; -1 for the stream's end or
// nothing.
int32_t event_kind(int64_t stream, size_t index) {
  // Waits until the stream holds index + 1 items, as its messages are numbered from 0. An item is
  // an action byte followed by the kind in four bytes; one that is shorter or not a success is
  // reported as -1.
  auto m = Recorder::get().wait(stream, index + 1);
  if (m.size() <= index) return -1;
  const auto& e = m[index];
  if (e.size() < 5 || e[0] != kActionSuccess) return -1;
  int32_t k;
  std::memcpy(&k, e.data() + 1, 4);
  return k;
}
// The index of the first item of `kind` from `from` on, or -1.
int find_event(int64_t stream, size_t from, BridgeEventKind kind) {
  // Looks at 64 items at most, so a stream busy with other kinds cannot hold the test for ever.
  // Callers pass the index after the last event they found, which turns the search into a check of
  // order.
  for (size_t i = from; i < from + 64; ++i) {
    int32_t k = event_kind(stream, i);
    if (k == static_cast<int32_t>(kind)) return static_cast<int>(i);
    if (k == -1) return -1;
  }
  return -1;
}
// Takes the -1 of a failed find_event as well: the count waited for is then 0, and the test of the
// index comes before at(), so the answer is false and not an exception.
bool mentions(int64_t stream, int index, const std::string& text) {
  auto m = Recorder::get().wait(stream, static_cast<size_t>(index) + 1);
  return index >= 0 && std::string(m.at(index).begin(), m.at(index).end()).find(text) != std::string::npos;
}

// A daemon that comes after the bridge, goes away and comes back: the stream says starting and
// calls answer not_initialized meanwhile; every new connection repeats the remembered
// visibility before its greeting; a refused recovery arrives as an error event; shutdown ends
// the connection for good.
TEST_F(Calls, ADaemonThatComesLateAndRestartsIsFollowed) {
  // Connects while nobody listens at the socket; the daemon is created further down on purpose.
  uint64_t h = connect();
  int64_t stream = next_port();
  // The call takes the stream's port as decimal text, and events then arrive on that port apart
  // from the replies.
  ASSERT_EQ(call(98, h, Args().text(std::to_string(stream))).action, kActionSuccess);
  int starting = find_event(stream, 0, BridgeEventKind::LifecycleChanged);
  ASSERT_GE(starting, 0);
  EXPECT_TRUE(mentions(stream, starting, "starting"));
  EXPECT_EQ(call(69, h, Args().text("x").flag(false)).text, "clipboard post: not_initialized");
  // Succeeds with no daemon there, unlike the clipboard call above. The value is kept and must
  // turn up as the first request of both connections below.
  EXPECT_EQ(call(87, h, Args().flag(true)).action, kActionSuccess);

  RecordingDaemon daemon(socket());
  // The refusal is set before the client can have connected, and it touches recover_core alone;
  // the other requests of this test are still answered Ok.
  daemon.refuse = local_ipc::operation::recover_core;  // as outside recovery
  // The first round is the late start and ends by cutting the connection; the second is the return
  // after that cut. `starting` and `ready` carry the position in the stream along, so an event of
  // the first round cannot be counted again in the second.
  for (int connection = 0; connection < 2; ++connection) {
    // Allows 20 s instead of the usual 10, because the bridge has to notice the daemon by itself;
    // the test makes no call to hurry it.
    auto before = daemon.until(local_ipc::operation::hello, 20s);
    // Exactly one request may come before the greeting, the repeated visibility. This also shows
    // that the clipboard call refused earlier was not kept and sent later.
    ASSERT_EQ(before.size(), 1u) << connection;
    EXPECT_EQ(before[0].operation, local_ipc::operation::set_app_foreground);
    EXPECT_EQ(before[0].payload, R"({"command":"set_app_foreground","is_foreground":true})");
    int ready = find_event(stream, static_cast<size_t>(starting) + 1, BridgeEventKind::Ready);
    ASSERT_GT(ready, starting) << connection;
    // Once the stream says ready, a call must go through at once, without a retry.
    ASSERT_EQ(call(69, h, Args().text("x").flag(false)).action, kActionSuccess);
    // until() takes an index, so wire number 23 is converted first. An empty result means nothing
    // else was sent since the greeting, and it leaves the queue clear for the next round.
    EXPECT_EQ(daemon.until(*local_ipc::operation_from_wire(23)).size(), 0u);  // post_clipboard
    if (connection == 0) {
      daemon.drop_connection();
      starting = find_event(stream, static_cast<size_t>(ready) + 1, BridgeEventKind::LifecycleChanged);
      ASSERT_GT(starting, ready);
      EXPECT_TRUE(mentions(stream, starting, "starting"));
    } else {
      // Moves the search position to the second ready event, so that the error looked for below
      // must come after it.
      starting = ready;
    }
  }
  // Two connections for one start and one cut; a higher count would mean that the bridge had
  // reconnected without need.
  EXPECT_EQ(daemon.connections(), 2);

  // The call itself succeeds although the daemon refuses the request. The refusal shows up later,
  // as an event on the stream.
  ASSERT_EQ(call(72, h, {}).action, kActionSuccess);
  EXPECT_EQ(daemon.until(local_ipc::operation::recover_core).size(), 0u);
  int error = find_event(stream, static_cast<size_t>(starting) + 1, BridgeEventKind::Error);
  ASSERT_GT(error, starting);
  EXPECT_TRUE(mentions(stream, error, "not_initialized")) << "InvalidState maps to not_initialized";

  ASSERT_EQ(call(97, h, {}).action, kActionSuccess);
  EXPECT_EQ(daemon.until(local_ipc::operation::close).size(), 0u);
  auto second = call(97, h, {});
  // The shutdown call can answer before the connection is really gone, so the second call is
  // repeated for up to 100 * 20 ms, about two seconds. This call's error text spells the kind as
  // NotInitialized, unlike the snake_case of the other calls.
  for (int i = 0; i < 100 && second.text != "core shutdown: NotInitialized"; ++i) {
    std::this_thread::sleep_for(20ms);
    second = call(97, h, {});
  }
  EXPECT_EQ(second.text, "core shutdown: NotInitialized");
  // After a shutdown the two calls behave as they did before the daemon came: the clipboard is
  // refused and the visibility is accepted.
  EXPECT_EQ(call(69, h, Args().text("x").flag(false)).text, "clipboard post: not_initialized");
  EXPECT_EQ(call(87, h, Args().flag(false)).action, kActionSuccess);
  core_handle_release(h);
}

// Two calls never share a generated id, and each is the one the command carries.
TEST_F(Calls, GeneratedIdsDifferFromCallToCall) {
  auto kept = std::make_shared<KeptCommands>();
  uint64_t h = in_process_core(kept);
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // Two calls of different kinds take part, so an id shared between a capability change and a
    // message would be caught as well as a repeat of the same call.
    auto a = call(11, h, Args().text(d1).u32(3).flag(true));
    auto b = call(85, h, Args().text(u1).text("hi"));
    ASSERT_EQ(a.action, kActionSuccess);
    ASSERT_EQ(b.action, kActionSuccess);
    ids.insert(a.text);
    ids.insert(b.text);
    auto got = kept->take();
    ASSERT_EQ(got.size(), 2u);
    // The commands come out in the order of the calls. The id sits in a different place in each:
    // intent.request_id for the first and draft.message_id for the second.
    EXPECT_EQ(json::parse(daemon::write_command(got[0]))["intent"]["request_id"], a.text);
    EXPECT_EQ(json::parse(daemon::write_command(got[1]))["draft"]["message_id"], b.text);
  }
  // 8 rounds of two calls give 16 ids, and a repeated one would make the set smaller.
  EXPECT_EQ(ids.size(), 16u);
  core_handle_release(h);
}

// The in-process queue holds 128 commands: the next call answers backpressure, and a refresh
// one slot from full sends its first view only.
TEST_F(Calls, AFullCoreQueueAnswersBackpressureAndStopsTheRefresh) {
  auto kept = std::make_shared<KeptCommands>();
  uint64_t h = in_process_core(kept);
  // The replaced kernel reads nothing, so 128 accepted calls fill the queue exactly. ASSERT stops
  // at the first refusal and `<< i` tells how many had fitted.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(call(69, h, Args().text("x").flag(false)).action, kActionSuccess) << i;
  auto r = call(69, h, Args().text("x").flag(false));
  EXPECT_EQ(r.text, "clipboard post: backpressure");
  EXPECT_EQ(call(41, h, Args().text(d1).text("n")).text, "hotspot: backpressure");
  // This call answers the bare kind, while the two before it put their family's prefix in front.
  EXPECT_EQ(call(80, h, Args().text(d1)).text, "backpressure");
  // Still 128, so the three refused calls left nothing in the queue. Taking the commands also
  // empties it for the second half.
  EXPECT_EQ(kept->take().size(), 128u);
  // 127 calls leave a single free slot for the refresh, which would need four.
  for (int i = 0; i < 127; ++i) ASSERT_EQ(call(69, h, Args().text("x").flag(false)).action, kActionSuccess) << i;
  EXPECT_EQ(call(73, h, {}).text, "sessions: backpressure");
  auto got = kept->take();
  // The refresh's first command takes the last slot, 127 + 1 = 128, and the next one finds the
  // queue full. The refresh reports the error, but the command already queued is not taken back.
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got.back().name(), "get_speaker");
  core_handle_release(h);
}

// The enrolment statements, byte by byte: label, each id's canonical text behind its 16-bit
// big-endian length, the key.
TEST_F(Calls, EnrolmentStatementsFollowTheirLayout) {
  // Sends the arguments without a handle in front, unlike call(), because these two calls need no
  // core object. It returns the whole reply, action byte included, so that the layout can be
  // compared byte for byte.
  auto sync = [](int32_t id, const Args& a) {
    int64_t port = next_port();
    uint8_t* p = bridge_buffer_alloc(static_cast<int32_t>(a.b.size()));
    std::memcpy(p, a.b.data(), a.b.size());
    bridge_dispatch_async(id, port, p, static_cast<int32_t>(a.b.size()), static_cast<int32_t>(a.b.size()));
    auto m = Recorder::get().wait(port, 1);
    return m.empty() ? std::vector<uint8_t>{} : m[0];
  };
  // Builds the expected statement by hand, apart from the library's own code. An id text of 60
  // bytes, for example, would be preceded by 00 3c.
  auto want = [](std::string label, const std::string& a, const std::string& b) {
    std::vector<uint8_t> v(label.begin(), label.end());
    for (const auto& t : {a, b}) {
      v.push_back(uint8_t(t.size() >> 8));
      v.push_back(uint8_t(t.size()));
      v.insert(v.end(), t.begin(), t.end());
    }
    // 91 bytes of value 7, the same as bytes(91) puts into the arguments with its default fill.
    v.insert(v.end(), 91, 7);
    return v;
  };
  struct Case {
    int32_t id;
    std::string label;
  };
  for (auto c : {Case{113, "korvane/coding-enrol/v1"}, Case{116, "korvane/unlock-enrol/v1"}}) {
    // The first id is given in capitals while the expected statement uses d1, so this also checks
    // that the canonical text goes into the statement and not the text as typed.
    auto got = sync(c.id, Args().text(d1_upper).text(d2).bytes(91));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], kActionSuccess);
    // Wraps the expected statement as a success reply, so the comparison below covers the action
    // byte and the framing too.
    Writer w(kActionSuccess);
    auto body = want(c.label, d1, d2);
    w.bytes(body.data(), body.size());
    EXPECT_EQ(got, std::vector<uint8_t>(w.data(), w.data() + w.size())) << c.id;
    EXPECT_NE(sync(c.id, Args().text(d2).text(d1).bytes(91)), got) << "the order of the ids counts";
    // Key lengths on both sides of 91. The ids are bad as well, yet the answer names the key, so
    // the key's length has to be checked before the ids.
    for (size_t n : {90, 92}) {
      auto bad = sync(c.id, Args().text("bad").text("bad").bytes(n));
      EXPECT_EQ(std::string(bad.begin() + 5, bad.end()), "invalid key") << n;
    }
    // With a good key and a good first id, the second id is still checked, and the error uses the
    // hotspot prefix.
    auto bad = sync(c.id, Args().text(d1).text(d1_mixed).bytes(91));
    EXPECT_EQ(std::string(bad.begin() + 5, bad.end()), "hotspot: invalid_input");
  }
}

}  // namespace
}  // namespace korvane::bridge
