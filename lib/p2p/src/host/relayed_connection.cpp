// Relayed connection: the carrier pump, Noise and yamux over a relay stream, circuit limits.
#include "relayed_connection.hpp"

namespace p2p::detail {

namespace {
constexpr size_t kMaxProposals = 16;  // "na" answers before the circuit is dropped
}

RelayedConnection::RelayedConnection(ConnectionHost& h, ConnectionId cid, bool inbound, const Ed25519KeyPair& key,
                                     const PeerId& relay, ConnectionId relay_conn, CircuitMessage on_message)
    : Connection(h, cid, inbound), key_(key), on_message_(std::move(on_message)), relay_(relay),
      relay_conn_(relay_conn), limit_timer_(h.io()), alive_(h.io()) {
  info.relayed = true;
}

RelayedConnection::~RelayedConnection() {
  if (StreamPtr carrier = std::move(carrier_)) carrier->reset();
}

bool RelayedConnection::here() const { return host.find(id) == this && live(); }

void RelayedConnection::fail(Error e) { close(std::move(e), "relayed connection failed"); }

void RelayedConnection::attach(const StreamPtr& s) {
  carrier_ = s;
  s->set_reader(
      [w = alive_.token(), this](base::ByteView d) {
        if (w.expired() || !live()) return;
        inbox_.insert(inbox_.end(), d.begin(), d.end());
        schedule();
      },
      [w = alive_.token(), this](Result<void> r) {
        if (w.expired() || !live()) return;
        carrier_ended_ = true;
        if (!r) carrier_error_ = r.error();
        schedule();
      });
}

void RelayedConnection::send_circuit_message(base::ByteView bytes) {
  if (carrier_) carrier_->write(bytes);
}

// Carrier bytes are processed from the loop rather than inside the relay connection's reader.
void RelayedConnection::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  alive_.post([this]() {
    if (host.destroying()) return;
    scheduled_ = false;
    process();
  });
}

void RelayedConnection::process() {
  if (!live()) return;
  base::Bytes in;
  in.swap(inbox_);
  if (stage_ == Stage::circuit && !in.empty()) {
    frames_.feed(in);
    in.clear();
    base::Bytes msg;
    auto st = frames_.next(msg);
    if (st == relay::FrameReader::Status::invalid) {
      fail(err(P2pError::bad_value, "relay message framing"));
      return;
    }
    if (st == relay::FrameReader::Status::message) {
      on_message_(*this, msg);
      if (!here()) return;
      if (stage_ != Stage::circuit) in = frames_.take_rest();
    }
  }
  if (!in.empty() && stage_ != Stage::circuit) {
    input(in);
    if (!here()) return;
  }
  if (carrier_ended_) {
    std::string why = carrier_error_ ? "relay circuit ended: " + carrier_error_->message() : "relay circuit closed";
    if (phase == Phase::established) close(err(P2pError::closed, why), "relay circuit closed");
    else fail(err(P2pError::closed, why + " during set-up"));
  }
}

void RelayedConnection::upgrade(const CircuitLimit& limit, std::optional<PeerId> source) {
  limit_ = limit;
  source_ = std::move(source);
  stage_ = Stage::security;
  if (limit_.duration) {
    limit_timer_.expires_after(*limit_.duration);
    limit_timer_.async_wait(alive_.guard([this](const asio::error_code& ec) {
      if (ec || host.destroying()) return;
      close(err(P2pError::closed, "relay duration limit reached"), "relay limit");
    }));
  }
  if (!server) {
    base::Bytes hello;
    multistream::append_message(hello, multistream::kProtocolId);
    multistream::append_message(hello, kNoiseProtocolId);
    send_raw(hello);
  }
}

// Writes to the relay stream within the circuit's data limit; at the limit the connection is
// closed and nothing more is sent.
void RelayedConnection::send_raw(base::ByteView bytes) {
  if (bytes.empty() || limit_hit_ || !carrier_) return;
  if (limit_.data && bytes_out_ + bytes.size() > *limit_.data) {
    limit_hit_ = true;
    alive_.post([this]() { close(err(P2pError::closed, "relay data limit reached"), "relay limit"); });
    return;
  }
  bytes_out_ += bytes.size();
  carrier_->write(bytes);
}

