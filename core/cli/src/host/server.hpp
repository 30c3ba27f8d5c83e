// The session socket server: admits peers of this user only, serves each connection by the role
// its greeting names (2 s to greet; a hook connection then has 2 s for its one Hook), reads
// frames with the coding wire codec and hands the session attach, message, hook and detach
// requests. A daemon connection has an outgoing queue of 64 frames written as the socket takes
// them; when the session lets go of it the queue is written out and the writing side shut.
//
// Runs on the session's one thread: the session's poll loop asks it for its descriptors and hands
// it their readiness.
#pragma once

#include <korvane/coding-tools/wire.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvane::cli::host {

using Clock = std::chrono::steady_clock;

// What the server hands the session.
class ServerRequests {
 public:
  virtual ~ServerRequests() = default;
  virtual void on_attach(uint64_t connection) = 0;
  virtual void on_message(uint64_t connection, const coding::WireMessage& message) = 0;
  virtual void on_hook(const coding::Hook& hook) = 0;
  virtual void on_detach(uint64_t connection) = 0;
  // True when a peer process must not act as the daemon; asked when the peer is admitted.
  virtual bool refuse_daemon(pid_t peer) = 0;
};

// True when the process is this one or one of its descendants, is in the session tool_sid, or
// cannot be looked up. The host is a child subreaper while it runs the tool, so a descendant whose
// parent ended (a double fork after setsid) is reparented to it and still has it above. An
// ancestor of another user that /proc hides does not make a process a descendant: the host's own
// descendants decide then, read until a reading finds the tree unchanged under it. A descendant
// that cannot be read, or a tree that keeps changing, leaves the answer true.
bool in_process_tree(pid_t pid, pid_t tool_sid);

class SocketServer {
 public:
  static constexpr size_t kQueue = 64;

  SocketServer(int listen_fd, ServerRequests& requests) : listen_fd_(listen_fd), requests_(requests) {}
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Adds the listener's and the connections' descriptors; lowers wake_at to the next deadline.
  void poll_fds(std::vector<pollfd>& fds, Clock::time_point& wake_at);
  // Whether anything among fds[first...] (as added by poll_fds) or a deadline wants handling.
  bool ready(const std::vector<pollfd>& fds, size_t first, Clock::time_point now) const;
  void handle(const std::vector<pollfd>& fds, size_t first, Clock::time_point now);

  // The outgoing queue of a daemon connection.
  bool try_send(uint64_t connection, const coding::WireMessage& message);
  // Waits up to the deadline for room, then queues; dropped when there is none.
  void send_bounded(uint64_t connection, const coding::WireMessage& message, Clock::time_point deadline);
  // The session lets go: what is queued is written, then the writing side is shut.
  void close_sender(uint64_t connection);
  // Writes until the queue of a closed sender is out (its writer ended) or the deadline passed.
  void drain(uint64_t connection, Clock::time_point deadline);

 private:
  struct Conn {
    int fd = -1;
    uint64_t number = 0;
    bool daemon_refused = true;  // the peer may not greet as the daemon
    std::string rbuf;
    enum class Role { greeting, daemon, hook } role = Role::greeting;
    Clock::time_point deadline;
    bool read_ended = false;
    std::deque<std::string> outq;
    size_t out_pos = 0;
    bool sender_closed = false;
    bool writer_ended = false;
    bool done() const { return read_ended && (role != Role::daemon || writer_ended); }
  };

  Conn* find(uint64_t number);
  void accept_ready();
  void end_reading(Conn& c);
  void read_ready(Conn& c);
  void handle_frames(Conn& c);
  void flush_writer(Conn& c);
  void pump_writes_until(Conn& c, Clock::time_point until, bool until_empty);
  void reap();

  int listen_fd_;
  ServerRequests& requests_;
  std::map<uint64_t, Conn> conns_;
  std::vector<uint64_t> polled_;  // connection numbers in the order poll_fds added them
  uint64_t counter_ = 0;
};

}  // namespace korvane::cli::host
