// A connection through a circuit relay. Its carrier is a stream on a direct connection to the
// relay: after the relay's set-up message (handled by whoever made the circuit) it carries
// multistream-select and Noise, then multistream-select and yamux inside Noise, whose streams
// are this connection's streams. The relay's limits on duration and data apply.
#pragma once

#include "connection.hpp"

#include <p2p/keys.hpp>
#include <p2p/multistream.hpp>
#include <p2p/relay.hpp>
#include <p2p/secure_channel.hpp>
#include <p2p/yamux.hpp>

#include <functional>
#include <optional>

namespace p2p::detail {

class RelayedConnection final : public Connection {
 public:
  // The relay's one set-up message on the circuit: its answer to our hop request (outbound) or
  // its stop request (inbound). The handler answers it, then calls upgrade() or fail().
  using CircuitMessage = std::function<void(RelayedConnection&, const base::Bytes& msg)>;

  RelayedConnection(ConnectionHost& host, ConnectionId id, bool inbound, const Ed25519KeyPair& key,
                    const PeerId& relay, ConnectionId relay_conn, CircuitMessage on_message);
  ~RelayedConnection() override;

  // Expires with the connection: for work that holds on to it across the loop.
  std::weak_ptr<void> handle() const { return alive_.token(); }
  const PeerId& relay() const { return relay_; }
  ConnectionId relay_connection() const { return relay_conn_; }
  void set_relay_connection(ConnectionId id) { relay_conn_ = id; }

  // Carries the connection on this relay stream from now on.
  void attach(const StreamPtr& carrier);
  // Writes bytes of the circuit set-up (outside the circuit's data limit) on the carrier.
  void send_circuit_message(base::ByteView bytes);
  // The circuit stands: the limits start and the security handshake begins. Inbound, source
  // is the peer the relay announced, whom Noise must prove.
  void upgrade(const CircuitLimit& limit, std::optional<PeerId> source);
  void fail(Error e);

  void flush() override;
  void goodbye() override {}
  void send_close(const std::string& reason) override;
  void stop_timers() override;
  SteadyClock::duration close_grace() const override;
  Opened open_transport_stream(int64_t& sid) override;
  void credit(int64_t, size_t) override {}  // yamux windows follow what is read from the session
  void credit_connection(size_t) override {}
  void abort_stream(Stream::State& st, uint64_t code) override;
  void pull_streams() override;

 private:
  enum class Stage { circuit, security, noise, muxer, ready };

  bool here() const;
  void schedule();
  void process();
  void send_raw(base::ByteView bytes);
  void noise_write(base::ByteView plain);
  std::optional<std::string> negotiate(base::ByteView in, std::string_view want, bool secured);
  void input(base::ByteView in);
  void stage_input(base::ByteView in);
  void secure_input(base::ByteView plain);
  void mux_input(base::ByteView plain);
  void update_acked(Stream::State& st);
  void push_mux();

  const Ed25519KeyPair& key_;
  CircuitMessage on_message_;
  Stage stage_ = Stage::circuit;
  PeerId relay_;
  ConnectionId relay_conn_ = 0;
  StreamPtr carrier_;
  relay::FrameReader frames_;  // the relay's hop answer or stop request
  base::Bytes inbox_;          // carrier bytes not yet processed
  bool scheduled_ = false;
  bool carrier_ended_ = false;
  std::optional<Error> carrier_error_;
  multistream::Reader ms_;
  bool ms_header_ = false;
  size_t ms_na_ = 0;
  std::optional<PeerId> source_;
  std::optional<NoiseChannel> noise_;
  std::optional<yamux::Session> mux_;
  CircuitLimit limit_;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
  bool limit_hit_ = false;
  asio::steady_timer limit_timer_;
  Liveness alive_;  // last: expires first
};

}  // namespace p2p::detail
