/*
 * Multiplexes streams over one ordered byte connection without doing any I/O itself. Received
 * bytes go into feed, which cuts them into frames and hands them to on_frame and on_stream_frame;
 * calls such as write, read and close work on the same stream state from the user's side. Both
 * paths append frames to out_, which the caller must fetch with take_output and send in order. A
 * stream's outgoing data waits in send until the peer's window has room, and its incoming data
 * waits in recv until read. Once failed_ is set, no further frames are queued.
 */
#include <p2p/yamux.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace p2p::yamux {

namespace {

// Acknowledged pings beyond this many untaken ones are dropped, so a peer cannot grow pongs_
// without end.
constexpr size_t kMaxPongs = 64;

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Error closed(std::string what) { return Error(P2pError::closed, "yamux: " + std::move(what)); }

}  // namespace

std::array<uint8_t, kHeaderSize> encode_header(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  put_be16(&out[2], h.flags);
  put_be32(&out[4], h.stream_id);
  put_be32(&out[8], h.length);
  return out;
}

Result<Header> decode_header(base::ByteView in) {
  if (in.size() < kHeaderSize) return base::unexpected(Error(P2pError::truncated, "yamux header"));
  if (in.size() > kHeaderSize) return base::unexpected(Error(P2pError::too_long, "yamux header"));
  if (in[0] != 0) return base::unexpected(Error(P2pError::bad_value, "yamux version " + std::to_string(in[0])));
  if (in[1] > 3) return base::unexpected(Error(P2pError::bad_value, "yamux frame type " + std::to_string(in[1])));
  Header h;
  h.version = in[0];
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = get_be32(&in[4]);
  h.length = get_be32(&in[8]);
  return h;
}

// Clients take odd ids and servers even ones, so the two sides never pick the same id. The window
// is raised to at least kInitialWindow because the SYN and ACK frames carry the unsigned
// difference of the two. A payload limit of 0 would make flush_one queue empty frames and report
// progress forever.
Session::Session(Role role, Config config) : role_(role), config_(config), next_id_(role == Role::client ? 1 : 2) {
  config_.stream_window = std::max(config_.stream_window, kInitialWindow);
  config_.max_frame_payload = std::max<size_t>(config_.max_frame_payload, 1);
}

void Session::put(FrameType type, uint16_t flags, uint32_t id, uint32_t length, base::ByteView body) {
  auto h = encode_header(Header{0, type, flags, id, length});
  out_.insert(out_.end(), h.begin(), h.end());
  out_.insert(out_.end(), body.begin(), body.end());
}

// Ends the session: the go-away frame is queued once and stays in out_ for the caller to send,
// while streams and buffered input are dropped. The error is returned so that callers can pass it
// straight up.
Result<void> Session::protocol_error(std::string what) {
  if (!failed_) put(FrameType::go_away, 0, 0, static_cast<uint32_t>(GoAwayCode::protocol_error));
  failed_ = true;
  streams_.clear();
  inbound_.clear();
  in_.clear();
  return base::unexpected(Error(P2pError::bad_value, "yamux: " + std::move(what)));
}

// A stream reset by the peer stays in the map until the user learns of it, but no longer counts
// against the limits.
size_t Session::live_streams() const {
  return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second.reset; }));
}

size_t Session::stream_count() const { return live_streams(); }

