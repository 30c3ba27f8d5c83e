/*
 * Turns calls on the transport handle into commands on one bounded queue read by the node's
 * driver, and carries the answers back. Calls that need an answer go through request_of, which
 * puts a one-shot reply slot into the command and waits on it under a time limit. Settings calls
 * only queue their command, so success there means queued, not applied. InboundAck uses the same
 * queue to accept or refuse a received envelope. The runtime functions at the end hand out inbound
 * envelopes and shut the driver down.
 */
#include <korvane/transport_quic/transport.hpp>

#include <type_traits>

namespace korvane::transport_quic {

namespace {

// Tells request_of whether the reply type can already carry a TransportError. A bool reply is
// wrapped into TransportResult<bool>, while TransportResult<void> stays as it is, so the driver's
// own errors and the queue and timeout errors reach the caller on one level.
template <class T>
struct IsTransportResult : std::false_type {};
template <class T>
struct IsTransportResult<base::Result<T, TransportError>> : std::true_type {};

// Full can pass, so a caller may try again on Busy; any other channel error is reported as final.
TransportError enqueue_error(async::ChannelError e) {
  return e == async::ChannelError::Full ? TransportError::Busy : TransportError::Stopped;
}

// The request procedure: enqueue without waiting (Busy when full, Stopped when closed), then wait
// for the first of the answer, the slot closed without one (Stopped) and the deadline (TimedOut).
// A late answer is discarded with the slot. On the node's thread the lane lets the driver take
// the command at once, so an answer the driver gives straight away is there without a wait.
template <class R, class Build>
asio::awaitable<std::conditional_t<IsTransportResult<R>::value, R, TransportResult<R>>> request_of(
    async::mpsc::Sender<TransportCommand>& commands, CommandLane* lane, Duration limit, Build build) {
  using Out = std::conditional_t<IsTransportResult<R>::value, R, TransportResult<R>>;
  // The sending half travels inside the command, so a command dropped unanswered closes the slot
  // and wakes the waiter before its deadline.
  auto [tx, rx] = async::oneshot::channel<R>();
  TransportCommand command = build(std::move(tx));
  if (auto sent = commands.try_send(std::move(command)); !sent) co_return Out(base::unexpected(enqueue_error(sent.error())));
  if (lane) {
    lane->after_enqueue();
    // Finding nothing here is not an error yet: the slot may be pending or closed, and the wait
    // below tells the two apart.
    if (auto now = rx.try_recv(); now) co_return Out(std::move(*now));
  }
  auto wait = rx.recv();
  // The result has two layers: the outer one is empty on a timeout, the inner one when the slot
  // closed. Both must be checked in this order before the double dereference at the end. A timeout
  // does not withdraw the command, so the driver may still carry it out after the caller has seen
  // TimedOut.
  auto answer = co_await async::with_timeout(std::move(wait), std::chrono::duration_cast<async::Clock::duration>(limit));
  if (!answer) co_return Out(base::unexpected(TransportError::TimedOut));
  if (!*answer) co_return Out(base::unexpected(TransportError::Stopped));
  co_return Out(std::move(**answer));
}

}  // namespace

// Like the other awaitable calls here, this does nothing until it is awaited, and it then refers
// to the handle's own queue and lane, so the handle must outlive the await.
asio::awaitable<TransportResult<std::vector<std::pair<DeviceId, PathKind>>>> TransportHandle::connection_info() {
  using R = std::vector<std::pair<DeviceId, PathKind>>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout,
                                [](Reply<R> r) { return TransportCommand(command::ConnectionInfo{std::move(r)}); });
}

asio::awaitable<TransportResult<std::vector<ConnectionRecord>>> TransportHandle::connected_devices() {
  using R = std::vector<ConnectionRecord>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout,
                                [](Reply<R> r) { return TransportCommand(command::ConnectedDevices{std::move(r)}); });
}

asio::awaitable<TransportResult<ReachabilityFlags>> TransportHandle::reachability_flags() {
  co_return co_await request_of<ReachabilityFlags>(
      commands, lane.get(), reply_timeout, [](Reply<ReachabilityFlags> r) { return TransportCommand(command::Reachability{std::move(r)}); });
}

asio::awaitable<TransportResult<void>> TransportHandle::ensure_connected(DeviceId device, std::optional<Multiaddr> hint) {
  using R = TransportResult<void>;
  // Capturing by reference holds because the parameters live in this coroutine's frame, which
  // stays until the inner await ends.
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout, [&](Reply<R> r) {
    return TransportCommand(command::EnsureConnected{std::move(hint), device, std::move(r)});
  });
}

