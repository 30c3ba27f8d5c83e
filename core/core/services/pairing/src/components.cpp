// The pairing service's ports on the real components. Each request takes the components as they
// are now: before the kernel has initialized (or after it stopped) there is no store, worker,
// identity or transport, so the lists are empty, the circle does nothing and a flow ends internal
// (the engine refuses to start one while the transport is not running).
#include "components.hpp"

#include <korvane/mls/service.hpp>
#include <korvane/pairing_service/circle.hpp>
#include <korvane/pairing_service/join.hpp>
#include <korvane/pairing_service/tcp.hpp>
#include <korvane/network/network.hpp>
#include <korvane/transport_quic/live.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/select.hpp>

#include <asio/experimental/awaitable_operators.hpp>

namespace korvane::pairing_service {

namespace {

namespace tq = transport_quic;
using namespace asio::experimental::awaitable_operators;

// Waits the listener retry period, or less when the shutdown comes first.
asio::awaitable<void> retry_pause(const async::CancelToken& shutdown) {
  // The result is not needed, because the listener loops test the token themselves before they
  // register again.
  const async::Deadline until{std::chrono::steady_clock::now() + kListenerRetry};
  (void)co_await async::select(shutdown, until);
}

// The account's state as the network refresh asks for it, the answer awaited until `until`; the
// state of a linked account is kept as the refresh keeps it. Without a transport nothing is asked,
// and a transport without an account service answers at once.
asio::awaitable<void> refresh_account_state(std::shared_ptr<const kernel::ServiceComponents> c,
                                            pairing_transport::Deadline until) {
  auto runtime = c->transport();
  const storage::StorageOwner* store = c->store();
  if (!runtime || !store) co_return;
  peer_bodies::AccountRequest request{peer_bodies::AccountRequest::Status{}};
  auto asking = runtime->handle.service_request(std::move(request));
  // The first to finish wins and the other is cancelled: index 0 is the service's answer, index 1
  // the deadline.
  auto answer = co_await (std::move(asking) || pairing_transport::system_sleeper().sleep_until(until));
  if (answer.index() != 0) co_return;
  auto& got = std::get<0>(answer);
  if (!got) co_return;
  const auto* status = std::get_if<peer_bodies::AccountStatus>(&got->value);
  // An answer of another kind, or one for an account that is not linked, leaves the stored state
  // as it was.
  if (status == nullptr || !status->linked) co_return;
  network::NetworkContext ctx;
  ctx.storage = store;
  auto keeping = network::store_account_state(ctx, *status);
  co_await std::move(keeping);
}

// Serves two callers: the engine uses it as its ports, and StoreCircle gets it as its transport,
// which is why that base is private. No component is kept between calls; just the provider is, and
// each method must cope with a null from it.
class Components final : public ComponentSide, private CircleTransport {
 public:
  Components(std::shared_ptr<const kernel::ServiceComponents> c, CoreSide core)
      : c_(std::move(c)), core_(std::move(core)) {}

  void publish(Event e) override { core_.publish(std::move(e)); }
  // Asks for more than running() below does: the engine also needs the store before it starts a
  // flow.
  bool transport_running() override { return c_->transport() != nullptr && c_->store() != nullptr; }
  bool foreground() override { return core_.foreground(); }
  void pairing_completed(const Uuid& session, const Completed& device) override {
    core_.pairing_completed(session, device);
  }
  void request_peer_refresh() override { core_.request_peer_refresh(); }

  asio::awaitable<std::vector<PeerId>> unpaired_member_peers() override {
    // The held circle lives in this coroutine's frame until the inner call has finished, and so
    // does the key it refers to. The forwarding methods below rely on the same thing.
    auto circle = make_circle();
    if (!circle) co_return std::vector<PeerId>{};
    co_return co_await (*circle)->unpaired_member_peers();
  }
  asio::awaitable<std::vector<PeerId>> introduced_peers() override {
    auto circle = make_circle();
    if (!circle) co_return std::vector<PeerId>{};
    co_return co_await (*circle)->introduced_peers();
  }
  asio::awaitable<std::vector<Capability>> default_capabilities() override {
    auto circle = make_circle();
    // The same set StoreCircle arrives at when no device profile is stored.
    if (!circle) co_return pairing_service::default_capabilities(protocol::DevicePlatform::Unspecified);
    co_return co_await (*circle)->default_capabilities();
  }
  asio::awaitable<std::string> member_platform(const PeerId& peer) override {
    auto circle = make_circle();
    if (!circle) co_return std::string("other");
    co_return co_await (*circle)->member_platform(peer);
  }
  asio::awaitable<void> deliver_notices() override {
    if (auto circle = make_circle()) co_await (*circle)->deliver_notices();
  }
  asio::awaitable<void> introduce_new_device(const PeerId& peer) override {
    if (auto circle = make_circle()) co_await (*circle)->introduce_new_device(peer);
  }
  asio::awaitable<void> consume_introduction(const PeerId& peer) override {
    if (auto circle = make_circle()) co_await (*circle)->consume_introduction(peer);
  }
  asio::awaitable<void> introduction_received(const IncomingIntroduction& intro) override {
    auto circle = make_circle();
    if (!circle) co_return;
    // The view points into intro, so the caller must keep the introduction alive until this call
    // ends; the engine does so by awaiting it.
    const base::ByteView bytes(intro.bytes.data(), intro.bytes.size());
    auto received = (*circle)->introduction_received(intro.sender, bytes);
    co_await std::move(received);
  }

