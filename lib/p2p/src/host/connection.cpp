// A connection's life after set-up: closing on our side, finishing on either, and the grace
// period before the swarm forgets it.
#include "connection.hpp"

namespace p2p::detail {

Connection::Connection(ConnectionHost& h, ConnectionId cid, bool inbound)
    : host(h), id(cid), server(inbound), close_timer_(h.io()) {
  info.id = cid;
  info.direction = inbound ? Direction::inbound : Direction::outbound;
}

Connection::~Connection() = default;

void Connection::close(Error cause, const std::string& reason) {
  if (!live()) return;
  flush();
  if (!host.find(id)) return;
  send_close(reason);
  finish(std::move(cause));
}

void Connection::finish(Error cause) {
  if (!live()) return;
  bool established = phase == Phase::established;
  phase = Phase::closing;
  stop_timers();
  ConnectionEnd end{info, established, server, expected, nullptr};
  auto failing = std::move(streams);
  streams.clear();
  auto pending = std::move(pending_open);
  pending_open.clear();
  for (auto& st : pending) failing[-2 - static_cast<int64_t>(failing.size())] = st;
  close_timer_.expires_after(host.closing_room() ? close_grace() : SteadyClock::duration::zero());
  ConnectionHost* h = &host;
  ConnectionId cid = id;
  close_timer_.async_wait(host.liveness().guard([h, cid](const asio::error_code& ec) {
    if (ec || h->destroying()) return;
    h->remove(cid);
  }));
  for (auto& [sid, st] : failing) {
    st->conn = nullptr;
    st->phase = Stream::State::Phase::done;
    if (st->open_cb) {
      auto cb = std::move(st->open_cb);
      st->open_cb = nullptr;
      cb(base::unexpected(err(P2pError::closed, "connection closed: " + cause.message())));
    }
    end_stream(st, base::unexpected(err(P2pError::closed, "connection closed")));
  }
  // A stream callback may have closed the connection's listener and with it the connection,
  // so only h and cid are used from here on unless it is still there.
  if (h->find(cid) == this && !established) end.dial_cb = std::exchange(dial_cb, nullptr);
  h->ended(std::move(end), cause);
}

void Connection::abandon(std::vector<DroppedCallbacks>& dropped) {
  stop_timers();
  close_timer_.cancel();
  auto drop = [&](Stream::State& st) {
    st.conn = nullptr;
    dropped.push_back({std::exchange(st.on_data, nullptr), std::exchange(st.on_end, nullptr),
                       std::exchange(st.drain_fn, nullptr), std::exchange(st.open_cb, nullptr)});
  };
  for (auto& [sid, st] : streams) drop(*st);
  for (auto& st : pending_open) drop(*st);
}

}  // namespace p2p::detail
