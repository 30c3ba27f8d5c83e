// One interactive SSH session to a computer of the tailnet: the parameters and their rules, the
// queues that connect it to its owner, its events and error codes, and the operations that feed
// it input and resizes.
//
// A session authenticates with the SSH "none" method, asks for a pseudo-terminal
// "xterm-256color" and runs a shell or one command. Its task runs on the caller's asynchronous
// runtime and drives libssh without blocking: every wait is on the session's socket in the
// runtime's reactor, raced against the session's cancellation token. The terminal prints and logs
// nothing.
#pragma once

#include <async/async.hpp>
#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::terminal {

// The eight error codes, numbered in this order; each has a fixed text.
enum class TerminalError : uint8_t {
  InvalidDestination = 0,  // the parameters (or a resize) break a rule
  Connect = 1,             // the TCP connection or the SSH handshake failed
  Refused = 2,             // the server did not accept the authentication
  Session = 3,             // the session channel, pseudo-terminal or shell/command request failed
  Oversized = 4,           // input of 0 bytes or of more than 8192 bytes
  Closed = 5,              // closed before it ran, or over (input after its end)
  NotOnTailnet = 6,        // no tailnet source address of our own toward the destination
  HostKeyChanged = 7,      // the server key differs from the pinned fingerprint
};
using TerminalFailure = TerminalError;

// "invalid_destination", "connect", ... "host_key_changed".
std::string_view error_text(TerminalError e);

struct TerminalParams {
  std::string user;                                 // 1 to 64 bytes, no control characters
  std::optional<std::string> command;               // 1 to 4096 bytes: run this instead of a shell
  std::optional<std::string> expected_fingerprint;  // 7 to 128 bytes beginning "SHA256:"
  uint16_t port = 22;                               // not 0
  uint16_t cols = 80;                               // not 0
  uint16_t rows = 24;                               // not 0
  asio::ip::address address;  // in 100.64.0.0/10 or fd7a:115c:a1e0::/48
};

// Settings of the terminal that are not per session.
struct TerminalSettings {
  // Host of the tailnet service's sign-in page; banner links to "https://<host>/" become
  // login_url events.
  std::string sign_in_host = "login.tailscale.com";
};

// Input queue messages.
constexpr size_t kMaxInputBytes = 8192;
struct InputData {
  base::Bytes data;  // 1 to 8192 bytes
};
struct InputResize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
using TerminalInput = std::variant<InputData, InputResize>;

// Events; the variant's index is the event's kind number (0 login_url ... 5 error).
constexpr size_t kMaxOutputEvent = 32768;
struct LoginUrl {
  std::string url;
};
struct HostKey {
  std::string fingerprint;
};
struct Connected {};
struct Output {
  base::Bytes data;  // 1 to 32768 bytes
};
struct Closed {
  std::optional<uint32_t> exit_status;
};
struct Failed {
  TerminalError code;
};
using TerminalEvent = std::variant<LoginUrl, HostKey, Connected, Output, Closed, Failed>;
using TerminalSessionEvent = TerminalEvent;

enum class EventKind : uint8_t { LoginUrl = 0, HostKey = 1, Connected = 2, Output = 3, Closed = 4, Error = 5 };
inline EventKind kind_of(const TerminalEvent& e) { return static_cast<EventKind>(e.index()); }

// What open_terminal_session returns. Dropping every copy of `input` ends the session, as does
// cancelling `cancel`; `events` yields the session's events, the last one Closed or Failed.
struct TerminalHandle {
  async::mpsc::Sender<TerminalInput> input;
  async::CancelToken cancel;
  async::mpsc::Receiver<TerminalEvent> events;
};

// True when the parameters obey every rule above.
bool check_destination(const TerminalParams& p);

// True when this computer's own source address toward address:port is a tailnet address. Sends
// nothing.
bool routes_via_tailnet(const asio::ip::address& address, uint16_t port);

// Checks the parameters and starts the session's task on `ex` (a strand of it). Nothing happens
// when the parameters are refused.
base::Result<TerminalHandle, TerminalError> open_terminal_session(const asio::any_io_executor& ex,
                                                                  TerminalParams params,
                                                                  size_t event_capacity,
                                                                  size_t input_capacity,
                                                                  TerminalSettings settings = {});

// The session's run: the last exit status the server reported (if any), or the error it failed
// with. Events go to `events` as they happen. The token ends it at any wait: while connecting,
// authenticating or opening the channel with the error Closed, later with a normal end. Input is
// written as far as the remote window allows, the rest when the window opens, and no further
// input is taken meanwhile, so output keeps flowing while a paste waits. The run ends at the
// channel's close (or the connection's loss), which OpenSSH sends after the exit status.
asio::awaitable<base::Result<std::optional<uint32_t>, TerminalError>> session_future(
    TerminalParams params, TerminalSettings settings, async::mpsc::Sender<TerminalEvent> events,
    async::mpsc::Receiver<TerminalInput> input, async::CancelToken token);

// Runs session_future and sends its outcome as the last event.
asio::awaitable<void> terminal_session_task(TerminalParams params, TerminalSettings settings,
                                            async::mpsc::Sender<TerminalEvent> events,
                                            async::mpsc::Receiver<TerminalInput> input,
                                            async::CancelToken token);

// Queues input for the session: Oversized for 0 or more than 8192 bytes; Closed once the session
// is over. Waits while the queue is full.
asio::awaitable<base::Result<void, TerminalError>> write_input(async::mpsc::Sender<TerminalInput> input,
                                                               base::Bytes data);

// Queues a resize: InvalidDestination when cols or rows is 0; Closed once the session is over.
asio::awaitable<base::Result<void, TerminalError>> resize(async::mpsc::Sender<TerminalInput> input,
                                                          uint16_t cols, uint16_t rows);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of a public key blob in SSH wire
// encoding: 50 characters, as OpenSSH shows a key's fingerprint.
std::string key_fingerprint_text(base::ByteView public_key_blob);

// The first white-space separated word of `text` that begins with "https://<sign_in_host>/",
// without any trailing ")", "," and "." characters.
std::optional<std::string> extract_login_url(std::string_view text, std::string_view sign_in_host);

// Decides about the server key and turns authentication banners into login_url events. Made by
// the session for one connection.
class TerminalHandler {
 public:
  TerminalHandler(async::mpsc::Sender<TerminalEvent> events, std::optional<std::string> expected_fingerprint,
                  std::string sign_in_host, std::shared_ptr<std::atomic<bool>> key_rejected);

  // True to accept. Without a pinned fingerprint sends host_key and accepts; with one, accepts
  // only an exact match and otherwise sets key_rejected.
  asio::awaitable<bool> verify_server_key(base::ByteView public_key_blob);
  // Sends login_url when the banner carries a sign-in link.
  asio::awaitable<void> on_banner(std::string_view banner);

 private:
  async::mpsc::Sender<TerminalEvent> events_;
  std::optional<std::string> expected_fingerprint_;
  std::string sign_in_host_;
  std::shared_ptr<std::atomic<bool>> key_rejected_;
};

}  // namespace korvane::terminal