  // Chooses the runner by the kind of flow. The two TCP flows need only the session's
  // dependencies, while the two join flows also get a way to open a stream to a peer. The store,
  // keys and MLS worker are those present at the start, but the transport is looked up again
  // whenever a stream is opened or the account is asked.
  asio::awaitable<Outcome> run_flow(AttemptContext ctx, Flow flow) override {
    // The components the flow refers to are held for as long as it runs.
    auto mls = c_->mls();
    auto identity = c_->identity();
    const storage::StorageOwner* store = c_->store();
    if (!mls || !identity || !store) co_return Reason::internal;
    SessionDeps session{*store, *mls, *identity, pairing_transport::system_sleeper(), base::system_clock()};
    if (std::holds_alternative<TcpInviterFlow>(flow)) {
      auto inviter = run_tcp_inviter(std::move(ctx), session);
      co_return co_await std::move(inviter);
    }
    if (auto* j = std::get_if<TcpJoinerFlow>(&flow)) {
      // The callback holds its own share of the provider instead of this object, so it stays
      // usable for as long as the flow keeps it.
      session.refresh_account = [components = c_](pairing_transport::Deadline until) {
        return refresh_account_state(components, until);
      };
      auto joiner = run_tcp_joiner(std::move(ctx), session, std::move(j->qr_token));
      co_return co_await std::move(joiner);
    }
    auto components = c_;
    // A missing transport and a stream that fails to open give the same error, 1, so the flow
    // cannot tell them apart.
    JoinDeps deps{session, [components](PeerId to) -> asio::awaitable<base::Result<p2p::StreamPtr, int>> {
                    auto runtime = components->transport();
                    if (!runtime) co_return base::unexpected(1);
                    auto opening = tq::open_join_stream(runtime->handle, std::move(to));
                    auto opened = co_await std::move(opening);
                    if (!opened) co_return base::unexpected(1);
                    co_return std::move(*opened);
                  }};
    if (auto* j = std::get_if<JoinInviterFlow>(&flow)) {
      auto inviter = run_join_inviter(std::move(ctx), deps, *j);
      co_return co_await std::move(inviter);
    }
    // Only this kind is left. A new kind of flow needs a branch above, since std::get throws for
    // it and the attempt would then end as internal.
    auto& joiner = std::get<JoinJoinerFlow>(flow);
    // The engine carries the stream as a shared_ptr<void>, so the type named here has to match the
    // one keep_joins put in.
    auto stream = std::static_pointer_cast<p2p::Stream>(joiner.join.stream);
    auto joining = run_join_joiner(std::move(ctx), deps, std::move(stream), joiner.join.peer);
    co_return co_await std::move(joining);
  }

  asio::awaitable<void> listen(async::CancelToken shutdown, async::mpsc::Sender<IncomingJoin> joins,
                               async::mpsc::Sender<IncomingIntroduction> introductions) override {
    auto ex = co_await asio::this_coro::executor;
    auto join_body = keep_joins(shutdown, std::move(joins));
    auto intro_body = keep_introductions(shutdown, std::move(introductions));
    auto join_task = async::spawn(ex, std::move(join_body));
    auto intro_task = async::spawn(ex, std::move(intro_body));
    // The two tasks may be waiting in an accept, which does not watch the token, so they are
    // aborted. Both are then joined before returning, because they use this object and must not
    // outlive the call.
    co_await shutdown.cancelled();
    join_task.abort();
    intro_task.abort();
    (void)co_await join_task.join();
    (void)co_await intro_task.join();
  }