Result<void> Session::feed(base::ByteView in) {
  if (failed_) return base::unexpected(closed("session ended"));
  in_.insert(in_.end(), in.begin(), in.end());
  size_t pos = 0;
  while (in_.size() - pos >= kHeaderSize) {
    auto h = decode_header(base::ByteView(in_).subspan(pos, kHeaderSize));
    if (!h) return protocol_error(h.error().message());
    size_t body = 0;
    if (h->type == FrameType::data) {
      // Refuse an oversized frame before buffering its body.
      auto it = streams_.find(h->stream_id);
      // An id not in the map has no window of its own yet, so its frame is held to kInitialWindow.
      uint32_t limit = it != streams_.end() ? it->second.recv_window : kInitialWindow;
      if (h->length > limit) return protocol_error("data beyond the receive window");
      body = h->length;
    }
    // An incomplete frame stays in in_, and its header is decoded again on the next feed.
    if (in_.size() - pos - kHeaderSize < body) break;
    // body points into in_, which protocol_error empties, so code below must return right after
    // calling that.
    BASE_TRY(on_frame(*h, base::ByteView(in_).subspan(pos + kHeaderSize, body)));
    pos += kHeaderSize + body;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
  // A window update among these frames may have freed credit for data still waiting in send.
  flush();
  return {};
}

Result<void> Session::on_frame(const Header& h, base::ByteView body) {
  switch (h.type) {
    case FrameType::ping:
      if (h.stream_id != 0) return protocol_error("ping on a stream");
      // For pings the length field is an opaque value, sent back unchanged; no body follows.
      if (h.flags & flag::syn) put(FrameType::ping, flag::ack, 0, h.length);
      else if ((h.flags & flag::ack) && pongs_.size() < kMaxPongs) pongs_.push_back(h.length);
      return {};
    case FrameType::go_away:
      if (h.stream_id != 0) return protocol_error("go away on a stream");
      remote_go_away_ = static_cast<GoAwayCode>(h.length);
      return {};
    case FrameType::data:
    case FrameType::window_update:
      if (h.stream_id == 0) return protocol_error("stream frame on stream 0");
      return on_stream_frame(h, body);
  }
  return {};
}

Result<void> Session::on_stream_frame(const Header& h, base::ByteView body) {
  const uint32_t id = h.stream_id;
  auto it = streams_.find(id);
  if (h.flags & flag::syn) {
    if (it != streams_.end()) return protocol_error("SYN for an open stream");
    bool remote_odd = role_ == Role::server;
    if ((id % 2 == 1) != remote_odd) return protocol_error("SYN with a stream id of our side");
    // Every live stream is charged a full stream_window. With 256 KiB per stream and a
    // connection_window of 1 MiB, four streams fit and a fifth (1.25 MiB) is refused by RST, which
    // leaves the session running.
    if (local_go_away_ || live_streams() >= config_.max_streams ||
        (live_streams() + 1) * uint64_t{config_.stream_window} > config_.connection_window) {
      put(FrameType::window_update, flag::rst, id, 0);
      return {};
    }
    Stream s;
    s.recv_window = config_.stream_window;
    it = streams_.emplace(id, std::move(s)).first;
    inbound_.push_back(id);
    // The peer starts with kInitialWindow of credit, so the ACK grants just the rest.
    put(FrameType::window_update, flag::ack, id, config_.stream_window - kInitialWindow);
  } else if (it == streams_.end()) {
    return {};  // a stream already reset or finished here: its late frames are dropped
  }
  Stream& s = it->second;
  if (h.flags & flag::rst) {
    s.reset = true;
    s.recv.clear();
    s.recv_pos = 0;
    s.send.clear();
    s.send_pos = 0;
    // Before accept nobody holds the id, so the stream can vanish at once. An accepted one is
    // kept, marked as reset, until read, write, close or reset is called on it.
    if (!s.accepted) {
      inbound_.erase(std::remove(inbound_.begin(), inbound_.end(), id), inbound_.end());
      streams_.erase(it);
    }
    return {};
  }
  if (s.reset) return {};
  if (h.type == FrameType::window_update) {
    // Credit is capped at 2^32 - 1.
    s.send_window = std::min<uint64_t>(s.send_window + h.length, std::numeric_limits<uint32_t>::max());
  } else if (!body.empty()) {
    if (s.fin_received) return protocol_error("data after FIN");
    if (body.size() > s.recv_window) return protocol_error("data beyond the receive window");
    s.recv_window -= static_cast<uint32_t>(body.size());
    // Read bytes are removed once they make up half the buffer, say 500 of 1000, so each move
    // copies no more than it frees.
    if (s.recv_pos > 0 && s.recv_pos * 2 >= s.recv.size()) {
      s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_pos));
      s.recv_pos = 0;
    }
    s.recv.insert(s.recv.end(), body.begin(), body.end());
  }
  // Set after the body is stored, since one frame may carry both the last data and FIN.
  if (h.flags & flag::fin) s.fin_received = true;
  return {};
}

// Queues at most one frame and returns whether it did. FIN goes out after the last pending byte
// and needs no send window.
bool Session::flush_one(uint32_t id, Stream& s) {
  if (s.reset || failed_) return false;
  size_t pending = s.send.size() - s.send_pos;
  if (pending > 0 && s.send_window > 0) {
    // With 100 bytes pending, a payload limit of 64 and 40 of credit, 40 bytes go out.
    size_t n = std::min({pending, config_.max_frame_payload, static_cast<size_t>(s.send_window)});
    put(FrameType::data, 0, id, static_cast<uint32_t>(n), base::ByteView(s.send).subspan(s.send_pos, n));
    s.send_pos += n;
    s.send_window -= n;
    if (s.send_pos == s.send.size()) {
      s.send.clear();
      s.send_pos = 0;
    }
    return true;
  }
  if (pending == 0 && s.close_requested && !s.fin_sent) {
    put(FrameType::window_update, flag::fin, id, 0);
    s.fin_sent = true;
    return true;
  }
  return false;
}

void Session::flush() {
  // One frame per stream per round, so that a large write does not hold up the other streams.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& [id, s] : streams_) progress = flush_one(id, s) || progress;
  }
  // Erasing waits for a second pass because the loop above is still iterating over the map.
  for (auto it = streams_.begin(); it != streams_.end();) {
    const Stream& s = it->second;
    it = (s.fin_sent && s.end_reported) ? streams_.erase(it) : std::next(it);
  }
}