namespace {
// Shared by the two envelope sends, which differ only in the command type. The envelope and its
// reply slot sit behind one pointer, so the command's own size does not depend on them.
template <class Cmd>
asio::awaitable<TransportResult<MessageId>> envelope_request(async::mpsc::Sender<TransportCommand>& commands,
                                                             CommandLane* lane, Duration limit, base::Bytes envelope,
                                                             std::optional<Multiaddr> hint, uint64_t now_ms,
                                                             DeviceId recipient) {
  using R = TransportResult<MessageId>;
  co_return co_await request_of<R>(commands, lane, limit, [&](Reply<R> r) {
    std::unique_ptr<OutboundEnvelope> out(
        new OutboundEnvelope{std::move(envelope), std::move(hint), now_ms, std::move(r), recipient});
    return TransportCommand(Cmd{std::move(out)});
  });
}
}  // namespace

asio::awaitable<TransportResult<MessageId>> TransportHandle::send_envelope(base::Bytes envelope,
                                                                           std::optional<Multiaddr> hint,
                                                                           uint64_t now_ms, DeviceId recipient) {
  co_return co_await envelope_request<command::SendEnvelope>(commands, lane.get(), reply_timeout, std::move(envelope),
                                                             std::move(hint), now_ms, recipient);
}

asio::awaitable<TransportResult<MessageId>> TransportHandle::send_local_envelope(base::Bytes envelope,
                                                                                 std::optional<Multiaddr> hint,
                                                                                 uint64_t now_ms, DeviceId recipient) {
  co_return co_await envelope_request<command::SendLocalEnvelope>(commands, lane.get(), reply_timeout, std::move(envelope),
                                                                  std::move(hint), now_ms, recipient);
}

asio::awaitable<TransportResult<void>> TransportHandle::replace_peer_table(std::vector<TrustedDevice> devices) {
  using R = TransportResult<void>;
  // The list is checked and indexed on the caller's side, before anything is queued, so a bad list
  // never reaches the driver. A list of exactly kMaxTrustedDevices still passes.
  if (devices.size() > kMaxTrustedDevices) co_return R(base::unexpected(TransportError::Config));
  auto tables = build_peer_table(devices);
  if (!tables) co_return R(base::unexpected(tables.error()));
  auto boxed = std::make_unique<PeerTables>(std::move(*tables));
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout, [&](Reply<R> r) {
    // Moves the tables out of the box, so this builder may run only once; request_of keeps to
    // that.
    return TransportCommand(command::ReplacePeerTable{std::move(boxed), std::move(r)});
  });
}

asio::awaitable<TransportResult<std::vector<Multiaddr>>> TransportHandle::listen_addresses() {
  using R = std::vector<Multiaddr>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout,
                                [](Reply<R> r) { return TransportCommand(command::ListenAddresses{std::move(r)}); });
}

asio::awaitable<TransportResult<std::vector<DeviceId>>> TransportHandle::connecting_devices() {
  using R = std::vector<DeviceId>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout,
                                [](Reply<R> r) { return TransportCommand(command::ConnectingDevices{std::move(r)}); });
}

asio::awaitable<TransportResult<bool>> TransportHandle::is_member_peer(PeerId peer) {
  co_return co_await request_of<bool>(commands, lane.get(), reply_timeout, [&](Reply<bool> r) {
    return TransportCommand(command::IsMemberPeer{std::move(peer), std::move(r)});
  });
}

asio::awaitable<TransportResult<bool>> TransportHandle::is_connected(PeerId peer) {
  co_return co_await request_of<bool>(commands, lane.get(), reply_timeout, [&](Reply<bool> r) {
    return TransportCommand(command::IsConnected{std::move(peer), std::move(r)});
  });
}

// The answer has two layers: an error means the question got no answer, while success with an
// empty optional means there is no peer for the device. Callers such as open_live must test both.
asio::awaitable<TransportResult<std::optional<PeerId>>> TransportHandle::peer_of_device(DeviceId device) {
  using R = std::optional<PeerId>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout,
                                [&](Reply<R> r) { return TransportCommand(command::PeerOfDevice{device, std::move(r)}); });
}

asio::awaitable<TransportResult<std::optional<DeviceId>>> TransportHandle::device_of_peer(PeerId peer) {
  using R = std::optional<DeviceId>;
  co_return co_await request_of<R>(commands, lane.get(), reply_timeout, [&](Reply<R> r) {
    return TransportCommand(command::DeviceOfPeer{std::move(peer), std::move(r)});
  });
}

