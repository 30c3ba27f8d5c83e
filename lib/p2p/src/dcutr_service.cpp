// The hole-punching service: runs the exchange over "/libp2p/dcutr" streams on relayed
// connections, punches or dials, and closes the relayed connections once a direct one is up.
#include <p2p/dcutr.hpp>
#include <p2p/identify.hpp>

#include <base/random.hpp>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

namespace p2p::dcutr {

namespace {

void add_unique(std::vector<Multiaddr>& out, Multiaddr a, const Exchange::AddressFilter& usable) {
  a = a.without_peer_id();
  if (!usable(a) || std::find(out.begin(), out.end(), a) != out.end()) return;
  out.push_back(std::move(a));
}

}  // namespace

std::vector<Multiaddr> candidate_addresses(const Host& host, const Identify* identify,
                                           const Exchange::AddressFilter& usable) {
  std::vector<Multiaddr> out;
  if (identify) {
    for (const auto& c : host.connections()) {
      if (is_relayed(c)) continue;
      auto info = identify->info(c.peer);
      if (info && info->observed_addr) add_unique(out, *info->observed_addr, usable);
    }
  }
  for (auto& a : host.listen_addresses()) add_unique(out, std::move(a), usable);
  return out;
}

struct Service::Attempt {
  PeerId peer;
  ConnectionId relayed = 0;
  int number = 1;
  Exchange exchange;
  StreamPtr stream;
  bool stream_done = false;
  size_t dials_pending = 0;
  std::string last_dial_error;
  asio::steady_timer deadline;
  asio::steady_timer start_punch;