void RelayedConnection::noise_write(base::ByteView plain) {
  if (plain.empty() || !noise_) return;
  if (!noise_->write(plain)) return;
  base::Bytes out = noise_->take_output();
  send_raw(out);
}

// One multistream-select step over the relay stream (plain or inside Noise). Returns the
// protocol agreed on, or nothing while negotiation goes on or after a failure (then the
// connection is closed).
std::optional<std::string> RelayedConnection::negotiate(base::ByteView in, std::string_view want, bool secured) {
  auto send = [&](base::ByteView b) {
    if (secured) noise_write(b);
    else send_raw(b);
  };
  ms_.feed(in);
  std::string msg;
  for (;;) {
    auto status = ms_.next(msg);
    if (status == multistream::Reader::Status::need_more) return std::nullopt;
    if (status == multistream::Reader::Status::invalid) {
      fail(err(P2pError::bad_value, "malformed multistream message"));
      return std::nullopt;
    }
    if (!ms_header_) {
      if (msg != multistream::kProtocolId) {
        fail(err(P2pError::unsupported, "peer does not speak multistream-select 1.0"));
        return std::nullopt;
      }
      ms_header_ = true;
      if (server) send(multistream::encode_message(multistream::kProtocolId));
      continue;
    }
    if (!server) {
      if (msg == want) return msg;
      fail(err(P2pError::unsupported, "peer refused " + std::string(want)));
      return std::nullopt;
    }
    if (msg == want) {
      send(multistream::encode_message(want));
      return msg;
    }
    if (++ms_na_ > kMaxProposals) {
      fail(err(P2pError::refused, "too many protocol proposals"));
      return std::nullopt;
    }
    send(multistream::encode_message(multistream::kNa));
    if (!here()) return std::nullopt;
  }
}

void RelayedConnection::input(base::ByteView in) {
  bytes_in_ += in.size();
  if (limit_.data && bytes_in_ > *limit_.data) {
    fail(err(P2pError::closed, "relay sent beyond its data limit"));
    return;
  }
  stage_input(in);
}

void RelayedConnection::stage_input(base::ByteView in) {
  if (stage_ == Stage::security) {
    auto agreed = negotiate(in, kNoiseProtocolId, false);
    if (!agreed) return;
    auto ch = server ? NoiseChannel::listener(key_) : NoiseChannel::dialer(key_, expected);
    if (!ch) return fail(ch.error());
    noise_.emplace(std::move(*ch));
    stage_ = Stage::noise;
    base::Bytes rest = ms_.take_rest();
    ms_ = multistream::Reader();
    ms_header_ = false;
    ms_na_ = 0;
    base::Bytes first = noise_->take_output();
    send_raw(first);
    if (!here() || rest.empty()) return;
    stage_input(rest);
    return;
  }
  if (stage_ == Stage::noise || stage_ == Stage::muxer || stage_ == Stage::ready) {
    bool was_complete = noise_->handshake_complete();
    if (auto f = noise_->feed(in); !f) return fail(f.error());
    base::Bytes out = noise_->take_output();
    send_raw(out);
    if (!here()) return;
    if (!noise_->handshake_complete()) return;
    if (!was_complete) {
      const PeerId& remote = noise_->remote_peer();
      if (server) {
        if (source_ && remote != *source_)
          return fail(err(P2pError::peer_mismatch, "circuit peer is not the one the relay announced"));
        info.peer = remote;
      }
      stage_ = Stage::muxer;
      if (!server) {
        base::Bytes hello;
        multistream::append_message(hello, multistream::kProtocolId);
        multistream::append_message(hello, yamux::kProtocolId);
        noise_write(hello);
      }
    }
    base::Bytes plain = noise_->take_plaintext();
    secure_input(plain);
  }
}

void RelayedConnection::secure_input(base::ByteView plain) {
  if (stage_ == Stage::muxer) {
    if (plain.empty()) return;
    auto agreed = negotiate(plain, yamux::kProtocolId, true);
    if (!agreed) return;
    base::Bytes rest = ms_.take_rest();
    mux_.emplace(server ? yamux::Session::Role::server : yamux::Session::Role::client, yamux::Config{});
    stage_ = Stage::ready;
    host.secured(*this);
    if (host.find(id) != this || phase != Phase::established) return;
    mux_input(rest);
    return;
  }
  if (stage_ == Stage::ready) mux_input(plain);
}