asio::awaitable<TransportResult<peer_bodies::AccountResponse>> TransportHandle::service_request(
    peer_bodies::AccountRequest request) {
  using R = TransportResult<peer_bodies::AccountResponse>;
  // Bounded by kAccountExchangeLimit instead of the handle's reply_timeout, as is the sign-in
  // request below, so changing that timeout does not affect either.
  co_return co_await request_of<R>(commands, lane.get(), kAccountExchangeLimit, [&](Reply<R> r) {
    return TransportCommand(command::ServiceRequest{std::move(request), std::move(r)});
  });
}

asio::awaitable<TransportResult<peer_bodies::SignInResponse>> TransportHandle::sign_in_request(
    peer_bodies::SignInRequest request) {
  using R = TransportResult<peer_bodies::SignInResponse>;
  co_return co_await request_of<R>(commands, lane.get(), kAccountExchangeLimit, [&](Reply<R> r) {
    return TransportCommand(command::SignInRequest{std::move(request), std::move(r)});
  });
}

// There is no reply slot here, so a failure while the driver carries out the command is not seen
// by the caller. The lane is not used either, so even on the node's thread the effect may come
// after the return.
TransportResult<void> TransportHandle::try_send_command(TransportCommand command) {
  auto sent = commands.try_send(std::move(command));
  if (!sent) return base::unexpected(enqueue_error(sent.error()));
  return {};
}

TransportResult<void> TransportHandle::configure_relay(std::optional<RelayConfig> relay) {
  return try_send_command(command::ConfigureRelay{std::move(relay)});
}
TransportResult<void> TransportHandle::set_network_preference(std::vector<DeviceId> relay_peers, bool relay_allowed) {
  return try_send_command(command::SetNetworkPreference{std::move(relay_peers), relay_allowed});
}
TransportResult<void> TransportHandle::set_network_flag(bool restrict_paths) {
  return try_send_command(command::SetNetworkFlag{restrict_paths});
}
TransportResult<void> TransportHandle::set_device_addresses(DeviceId device, std::vector<Multiaddr> addresses) {
  return try_send_command(command::SetDeviceAddresses{std::move(addresses), device});
}
TransportResult<void> TransportHandle::update_network_paths(std::vector<PeerId> members) {
  return try_send_command(command::UpdateNetworkPaths{std::move(members)});
}
// Success says nothing about a connection, which is why open_join_stream goes on trying to open a
// stream after this call.
TransportResult<void> TransportHandle::dial_member(PeerId peer) { return try_send_command(command::DialMember{std::move(peer)}); }

// Hands over the duty to answer. The source is disarmed, or its destructor would refuse an
// envelope that the new object may still acknowledge; with its sender cleared, acknowledge and
// reject on the source return Stopped.
InboundAck::InboundAck(InboundAck&& o) noexcept
    : time_limit_(o.time_limit_),
      commands_(std::move(o.commands_)),
      lane_(std::move(o.lane_)),
      inbound_id_(o.inbound_id_),
      message_id_(o.message_id_),
      armed_(o.armed_) {
  o.armed_ = false;
  o.commands_.reset();
}

InboundAck::~InboundAck() {
  // An envelope dropped without an answer is refused here. This is best effort: a destructor can
  // neither wait for room in the queue nor report the result.
  if (armed_ && commands_) (void)commands_->try_send(command::RejectInbound{inbound_id_});
}

asio::awaitable<TransportResult<void>> InboundAck::acknowledge() {
  using R = TransportResult<void>;
  // Disarmed before the first suspension, so an object destroyed during the wait, or after a
  // failed request, does not also refuse the same envelope. The request refers to this object's
  // sender, so the object must live until the await ends.
  armed_ = false;
  if (!commands_) co_return R(base::unexpected(TransportError::Stopped));
  co_return co_await request_of<R>(*commands_, lane_.get(), time_limit_, [&](Reply<R> r) {
    return TransportCommand(command::AckInbound{message_id_, inbound_id_, std::move(r)});
  });
}

TransportResult<void> InboundAck::reject() {
  // Disarmed even if the send below fails, so after Busy the destructor will not try again; the
  // caller may call reject once more.
  armed_ = false;
  if (!commands_) return base::unexpected(TransportError::Stopped);
  auto sent = commands_->try_send(command::RejectInbound{inbound_id_});
  if (!sent) return base::unexpected(enqueue_error(sent.error()));
  return {};
}

asio::awaitable<std::optional<InboundEnvelopeRecord>> TransportRuntime::next_inbound() {
  // An empty value means the queue has ended and no further envelope will come.
  co_return co_await inbound.recv();
}

asio::awaitable<void> TransportRuntime::wait_stopped() {
  // Cancelling must come first: join waits for the driver to end, and the cancel is what asks it
  // to. The call therefore starts the shutdown and does not merely wait for one.
  cancel.cancel();
  (void)co_await driver.join();
}

}  // namespace korvane::transport_quic