  Attempt(asio::io_context& io, Exchange ex) : exchange(std::move(ex)), deadline(io), start_punch(io) {}
};

struct Service::Punch {
  std::vector<IpPort> to;
  TimePoint end;
  asio::steady_timer timer;
  explicit Punch(asio::io_context& io) : timer(io) {}
};

Service::Service(Host& host, Config config, const Identify* identify)
    : host_(host), config_(std::move(config)), identify_(identify), alive_(std::make_shared<bool>(true)) {}

Result<std::unique_ptr<Service>> Service::create(Host& host, Config config, const Identify* identify) {
  if (config.max_attempts < 1 || config.min_packet_gap > config.max_packet_gap || config.packet_size == 0)
    return base::unexpected(Error(P2pError::bad_value, "hole punching settings"));
  if (!config.usable) config.usable = is_public_quic;
  if (!config.relayed) config.relayed = is_relayed;
  std::unique_ptr<Service> svc(new Service(host, std::move(config), identify));
  Service* self = svc.get();
  std::weak_ptr<bool> alive = svc->alive_;
  auto relayed = self->config_.relayed;
  BASE_TRY(host.handle(
      kProtocol,
      [self, alive](StreamPtr s) {
        if (alive.expired()) return s->reset();
        self->on_stream(std::move(s));
      },
      [relayed](const ConnectionInfo& c) { return relayed(c); }));
  svc->hook_ = host.add_established_hook([self, alive](const ConnectionInfo& c) {
    if (!alive.expired()) self->on_established(c);
  });
  return svc;
}

Service::~Service() {
  alive_.reset();
  host_.remove_established_hook(hook_);
  host_.unhandle(kProtocol);
  for (auto& [peer, a] : attempts_)
    if (a->stream && !a->stream_done) a->stream->reset();
  attempts_.clear();
  punches_.clear();
}

std::vector<Multiaddr> Service::ours() const {
  if (config_.candidates) {
    std::vector<Multiaddr> out;
    for (auto a : config_.candidates()) add_unique(out, std::move(a), config_.usable);
    return out;
  }
  return candidate_addresses(host_, identify_, config_.usable);
}

bool Service::has_direct(const PeerId& peer) const {
  for (const auto& c : host_.connections())
    if (c.peer == peer && !config_.relayed(c)) return true;
  return false;
}

void Service::on_established(const ConnectionInfo& c) {
  if (!config_.relayed(c)) {
    if (attempts_.count(c.peer)) succeed(c.peer);
    return;
  }
  // The peer that received the relayed connection starts; let the connection settle first.
  if (c.direction != Direction::inbound) return;
  std::weak_ptr<bool> alive = alive_;
  asio::post(host_.io(), [this, alive, id = c.id] {
    if (!alive.expired()) upgrade(id);
  });
}

void Service::upgrade(ConnectionId relayed) {
  auto info = host_.connection(relayed);
  if (!info || attempts_.count(info->peer) || has_direct(info->peer)) return;
  begin(info->peer, relayed, 1);
}

std::shared_ptr<Service::Attempt> Service::start_attempt(const PeerId& peer, ConnectionId relayed, Exchange::Role role,
                                                         int number) {
  auto a = std::make_shared<Attempt>(host_.io(), Exchange(role, ours(), config_.usable));
  a->peer = peer;
  a->relayed = relayed;
  a->number = number;
  attempts_[peer] = a;
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Attempt> weak = a;
  a->deadline.expires_after(config_.exchange_timeout);
  a->deadline.async_wait([this, alive, weak](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    if (auto a = weak.lock()) fail(a, "hole punch exchange timed out");
  });
  return a;
}

void Service::begin(const PeerId& peer, ConnectionId relayed, int number) {
  auto a = start_attempt(peer, relayed, Exchange::Role::initiator, number);
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Attempt> weak = a;
  host_.open_stream(relayed, {kProtocol}, [this, alive, weak](Result<StreamPtr> r) {
    if (alive.expired()) {
      if (r) (*r)->reset();
      return;
    }
    auto a = weak.lock();
    if (!a || attempts_.count(a->peer) == 0 || attempts_[a->peer] != a) {
      if (r) (*r)->reset();
      return;
    }
    if (!r) return fail(a, "opening the hole punch stream: " + r.error().message());
    attach(a, std::move(*r));
    auto step = a->exchange.start(std::chrono::steady_clock::now());
    if (!step) return fail(a, step.error().message());
    apply(a, *step);
  });
}

void Service::on_stream(StreamPtr s) {
  auto info = host_.connection(s->connection());
  if (!info || !config_.relayed(*info)) return s->reset();
  const PeerId& peer = info->peer;
  if (auto it = attempts_.find(peer); it != attempts_.end()) {
    auto& old = it->second;
    if (old->exchange.role() == Exchange::Role::initiator) {
      // Both sides started at once (each received a relayed connection): the peer with the
      // smaller id keeps its own attempt.
      if (host_.peer_id() < peer) return s->reset();
    }
    // Replaced without an outcome: the new exchange decides.
    if (old->stream && !old->stream_done) old->stream->reset();
    stop_punching(peer);
    attempts_.erase(it);
  }
  attach(start_attempt(peer, info->id, Exchange::Role::responder, 1), std::move(s));
}

void Service::attach(const std::shared_ptr<Attempt>& a, StreamPtr s) {
  a->stream = s;
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Attempt> weak = a;
  s->set_reader(
      [this, alive, weak](base::ByteView data) {
        if (alive.expired()) return;
        auto a = weak.lock();
        if (!a || a->stream_done) return;
        auto step = a->exchange.on_bytes(data, std::chrono::steady_clock::now());
        if (!step) return fail(a, step.error().message());
        apply(a, *step);
      },
      [this, alive, weak](Result<void> end) {
        if (alive.expired()) return;
        auto a = weak.lock();
        if (!a || a->stream_done) return;
        fail(a, end ? "hole punch stream closed early" : "hole punch stream: " + end.error().message());
      });
}

void Service::apply(const std::shared_ptr<Attempt>& a, const Exchange::Step& step) {
  if (!step.send.empty()) a->stream->write(step.send);
  if (!step.done) return;
  a->stream_done = true;
  a->stream->close_write();
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<Attempt> weak = a;
  // From here the attempt waits for the direct connection.
  a->deadline.expires_after(config_.punch_timeout + step.punch.value_or(milliseconds(0)));
  a->deadline.async_wait([this, alive, weak](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    if (auto a = weak.lock()) fail(a, "no direct connection in time");
  });
  if (step.punch) {
    a->start_punch.expires_after(*step.punch);
    a->start_punch.async_wait([this, alive, weak](const asio::error_code& ec) {
      if (ec || alive.expired()) return;
      if (auto a = weak.lock()) punch(a->peer, a->exchange.peer_addresses(), config_.punch_timeout);
    });
  }
  if (step.dial) {
    const auto& to = a->exchange.peer_addresses();
    a->dials_pending = to.size();
    a->last_dial_error = "no address dialled";
    for (const auto& addr : to) {
      host_.dial(addr, [this, alive, weak](Result<ConnectionInfo> r) {
        if (alive.expired()) return;
        auto a = weak.lock();
        if (!a || attempts_.count(a->peer) == 0 || attempts_[a->peer] != a) return;
        if (r) return succeed(a->peer);
        a->last_dial_error = r.error().message();
        if (--a->dials_pending == 0) fail(a, "direct dial failed: " + a->last_dial_error);
      }, a->peer);
    }
  }
}

void Service::fail(const std::shared_ptr<Attempt>& a, const std::string& reason) {
  auto it = attempts_.find(a->peer);
  if (it == attempts_.end() || it->second != a) return;
  attempts_.erase(it);
  stop_punching(a->peer);
  a->deadline.cancel();
  a->start_punch.cancel();
  if (a->stream && !a->stream_done) {
    a->stream_done = true;
    a->stream->reset();
  }
  bool retry = a->exchange.role() == Exchange::Role::initiator && a->number < config_.max_attempts &&
               host_.connection(a->relayed).has_value() && !has_direct(a->peer);
  if (retry) {
    std::weak_ptr<bool> alive = alive_;
    asio::post(host_.io(), [this, alive, peer = a->peer, relayed = a->relayed, next = a->number + 1] {
      if (alive.expired() || attempts_.count(peer) || !host_.connection(relayed) || has_direct(peer)) return;
      begin(peer, relayed, next);
    });
    return;
  }
  if (outcome_) outcome_(Outcome{a->peer, false, reason});
}

void Service::succeed(const PeerId& peer) {
  auto it = attempts_.find(peer);
  if (it == attempts_.end()) return;
  auto a = it->second;
  attempts_.erase(it);
  stop_punching(peer);
  a->deadline.cancel();
  a->start_punch.cancel();
  if (a->stream && !a->stream_done) {
    a->stream_done = true;
    a->stream->reset();
  }
  close_relayed(peer);
  if (outcome_) outcome_(Outcome{peer, true, {}});
}

void Service::close_relayed(const PeerId& peer) {
  if (!has_direct(peer)) return;
  for (const auto& c : host_.connections())
    if (c.peer == peer && config_.relayed(c)) host_.close_connection(c.id, "direct connection established");
}

void Service::punch(const PeerId& peer, std::vector<Multiaddr> to, milliseconds duration) {
  auto p = std::make_unique<Punch>(host_.io());
  for (const auto& a : to)
    if (auto q = a.quic_address()) p->to.push_back(*q);
  if (p->to.empty()) return;
  p->end = std::chrono::steady_clock::now() + duration;
  punches_[peer] = std::move(p);
  tick(peer);
}

void Service::stop_punching(const PeerId& peer) { punches_.erase(peer); }

void Service::tick(const PeerId& peer) {
  auto it = punches_.find(peer);
  if (it == punches_.end()) return;
  Punch& p = *it->second;
  if (std::chrono::steady_clock::now() >= p.end) {
    punches_.erase(it);
    return;
  }
  base::Bytes packet(config_.packet_size);
  uint8_t r[2] = {};
  if (!base::random_fill(packet) || !base::random_fill(r)) {
    punches_.erase(it);
    return;
  }
  // A failed send (no route yet, a full buffer) is retried with the next packet.
  for (const auto& to : p.to) (void)host_.send_datagram(to, packet);
  auto span = static_cast<uint64_t>((config_.max_packet_gap - config_.min_packet_gap).count());
  auto gap = config_.min_packet_gap + milliseconds(span ? ((r[0] << 8) | r[1]) % (span + 1) : 0);
  std::weak_ptr<bool> alive = alive_;
  p.timer.expires_after(gap);
  p.timer.async_wait([this, alive, peer](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    tick(peer);
  });
}

}  // namespace p2p::dcutr