void RelayedConnection::mux_input(base::ByteView plain) {
  if (!plain.empty()) {
    if (auto f = mux_->feed(plain); !f) {
      push_mux();
      close(err(P2pError::bad_value, "yamux: " + f.error().message()), "yamux protocol error");
      return;
    }
  }
  while (auto sid = mux_->accept()) add_inbound_stream(*sid);
  mark_all_dirty();
  process_streams();
  if (host.find(id) == this && phase == Phase::established) flush();
}

// Moves received yamux data into the streams that take it now; a stream that is paused or has
// no reader leaves it in the session, whose window then stays shut.
void RelayedConnection::pull_streams() {
  if (!mux_) return;
  for (auto& [sid, st] : streams) {
    if (sid < 0) continue;
    auto y = static_cast<uint32_t>(sid);
    using SPhase = Stream::State::Phase;
    bool want = st->phase == SPhase::negotiating || (st->phase == SPhase::open && st->on_data && !st->paused);
    if (want && !st->fin_in && !st->reset_in) {
      auto rr = mux_->read(y);
      if (!rr) {
        st->reset_in = true;
      } else {
        st->rbuf.insert(st->rbuf.end(), rr->data.begin(), rr->data.end());
        if (rr->end) st->fin_in = true;
      }
    }
    if (!st->reset_in && !st->fin_in && mux_->was_reset(y)) st->reset_in = true;
    if (st->reset_in || (st->fin_in && (st->fin_sent || st->reset_out))) st->transport_closed = true;
    update_acked(*st);
  }
}

void RelayedConnection::update_acked(Stream::State& st) {
  if (st.id < 0) return;
  uint64_t pending = mux_->pending_send(static_cast<uint32_t>(st.id));
  uint64_t acked = st.sent - std::min<uint64_t>(pending, st.sent);
  if (acked > st.acked) st.acked = acked;
}

void RelayedConnection::push_mux() {
  if (!mux_ || !mux_->has_output()) return;
  base::Bytes out = mux_->take_output();
  noise_write(out);
}

void RelayedConnection::flush() {
  if (!live() || !mux_) return;
  for (auto& [sid, st] : streams) {
    if (sid < 0 || st->reset_out) continue;
    auto y = static_cast<uint32_t>(sid);
    if (st->sent < st->queued) {
      uint64_t off = st->chunk_base;
      for (auto& ch : st->chunks) {
        uint64_t end = off + ch.size();
        if (end > st->sent) {
          size_t skip = st->sent > off ? static_cast<size_t>(st->sent - off) : 0;
          if (!mux_->write(y, base::ByteView(ch).subspan(skip))) {
            st->reset_out = true;
            st->write_closed = true;
            break;
          }
        }
        off = end;
      }
      st->sent = st->queued;
      st->chunks.clear();
      st->chunk_base = st->queued;
    }
    if (st->fin_wanted && !st->fin_sent && !st->reset_out) {
      (void)mux_->close(y);
      st->fin_sent = true;
    }
    update_acked(*st);
  }
  push_mux();
}

Connection::Opened RelayedConnection::open_transport_stream(int64_t& sid) {
  auto y = mux_->open_stream();
  if (!y) return Opened::failed;
  sid = *y;
  return Opened::ok;
}

void RelayedConnection::abort_stream(Stream::State& st, uint64_t) {
  if (mux_ && st.id >= 0) mux_->reset(static_cast<uint32_t>(st.id));
}

// Our side of closing: GoAway, then the end of the relay stream.
void RelayedConnection::send_close(const std::string&) {
  if (mux_ && !limit_hit_) {
    mux_->go_away();
    push_mux();
  }
  if (carrier_) carrier_->close_write();
}

void RelayedConnection::stop_timers() { limit_timer_.cancel(); }

SteadyClock::duration RelayedConnection::close_grace() const { return std::chrono::milliseconds(300); }

}  // namespace p2p::detail