 private:
  // The circle on the components of now, holding the key pair it refers to.
  struct HeldCircle {
    // Declared before the circle so that it is destroyed after it: the circle holds a plain
    // reference to this key pair.
    std::shared_ptr<const identity::IdentityKeyPair> identity;
    StoreCircle circle;
    StoreCircle* operator->() { return &circle; }
  };
  std::unique_ptr<HeldCircle> make_circle() {
    const storage::StorageOwner* store = c_->store();
    auto identity = c_->identity();
    if (!store || !identity) return nullptr;
    // The reference is taken before the pointer is moved. The braces below are evaluated from left
    // to right, so by the time StoreCircle is built the local pointer is already null, while the
    // key itself has not moved.
    const auto& key = *identity;
    return std::unique_ptr<HeldCircle>(
        new HeldCircle{std::move(identity), StoreCircle(*store, key, *this, base::system_clock())});
  }

  // The circle's view of the transport.
  bool running() override { return c_->transport() != nullptr; }
  asio::awaitable<std::vector<protocol::DeviceId>> connected() override {
    std::vector<protocol::DeviceId> out;
    auto runtime = c_->transport();
    if (!runtime) co_return out;
    // A failed query looks like nobody being connected, so deliver_notices keeps its notices.
    auto connections = co_await runtime->handle.connected_devices();
    if (!connections) co_return out;
    for (const auto& c : *connections) out.push_back(c.device);
    co_return out;
  }
  // True means the message was written to the stream, not that the other device has acted on it.
  // deliver_notices drops the notice on true and keeps it on false.
  asio::awaitable<bool> send_introduction(const protocol::DeviceId& device, std::string message) override {
    auto runtime = c_->transport();
    if (!runtime) co_return false;
    auto opening = tq::open_live(runtime->handle, std::string(tq::kIntroduceProtocol), device);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    // The write side is closed whether or not this succeeded; that end is what the receiver's
    // read_to_end waits for.
    const bool written = (*opened)->write(base::as_bytes(message));
    (*opened)->close_write();
    co_return written;
  }

  asio::awaitable<void> keep_joins(async::CancelToken shutdown, async::mpsc::Sender<IncomingJoin> out) {
    while (!shutdown.is_cancelled()) {
      // Declared inside the loop, so an ended listener is gone before the next one is registered.
      // Without a transport, or when registering fails, it stays empty, the accept loop is skipped
      // and only the pause remains.
      std::optional<tq::LiveListener> listener;
      if (auto runtime = c_->transport()) {
        auto registered = tq::listen_pairing(runtime->handle);
        if (registered) listener.emplace(std::move(*registered));
      }
      while (listener) {
        auto join = co_await tq::accept_join_stream(*listener);
        if (!join) break;
        // A full queue drops the stream, which resets it.
        (void)out.try_send(IncomingJoin{join->peer, std::shared_ptr<void>(join->stream)});
      }
      co_await retry_pause(shutdown);
    }
  }

  // Works like keep_joins, but reads each message here before passing it on. Introductions are
  // read one after another, and the limits on size and time keep one slow sender from blocking
  // those behind it for good.
  asio::awaitable<void> keep_introductions(async::CancelToken shutdown, async::mpsc::Sender<IncomingIntroduction> out) {
    auto ex = co_await asio::this_coro::executor;
    while (!shutdown.is_cancelled()) {
      std::optional<tq::LiveListener> listener;
      if (auto runtime = c_->transport()) {
        auto registered = tq::listen_live(runtime->handle, std::string(tq::kIntroduceProtocol));
        if (registered) listener.emplace(std::move(*registered));
      }
      while (listener) {
        auto incoming = co_await tq::accept_live(*listener);
        if (!incoming) break;
        // The channel wants a cancel signal, but nobody raises this one; on shutdown the whole
        // task is aborted by listen.
        auto cancel = std::make_shared<pairing_transport::CancelSignal>(ex);
        StreamChannel channel(incoming->stream, pairing_transport::system_sleeper(), cancel);
        const std::chrono::milliseconds limit = kIntroductionReadLimit;
        auto reading = channel.read_to_end(kIntroductionLimit, limit);
        auto bytes = co_await std::move(reading);
        // The sender is the device accept_live reports for the stream, never something claimed in
        // the bytes. A failed read or a full queue loses just this introduction, and the loop goes
        // on.
        if (bytes) (void)out.try_send(IncomingIntroduction{incoming->device, std::move(*bytes)});
      }
      co_await retry_pause(shutdown);
    }
  }

  std::shared_ptr<const kernel::ServiceComponents> c_;
  CoreSide core_;
};

}  // namespace

// Returns the interface alone, so the core side needs none of the headers of the store, MLS or the
// transport.
std::unique_ptr<ComponentSide> component_side(std::shared_ptr<const kernel::ServiceComponents> components,
                                              CoreSide core) {
  return std::make_unique<Components>(std::move(components), std::move(core));
}

}  // namespace korvane::pairing_service