void Session::maybe_erase(uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.fin_sent && it->second.end_reported) streams_.erase(it);
}

base::Bytes Session::take_output() { return std::exchange(out_, {}); }

// Applies the same stream and window limits as an incoming SYN. The id is usable at once: data may
// be written before the peer's ACK, within the send window.
Result<uint32_t> Session::open_stream() {
  if (failed_) return base::unexpected(closed("session ended"));
  if (local_go_away_ || remote_go_away_) return base::unexpected(Error(P2pError::refused, "yamux: session going away"));
  if (live_streams() >= config_.max_streams ||
      (live_streams() + 1) * uint64_t{config_.stream_window} > config_.connection_window)
    return base::unexpected(Error(P2pError::busy, "yamux: stream limit"));
  // Stops before the addition below could wrap round to ids already used.
  if (next_id_ > std::numeric_limits<uint32_t>::max() - 2)
    return base::unexpected(Error(P2pError::busy, "yamux: stream ids used up"));
  uint32_t id = next_id_;
  next_id_ += 2;
  Stream s;
  s.recv_window = config_.stream_window;
  // The caller already holds the id, so a reset by the peer must stay visible to it.
  s.accepted = true;
  streams_.emplace(id, std::move(s));
  put(FrameType::window_update, flag::syn, id, config_.stream_window - kInitialWindow);
  return id;
}

std::optional<uint32_t> Session::accept() {
  if (inbound_.empty()) return std::nullopt;
  uint32_t id = inbound_.front();
  inbound_.pop_front();
  // Paths that drop an unaccepted stream also take its id out of inbound_, so at() finds it.
  streams_.at(id).accepted = true;
  return id;
}

// Takes all of data into send whatever the window; what does not fit goes out on a later flush.
// Callers can watch pending_send to hold back.
Result<void> Session::write(uint32_t id, base::ByteView data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::unexpected(closed("unknown stream"));
  Stream& s = it->second;
  // A reset is reported once; later calls find an unknown stream.
  if (s.reset) {
    streams_.erase(it);
    return base::unexpected(closed("stream reset"));
  }
  if (s.close_requested) return base::unexpected(Error(P2pError::refused, "yamux: stream closed for writing"));
  s.send.insert(s.send.end(), data.begin(), data.end());
  flush();
  return {};
}

Result<ReadResult> Session::read(uint32_t id, size_t max) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::unexpected(closed("unknown stream"));
  Stream& s = it->second;
  if (s.reset) {
    streams_.erase(it);
    return base::unexpected(closed("stream reset"));
  }
  ReadResult r;
  size_t n = std::min(max, s.recv.size() - s.recv_pos);
  r.data.assign(s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_pos),
                s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_pos + n));
  s.recv_pos += n;
  if (s.recv_pos == s.recv.size()) {
    s.recv.clear();
    s.recv_pos = 0;
  }
  s.unreported += static_cast<uint32_t>(n);
  // Return credit once half the window has been read, so that updates stay few.
  if (!s.fin_received && s.unreported >= config_.stream_window / 2) {
    put(FrameType::window_update, 0, id, s.unreported);
    s.recv_window += s.unreported;
    s.unreported = 0;
  }
  // The read that empties the buffer returns its data and end together.
  if (s.fin_received && s.recv.empty()) {
    r.end = true;
    s.end_reported = true;
  }
  maybe_erase(id);
  return r;
}

size_t Session::readable(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.recv.size() - it->second.recv_pos;
}

size_t Session::pending_send(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send.size() - it->second.send_pos;
}

Result<void> Session::close(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::unexpected(closed("unknown stream"));
  if (it->second.reset) {
    streams_.erase(it);
    return base::unexpected(closed("stream reset"));
  }
  it->second.close_requested = true;
  flush();
  return {};
}

// Discards unsent data and forgets the stream. No RST is queued if the peer reset it first.
void Session::reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!it->second.reset && !failed_) put(FrameType::window_update, flag::rst, id, 0);
  inbound_.erase(std::remove(inbound_.begin(), inbound_.end(), id), inbound_.end());
  streams_.erase(it);
}

bool Session::was_reset(uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.reset;
}

void Session::ping(uint32_t opaque) {
  if (!failed_) put(FrameType::ping, flag::syn, 0, opaque);
}

std::optional<uint32_t> Session::take_pong() {
  if (pongs_.empty()) return std::nullopt;
  uint32_t v = pongs_.front();
  pongs_.pop_front();
  return v;
}

// Stops new streams in both directions; those already open carry on.
void Session::go_away(GoAwayCode code) {
  if (local_go_away_ || failed_) return;
  put(FrameType::go_away, 0, 0, static_cast<uint32_t>(code));
  local_go_away_ = true;
}

}  // namespace p2p::yamux
