// Streams on any connection: multistream-select in both roles, the negotiation limits, credit
// for consumed bytes, delivery to the reader and drain callbacks, and the public Stream calls.
#include "connection.hpp"

#include <p2p/multistream.hpp>

namespace p2p {

namespace detail {

namespace {
// The check in negotiate is ++na_sent > kMaxProposals, so 16 unsupported proposals are each
// answered with "na" and the 17th ends the stream and its connection.
constexpr size_t kMaxProposals = 16;  // "na" answers before a stream is dropped
}

std::shared_ptr<Stream::State> Connection::stream(int64_t sid) const {
  auto it = streams.find(sid);
  return it == streams.end() ? nullptr : it->second;
}

// A stream over the limit is still put in the table and marked dirty, but not counted: with a
// limit of 2 and two streams negotiating, the third gets refuse set, and process_stream drops it
// on its first pass.
void Connection::add_inbound_stream(int64_t sid) {
  auto st = std::make_shared<Stream::State>();
  st->conn = this;
  st->conn_id = id;
  st->id = sid;
  st->outbound = false;
  st->negotiation_deadline = SteadyClock::now() + host.config().negotiation_timeout;
  streams[sid] = st;
  if (negotiating_inbound >= host.config().max_negotiating_streams) st->refuse = true;
  else negotiating_inbound++;
  dirty.insert(sid);
}

// process_streams swaps the dirty set out before it checks the phase, so marks made before the
// connection was established may be lost. The host calls this once it is established, so that no
// early stream is left waiting.
void Connection::mark_all_dirty() {
  for (auto& [sid, st] : streams) dirty.insert(sid);
}

void Connection::process_streams() {
  pull_streams();
  for (int guard = 0; guard < 4 && !dirty.empty(); ++guard) {
    // Callbacks run below can mark streams dirty again. Working on a swapped-out set keeps this
    // iteration valid and leaves new marks for the next pass. After four passes the rest stays in
    // dirty for a later call, so streams that keep waking each other cannot hold the loop.
    std::set<int64_t> now;
    now.swap(dirty);
    for (int64_t sid : now) {
      if (host.find(id) != this || phase != Phase::established) return;
      // The id -1 stands for the queue of streams waiting to be opened, not for a stream in the
      // table.
      if (sid == -1) {
        open_pending();
        continue;
      }
      if (auto st = stream(sid)) process_stream(st);
    }
  }
}

// Lets the public Stream calls ask for processing without running reader or drain callbacks inside
// the caller's own call. The connection is looked up by id when the posted work runs, as it may
// have ended by then, and again before the flush, as a callback may have ended it.
void Connection::schedule_streams() {
  ConnectionHost* h = &host;
  ConnectionId cid = id;
  host.liveness().post([h, cid]() {
    if (auto* c = h->find(cid); c && c->phase == Phase::established) {
      c->process_streams();
      if (h->find(cid)) c->flush();
    }
  });
}

void Connection::process_stream(const std::shared_ptr<Stream::State>& st) {
  using SPhase = Stream::State::Phase;
  if (st->refuse) {
    st->refuse = false;
    st->outbound = true;  // not counted among the inbound negotiations
    violation(st, err(P2pError::refused, "too many streams in protocol negotiation"));
    return;
  }
  if (st->phase == SPhase::negotiating) {
    if (!st->rbuf.empty()) {
      st->ms_uncredited += st->rbuf.size();
      st->ms.feed(st->rbuf);
      st->rbuf.clear();
    }
    negotiate(st);
    if (!host.find(st->conn_id) || !st->conn) return;
    // Only bytes the reader has finished with are credited. If 60 bytes were fed and 20 belong to
    // an incomplete message, 40 are credited now and ms_uncredited drops to 20.
    if (st->phase == SPhase::negotiating && st->ms_uncredited > st->ms.buffered()) {
      // Negotiation messages consumed so far re-open the window.
      credit(st->id, st->ms_uncredited - st->ms.buffered());
      st->ms_uncredited = st->ms.buffered();
    }
  }
  // Checked after negotiate, so a proposal that arrives together with the end of the stream is
  // still answered. Only a negotiation that remains unfinished then counts as failed.
  if (st->phase == SPhase::negotiating) {
    if (st->reset_in || st->fin_in || st->transport_closed)
      fail_stream(st, err(P2pError::closed, "stream closed during protocol negotiation"));
    return;
  }
  if (st->phase == SPhase::open) deliver(st);
  if (!host.find(st->conn_id)) return;
  if (st->drain_fn && st->buffered() <= st->drain_low) {
    // The callback is moved out before it runs, which makes it one-shot and lets it register a new
    // one through on_drain.
    auto fn = std::move(st->drain_fn);
    st->drain_fn = nullptr;
    fn();
    if (!host.find(st->conn_id)) return;
  }
  maybe_forget(st);
}

// Hands buffered bytes to the reader, then reports the end once nothing is left in rbuf. The
// delivering flag stops a nested call from handing over later bytes while a callback is still busy
// with earlier ones. A pause or a missing reader leaves both bytes and end in place for a later
// pass.
void Connection::deliver(const std::shared_ptr<Stream::State>& st) {
  if (st->delivering) return;
  st->delivering = true;
  while (st->on_data && !st->paused && !st->rbuf.empty() && st->phase == Stream::State::Phase::open) {
    base::Bytes data;
    data.swap(st->rbuf);
    // A copy, because the callback may replace or clear on_data, by resetting the stream for
    // instance, while it is still running.
    auto fn = st->on_data;
    fn(data);
    if (!host.find(id)) return;
    // Credit follows delivery, so a slow reader holds the peer back. If the callback reset the
    // stream, there is no stream window left to re-open, but the connection's window must still
    // get these bytes back.
    if (st->conn) credit(st->id, data.size());
    else credit_connection(data.size());
  }
  st->delivering = false;
  if (st->end_delivered || !st->on_end || st->paused) return;
  if (st->reset_in && st->rbuf.empty()) {
    end_stream(st, base::unexpected(err(P2pError::closed, "stream reset by the peer")));
  } else if (st->fin_in && st->rbuf.empty()) {
    end_stream(st, {});
  }
}

// The flag is set and both callbacks are detached before on_end runs, so the end is reported at
// most once even if the callback re-enters the stream. Detaching also releases whatever the
// callbacks hold, often the stream itself.
void Connection::end_stream(const std::shared_ptr<Stream::State>& st, Result<void> r) {
  if (st->end_delivered) return;
  st->end_delivered = true;
  auto fn = std::move(st->on_end);
  st->on_end = nullptr;
  st->on_data = nullptr;
  if (fn) fn(std::move(r));
}

// Drops a stream from the table once both directions are finished.
void Connection::maybe_forget(const std::shared_ptr<Stream::State>& st) {
  bool read_done = st->end_delivered || (st->phase == Stream::State::Phase::done);
  if (st->transport_closed && read_done) {
    streams.erase(st->id);
    st->conn = nullptr;
  }
}

// Only appends to the send queue; the caller or a later step has to flush. The size is added
// before the move, which would leave bytes empty.
void Connection::queue_bytes(const std::shared_ptr<Stream::State>& st, base::Bytes bytes) {
  if (bytes.empty()) return;
  st->queued += bytes.size();
  st->chunks.push_back(std::move(bytes));
}

// Works through every complete message in the reader, with the header required first. An outbound
// stream sent its header and first proposal in open_pending, so here it only reacts to answers:
// with two proposals, the first "na" sends the second one, and another "na" fails the stream. An
// inbound stream echoes the first proposal a handler accepts.
void Connection::negotiate(const std::shared_ptr<Stream::State>& st) {
  std::string msg;
  for (;;) {
    auto status = st->ms.next(msg);
    if (status == multistream::Reader::Status::need_more) return;
    if (status == multistream::Reader::Status::invalid) {
      violation(st, err(P2pError::bad_value, "malformed multistream message"));
      return;
    }
    if (!st->header_seen) {
      if (msg != multistream::kProtocolId) {
        violation(st, err(P2pError::unsupported, "peer does not speak multistream-select 1.0"));
        return;
      }
      st->header_seen = true;
      if (!st->outbound) queue_bytes(st, multistream::encode_message(multistream::kProtocolId));
      continue;
    }
    if (st->outbound) {
      if (msg == st->proposals[st->proposal]) {
        st->protocol = msg;
        become_open(st, std::nullopt);
        return;
      }
      if (msg != multistream::kNa) {
        fail_stream(st, err(P2pError::bad_value, "unexpected negotiation answer"));
        return;
      }
      if (++st->proposal >= st->proposals.size()) {
        fail_stream(st, err(P2pError::unsupported, "peer supports none of the protocols"));
        return;
      }
      queue_bytes(st, multistream::encode_message(st->proposals[st->proposal]));
      continue;
    }
    // Inbound: a proposal.
    if (auto handler = host.offered(msg, info)) {
      queue_bytes(st, multistream::encode_message(msg));
      st->protocol = msg;
      become_open(st, std::move(handler));
      return;
    }
    host.protocol_refused(info, msg);
    if (!host.find(st->conn_id) || !st->conn) return;
    if (++st->na_sent > kMaxProposals) {
      violation(st, err(P2pError::refused, "too many protocol proposals"));
      return;
    }
    queue_bytes(st, multistream::encode_message(multistream::kNa));
  }
}

void Connection::become_open(const std::shared_ptr<Stream::State>& st, std::optional<StreamHandler> handler) {
  st->phase = Stream::State::Phase::open;
  st->peer = info.peer;
  if (!st->outbound && negotiating_inbound > 0) negotiating_inbound--;
  // Bytes after the last negotiation message are application data: they re-open the window
  // when delivered, the negotiation messages now.
  base::Bytes rest = st->ms.take_rest();
  // If 100 bytes were fed and 30 of them follow the last negotiation message, 70 are credited now
  // and the other 30 when deliver hands them over.
  if (st->ms_uncredited > rest.size()) credit(st->id, st->ms_uncredited - rest.size());
  st->ms_uncredited = 0;
  st->rbuf.insert(st->rbuf.begin(), rest.begin(), rest.end());
  auto s = std::make_shared<Stream>(st);
  ConnectionId cid = id;
  if (st->outbound) {
    auto cb = std::move(st->open_cb);
    st->open_cb = nullptr;
    if (cb) cb(s);
  } else if (handler && *handler) {
    (*handler)(s);
  }
  if (!host.find(cid) || !st->conn) return;
  dirty.insert(st->id);
}

// The inbound count is adjusted first because the test reads the phase that is then overwritten.
// The stream leaves the table and loses its connection before any callback runs, so calls made
// from a callback find it closed. The caller must hold its own reference to the state, since the
// erase drops the table's.
void Connection::fail_stream(const std::shared_ptr<Stream::State>& st, Error e) {
  if (st->phase == Stream::State::Phase::negotiating && !st->outbound && negotiating_inbound > 0)
    negotiating_inbound--;
  st->phase = Stream::State::Phase::done;
  if (st->conn) abort_stream(*st, 0);
  st->reset_out = true;
  st->write_closed = true;
  streams.erase(st->id);
  st->conn = nullptr;
  if (st->open_cb) {
    auto cb = std::move(st->open_cb);
    st->open_cb = nullptr;
    cb(base::unexpected(e));
  }
  end_stream(st, base::unexpected(e));
}

// A peer that breaks the negotiation rules loses the stream and its connection.
void Connection::violation(const std::shared_ptr<Stream::State>& st, Error e) {
  fail_stream(st, e);
  if (host.find(id)) close(e, "protocol violation");
}

size_t Connection::expire_negotiations(SteadyClock::time_point now, bool& stalled_peer) {
  // Collected first because fail_stream erases from the table being walked. Only late inbound
  // streams set stalled_peer, on which the caller closes the whole connection; a late outbound
  // stream just fails.
  std::vector<std::shared_ptr<Stream::State>> late;
  for (auto& [sid, st] : streams)
    if (st->phase == Stream::State::Phase::negotiating && now > st->negotiation_deadline) late.push_back(st);
  stalled_peer = false;
  for (auto& st : late) {
    fail_stream(st, err(P2pError::timed_out, "protocol negotiation"));
    if (!st->outbound) stalled_peer = true;
  }
  return late.size();
}

void Connection::open_stream(std::vector<std::string> protocols, bool raw, std::function<void(Result<StreamPtr>)> done) {
  auto st = std::make_shared<Stream::State>();
  st->conn = this;
  st->conn_id = id;
  st->peer = info.peer;
  st->outbound = true;
  st->proposals = std::move(protocols);
  st->raw = raw;
  st->open_cb = std::move(done);
  st->negotiation_deadline = SteadyClock::now() + host.config().negotiation_timeout;
  pending_open.push_back(st);
  open_pending();
  flush();
}

// Opens waiting streams in the order they were requested. When the transport is blocked, the
// stream stays at the front for the next attempt. It is taken off the queue before any callback
// runs, as a callback may open another stream and re-enter this loop.
void Connection::open_pending() {
  while (!pending_open.empty()) {
    auto st = pending_open.front();
    int64_t sid = -1;
    Opened r = open_transport_stream(sid);
    if (r == Opened::blocked) return;
    pending_open.pop_front();
    if (r == Opened::failed) {
      st->conn = nullptr;
      auto cb = std::move(st->open_cb);
      if (cb) cb(base::unexpected(err(P2pError::io_failure, "cannot open a stream")));
      continue;
    }
    st->id = sid;
    // The deadline restarts here, so time spent waiting for the transport does not count against
    // the negotiation.
    st->negotiation_deadline = SteadyClock::now() + host.config().negotiation_timeout;
    streams[sid] = st;
    if (st->raw) {
      become_open(st, std::nullopt);
      continue;
    }
    base::Bytes hello;
    multistream::append_message(hello, multistream::kProtocolId);
    multistream::append_message(hello, st->proposals[0]);
    queue_bytes(st, std::move(hello));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Stream

using detail::err;

const std::string& Stream::protocol() const { return s_->protocol; }
ConnectionId Stream::connection() const { return s_->conn_id; }
const PeerId& Stream::peer() const { return s_->peer; }
int64_t Stream::id() const { return s_->id; }
// Still true after close_write, since the read side may go on.
bool Stream::is_open() const { return s_->conn != nullptr && s_->phase == State::Phase::open; }
size_t Stream::buffered() const { return s_->buffered(); }

bool Stream::write(base::ByteView data) { return write(base::Bytes(data.begin(), data.end())); }

// True means the bytes were queued, not that the peer has them; buffered counts them until they
// are acknowledged. An empty write succeeds without queuing anything.
bool Stream::write(base::Bytes&& data) {
  if (!s_->conn || s_->write_closed || s_->fin_wanted || s_->reset_out) return false;
  if (data.empty()) return true;
  detail::Connection& c = *s_->conn;
  c.queue_bytes(s_, std::move(data));
  c.flush();
  return true;
}

void Stream::on_drain(size_t low_water, std::function<void()> fn) {
  s_->drain_low = low_water;
  s_->drain_fn = std::move(fn);
  // Already at or below the mark, there may be no further acknowledgement to trigger the callback,
  // so a pass is scheduled. With 10000 bytes queued and 4000 acknowledged, buffered is 6000 and a
  // mark of 6000 fires.
  if (s_->conn && s_->buffered() <= low_water) {
    s_->conn->dirty.insert(s_->id);
    s_->conn->schedule_streams();
  }
}

// Bytes already queued are kept, and wants_send stays true until the end has been sent, even with
// nothing else to send. Reading is unaffected.
void Stream::close_write() {
  if (!s_->conn || s_->fin_wanted || s_->reset_out) return;
  s_->fin_wanted = true;
  s_->write_closed = true;
  s_->conn->flush();
}

// Drops the callbacks without running them, so a local reset is not reported through on_end.
void Stream::reset(uint64_t code) {
  if (!s_->conn) return;
  detail::Connection& c = *s_->conn;
  c.abort_stream(*s_, code);
  s_->reset_out = true;
  s_->write_closed = true;
  s_->phase = State::Phase::done;
  c.streams.erase(s_->id);
  s_->conn = nullptr;
  s_->on_data = nullptr;
  s_->on_end = nullptr;
  s_->drain_fn = nullptr;
  c.flush();
}

void Stream::set_reader(std::function<void(base::ByteView)> on_data, std::function<void(Result<void>)> on_end) {
  s_->on_data = std::move(on_data);
  s_->on_end = std::move(on_end);
  // With no connection, no later pass would report the end, so it is reported at once, unless an
  // end was already delivered.
  if (!s_->conn) {
    if (!s_->end_delivered) {
      s_->end_delivered = true;
      auto fn = std::move(s_->on_end);
      s_->on_end = nullptr;
      if (fn) fn(base::unexpected(err(P2pError::closed, "stream gone")));
    }
    return;
  }
  s_->conn->dirty.insert(s_->id);
  s_->conn->schedule_streams();
}

// Takes effect between chunks, as deliver checks the flag before each one. Bytes that arrive
// meanwhile stay in rbuf uncredited, so the peer's window is not re-opened for them until reading
// resumes.
void Stream::pause_reading() { s_->paused = true; }

void Stream::resume_reading() {
  if (!s_->paused) return;
  s_->paused = false;
  if (!s_->conn) return;
  s_->conn->dirty.insert(s_->id);
  s_->conn->schedule_streams();
}

}  // namespace p2p
