// One connection of the host, whatever carries it. The swarm and the streams see only this
// interface: a QUIC connection and a relayed connection each implement the transport hooks, and
// everything above them (stream negotiation, credit, delivery, closing and its reports) is
// shared here.
#pragma once

#include <p2p/host.hpp>

#include "common.hpp"
#include "stream_state.hpp"

#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace p2p::detail {

class Connection;

// How a connection ended, as the swarm reports it.
struct ConnectionEnd {
  ConnectionInfo info;
  bool was_established = false;
  bool inbound = false;
  std::optional<PeerId> expected;
  std::function<void(Result<ConnectionInfo>)> dial_cb;
};

// What a connection needs from the swarm that holds it.
class ConnectionHost {
 public:
  virtual asio::io_context& io() = 0;
  virtual const HostConfig& config() const = 0;
  virtual const Liveness& liveness() const = 0;
  virtual bool destroying() const = 0;
  virtual Connection* find(ConnectionId id) = 0;
  // The handler for a protocol offered on this connection, if there is one.
  virtual std::optional<StreamHandler> offered(const std::string& protocol, const ConnectionInfo& info) = 0;
  virtual void protocol_refused(const ConnectionInfo& info, const std::string& protocol) = 0;
  // The security handshake is done and info.peer is known: limits, gate, then established.
  virtual void secured(Connection& c) = 0;
  // The connection has ended (its streams already failed): reports it.
  virtual void ended(ConnectionEnd end, const Error& cause) = 0;
  // The grace period after closing is over.
  virtual void remove(ConnectionId id) = 0;
  // Whether another closing connection may wait out its grace period; when not, it goes at
  // once, so that the closing ones stay bounded whatever the rate of new connections.
  virtual bool closing_room() const = 0;

 protected:
  ~ConnectionHost() = default;
};

// What a transport (a kind of connection's maker) needs from the swarm besides that.
class TransportHost : public ConnectionHost {
 public:
  virtual HostEvents& events() = 0;
  virtual ConnectionId next_connection_id() = 0;
  virtual ListenerId next_listener_id() = 0;
  // Takes a new connection into the connection table.
  virtual Connection& adopt(std::unique_ptr<Connection> c) = 0;
  // Inbound connections still in set-up.
  virtual size_t pending_incoming() const = 0;

 protected:
  ~TransportHost() = default;
};

// Callbacks taken off the streams of a host that goes away; released by the caller.
struct DroppedCallbacks {
  std::function<void(base::ByteView)> on_data;
  std::function<void(Result<void>)> on_end;
  std::function<void()> drain_fn;
  std::function<void(Result<StreamPtr>)> open_cb;
};

class Connection {
 public:
  enum class Phase { handshaking, established, closing, gone };

  Connection(ConnectionHost& host, ConnectionId id, bool inbound);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionHost& host;
  const ConnectionId id;
  const bool server;  // accepted rather than dialled
  ConnectionInfo info;
  std::optional<PeerId> expected;
  Phase phase = Phase::handshaking;
  SteadyClock::time_point created = SteadyClock::now();
  SteadyClock::time_point idle_since = SteadyClock::now();
  std::function<void(Result<ConnectionInfo>)> dial_cb;

  bool live() const { return phase == Phase::handshaking || phase == Phase::established; }

  // --- lifecycle (connection.cpp) ------------------------------------------------------------

  // Our own decision to close: sends what is queued, tells the peer why, then finishes.
  void close(Error cause, const std::string& reason);
  // Ends the connection: fails its streams, reports it and removes it after a short grace
  // period in which its packets are absorbed.
  void finish(Error cause);
  // The host goes away: timers stop, streams are cut off and their callbacks handed to the
  // caller, who drops them once no connection refers to them.
  void abandon(std::vector<DroppedCallbacks>& dropped);

  // --- transport hooks: each kind of connection ---------------------------------------------

  // Sends whatever is queued on the streams and the transport, then re-arms its timers.
  virtual void flush() = 0;
  // The host goes away: tells the peer at once, without reports.
  virtual void goodbye() = 0;
  // Tells the peer we close, with a reason text.
  virtual void send_close(const std::string& reason) = 0;
  // Stops the transport's own timers once the connection is closing.
  virtual void stop_timers() = 0;
  virtual SteadyClock::duration close_grace() const = 0;

  enum class Opened { ok, blocked, failed };
  virtual Opened open_transport_stream(int64_t& sid) = 0;
  // Consumed bytes re-open the peer's window on the stream and the connection.
  virtual void credit(int64_t sid, size_t n) = 0;
  // The same for bytes of a stream no longer tracked: the connection's window only.
  virtual void credit_connection(size_t n) = 0;
  // Abandons both directions of a stream on the transport.
  virtual void abort_stream(Stream::State& st, uint64_t code) = 0;
  // Moves received data the transport holds into the streams that take it now.
  virtual void pull_streams() {}

  // --- streams (streams.cpp) -----------------------------------------------------------------

  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::set<int64_t> dirty;  // -1: streams waiting for credit may open now
  std::deque<std::shared_ptr<Stream::State>> pending_open;  // waiting for stream credit
  size_t negotiating_inbound = 0;

  std::shared_ptr<Stream::State> stream(int64_t sid) const;
  bool has_streams() const { return !streams.empty() || !pending_open.empty(); }
  // Opens a stream proposing the protocols in order (raw: no negotiation).
  void open_stream(std::vector<std::string> protocols, bool raw, std::function<void(Result<StreamPtr>)> done);
  // A stream the peer opened.
  void add_inbound_stream(int64_t sid);
  void mark_all_dirty();
  // Runs negotiation, delivery and drain callbacks for the streams marked dirty.
  void process_streams();
  // Processes and flushes from the loop, for calls made inside a user callback.
  void schedule_streams();
  void queue_bytes(const std::shared_ptr<Stream::State>& st, base::Bytes bytes);
  // Fails streams whose negotiation ran out of time; says whether one of them was the peer's.
  size_t expire_negotiations(SteadyClock::time_point now, bool& stalled_peer);

 private:
  void open_pending();
  void process_stream(const std::shared_ptr<Stream::State>& st);
  void negotiate(const std::shared_ptr<Stream::State>& st);
  void become_open(const std::shared_ptr<Stream::State>& st, std::optional<StreamHandler> handler);
  void deliver(const std::shared_ptr<Stream::State>& st);
  void end_stream(const std::shared_ptr<Stream::State>& st, Result<void> r);
  void maybe_forget(const std::shared_ptr<Stream::State>& st);
  void fail_stream(const std::shared_ptr<Stream::State>& st, Error e);
  void violation(const std::shared_ptr<Stream::State>& st, Error e);

  asio::steady_timer close_timer_;
};

}  // namespace p2p::detail
