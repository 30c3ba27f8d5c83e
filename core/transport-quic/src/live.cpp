/*
 * Opens and accepts raw streams for named protocols, beside the command queue that carries
 * envelopes. Work on the node is run on its own thread, and results come back through a one-shot
 * slot or a future. An incoming stream passes from the protocol handler into a bounded queue, from
 * which an accept loop takes it, asks the driver who the peer is, and then hands it on or resets
 * it. Outgoing streams need a peer id, looked up from the device or, for a join, given by the
 * caller.
 */
#include <korvane/transport_quic/live.hpp>

#include <asio/post.hpp>

#include <future>

namespace korvane::transport_quic {

namespace {

using namespace std::chrono_literals;

// Runs f on the node's thread and returns its value, at once when already there.
template <class F>
auto on_node_thread(StreamControl& sc, F f) -> decltype(f()) {
  // Already on the node's thread, posting and then waiting would deadlock, as the posted work
  // could not run until the wait ended.
  if (sc.io().get_executor().running_in_this_thread()) return f();
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  // The reference captures hold because this function blocks until f has run; the node's context
  // must be running for that wait to end.
  asio::post(sc.io(), [&] { done.set_value(f()); });
  return result.get();
}

// Opens one stream to the peer on the node's thread; the outcome arrives on the returned slot.
async::oneshot::Receiver<p2p::Result<p2p::StreamPtr>> start_open(std::shared_ptr<StreamControl> sc, PeerId peer,
                                                                  std::string protocol) {
  auto [tx, rx] = async::oneshot::channel<p2p::Result<p2p::StreamPtr>>();
  // Shared by the posted task and the open callback; when the last copy goes without sending, the
  // slot closes and the waiter need not sit out its timeout.
  auto slot = std::make_shared<async::oneshot::Sender<p2p::Result<p2p::StreamPtr>>>(std::move(tx));
  asio::post(sc->io(), [sc, peer = std::move(peer), protocol = std::move(protocol), slot] {
    if (!sc->node) return;  // the slot closes unanswered
    sc->node->open_stream(peer, {protocol}, [slot](p2p::Result<p2p::StreamPtr> s) { (void)slot->send(std::move(s)); });
  });
  return std::move(rx);
}

// The posted task holds its own copy of the stream pointer, which keeps the stream alive until the
// reset runs.
void close_stream(const p2p::StreamPtr& s, StreamControl* sc) {
  if (!s) return;
  if (sc) asio::post(sc->io(), [s] { s->reset(); });
}

}  // namespace

asio::awaitable<TransportResult<std::optional<PeerId>>> lookup_peer(TransportHandle& handle, DeviceId device) {
  co_return co_await handle.peer_of_device(device);
}

asio::awaitable<TransportResult<p2p::StreamPtr>> open_live(TransportHandle& handle, std::string protocol,
                                                           DeviceId device) {
  using R = TransportResult<p2p::StreamPtr>;
  auto peer = co_await lookup_peer(handle, device);
  if (!peer) co_return R(base::unexpected(peer.error()));
  if (!*peer) co_return R(base::unexpected(TransportError::UnknownPeer));
  if (!handle.streams) co_return R(base::unexpected(TransportError::Stopped));
  auto rx = start_open(handle.streams, **peer, std::move(protocol));
  auto wait = rx.recv();
  // Three layers come back: timeout, closed slot and the node's own open result, checked in that
  // order. The lookup above had its own reply_timeout, so with 5 s the whole call may take about
  // 10 s.
  auto got = co_await async::with_timeout(std::move(wait),
                                          std::chrono::duration_cast<async::Clock::duration>(handle.reply_timeout));
  if (!got) co_return R(base::unexpected(TransportError::TimedOut));
  if (!*got) co_return R(base::unexpected(TransportError::Stopped));
  if (!**got) co_return R(base::unexpected(TransportError::Failed));
  co_return R(std::move(***got));
}

TransportResult<LiveListener> listen_live(TransportHandle& handle, std::string protocol) {
  using R = TransportResult<LiveListener>;
  if (!handle.streams) return base::unexpected(TransportError::Stopped);
  auto sc = handle.streams;
  // The handler kept by the node must not keep the control alive, so it holds a weak pointer and
  // resets streams that arrive after the control is gone.
  std::weak_ptr<StreamControl> weak = sc;
  auto rx = on_node_thread(*sc, [&]() -> std::optional<async::mpsc::Receiver<p2p::StreamPtr>> {
    if (!sc->node) return std::nullopt;
    auto [tx, rx] = async::mpsc::channel<p2p::StreamPtr>(kLiveQueue);
    // A new registration takes the protocol over: the old queue's sender goes, so its listener
    // sees the end once it has taken what was queued.
    sc->listeners.erase(protocol);
    sc->listeners.emplace(protocol, std::move(tx));
    sc->node->unhandle(protocol);
    auto ok = sc->node->handle(protocol, [weak, protocol](p2p::StreamPtr s) {
      auto live = weak.lock();
      if (!live) {
        s->reset();
        return;
      }
      // Looked up for each stream, since a later listen_live may have replaced the queue. A full
      // or closed queue gets the stream reset at once.
      auto it = live->listeners.find(protocol);
      if (it == live->listeners.end() || !it->second.try_send(s)) s->reset();
    });
    if (!ok) {
      sc->listeners.erase(protocol);
      return std::nullopt;
    }
    return std::move(rx);
  });
  if (!rx) return base::unexpected(TransportError::Stopped);
  return R(LiveListener{std::move(*rx), handle});
}

// A stream from a peer without a device is reset and the loop goes on, so one stranger does not
// end the listener. A lookup failing with Busy or TimedOut also costs just that stream. Lookups
// run one at a time, so a slow one holds up the queue behind it.
asio::awaitable<std::optional<LiveStream>> accept_live(LiveListener& listener) {
  for (;;) {
    auto next = co_await listener.incoming.recv();
    if (!next) co_return std::nullopt;
    auto stream = std::move(*next);
    auto peer = stream->peer();
    auto device = co_await listener.handle.device_of_peer(peer);
    if (device && *device) co_return LiveStream{**device, std::move(stream)};
    close_stream(stream, listener.handle.streams.get());
    if (!device && device.error() == TransportError::Stopped) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<JoinStream>> accept_join_stream(LiveListener& listener) {
  for (;;) {
    auto next = co_await listener.incoming.recv();
    if (!next) co_return std::nullopt;
    auto stream = std::move(*next);
    auto peer = stream->peer();
    auto device = co_await listener.handle.device_of_peer(peer);
    bool admitted = device && device->has_value();
    // Only a peer with no known device needs the second question, whether it is a member.
    if (device && !admitted) {
      auto member = co_await listener.handle.is_member_peer(peer);
      // Copies a stop seen by the second lookup into device, so the one check at the end of the
      // loop covers both.
      if (!member && member.error() == TransportError::Stopped) device = base::unexpected(TransportError::Stopped);
      admitted = member && *member;
    }
    // The result carries the peer's encoded key, so even an admitted peer is reset if its id
    // yields no Ed25519 key.
    auto key = identity_from_peer_id(peer);
    if (admitted && key) co_return JoinStream{std::move(stream), peer, p2p::PublicKey::ed25519(*key).encode()};
    close_stream(stream, listener.handle.streams.get());
    if (!device && device.error() == TransportError::Stopped) co_return std::nullopt;
  }
}

asio::awaitable<TransportResult<p2p::StreamPtr>> open_join_stream(TransportHandle& handle, PeerId peer) {
  using R = TransportResult<p2p::StreamPtr>;
  if (!handle.streams) co_return R(base::unexpected(TransportError::Stopped));
  auto end = async::Clock::now() + 12s;
  std::optional<async::Clock::time_point> last_dial;
  TransportError last = TransportError::TimedOut;
  while (async::Clock::now() < end) {
    // Dials at once and again when 4 s have passed, while stream attempts repeat with 250 ms
    // pauses. If attempts fail immediately, dials go out near 0, 4 and 8 s. Busy still counts as a
    // dial.
    if (!last_dial || async::Clock::now() - *last_dial >= 4s) {
      auto sent = handle.dial_member(peer);
      if (!sent && sent.error() == TransportError::Stopped) co_return R(base::unexpected(TransportError::Stopped));
      last_dial = async::Clock::now();
    }
    auto rx = start_open(handle.streams, peer, std::string(kJoinProtocol));
    auto wait = rx.recv();
    auto got = co_await async::with_timeout(std::move(wait),
                                            std::chrono::duration_cast<async::Clock::duration>(handle.reply_timeout));
    if (got && *got && **got) co_return R(std::move(***got));
    if (got && !*got) co_return R(base::unexpected(TransportError::Stopped));
    // The latest attempt decides which error is returned once the 12 s are over.
    last = got ? TransportError::Failed : TransportError::TimedOut;
    co_await async::sleep_for(250ms);
  }
  co_return R(base::unexpected(last));
}

}  // namespace korvane::transport_quic
