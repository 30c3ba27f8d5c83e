// Multicast sockets for discovery: one per IPv4 interface address, each joined to the group on
// its own interface and sending through it, so that answers carry the addresses of the link
// they go out on.
#include <p2p/interfaces.hpp>
#include <p2p/mdns.hpp>

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace p2p::mdns {

namespace {

using Ip4 = std::array<uint8_t, 4>;

asio::ip::address_v4 to_asio(const Ip4& ip) { return asio::ip::address_v4(ip); }

bool usable(const Ip4& ip) { return ip[0] != 127 && ip != Ip4{0, 0, 0, 0}; }

std::vector<Ip4> current_ipv4_addresses() {
  std::vector<Ip4> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Ip4 ip;
    std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    if (usable(ip)) out.push_back(ip);
  }
  freeifaddrs(ifs);
  return out;
}

// The netmask of the interface that holds the address; a host mask when no interface does.
Ip4 netmask_of(const Ip4& ip) {
  Ip4 mask{255, 255, 255, 255};
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return mask;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    Ip4 own;
    std::memcpy(own.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    if (own != ip) continue;
    std::memcpy(mask.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    break;
  }
  freeifaddrs(ifs);
  return mask;
}

}  // namespace

struct MdnsService::Impl : std::enable_shared_from_this<Impl> {
  struct Interface {
    Ip4 ip;
    Ip4 netmask;  // of the subnet the address belongs to: the link's own sources lie in it
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint from;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxMessageSize + 1);
    AnswerLimiter limiter;
    asio::steady_timer deferred;
    bool answer_pending = false;
    // An announcement's repeat, sent a second after the answer that is pending now.
    bool announce_again = false;
    AnswerLimiter query_limiter;
    asio::steady_timer deferred_query;
    bool query_pending = false;
    Interface(asio::io_context& io, const Ip4& a, const base::Clock& clock)
        : ip(a), netmask(netmask_of(a)), socket(io), limiter(clock), deferred(io), query_limiter(clock), deferred_query(io) {}
  };

  asio::io_context& io;
  PeerId self;
  ListenAddresses listen;
  OnEvent on_event;
  Options options;
  const base::Clock& clock;
  std::string peer_name;
  PeerTable table;
  std::map<Ip4, std::shared_ptr<Interface>> interfaces;
  // Unicast answers to legacy queries, at most one a second per asking address. Addresses whose
  // second is over are forgotten when the table is full; while it is full of recent ones, legacy
  // queries from other addresses go unanswered.
  static constexpr size_t kMaxUnicastSources = 64;
  std::map<Ip4, AnswerLimiter> unicast_limiters;
  QuerySchedule schedule;
  asio::steady_timer query_timer;
  asio::steady_timer expiry_timer;
  std::unique_ptr<InterfaceWatcher> watcher;
  bool started = false;  // create() has set up the interfaces present at start
  bool closed = false;

  Impl(asio::io_context& io_, PeerId self_, ListenAddresses listen_, OnEvent on_event_, Options options_,
       const base::Clock& clock_, std::string name)
      : io(io_), self(std::move(self_)), listen(std::move(listen_)), on_event(std::move(on_event_)),
        options(options_), clock(clock_), peer_name(std::move(name)), table(clock_),
        schedule(options_.config.query_interval), query_timer(io_),
        expiry_timer(io_) {}

  asio::ip::udp::endpoint group() const { return {to_asio(options.group), options.port}; }

  Result<void> add(const Ip4& ip) {
    if (closed || interfaces.count(ip)) return {};
    auto itf = std::make_shared<Interface>(io, ip, clock);
    auto& s = itf->socket;
    asio::error_code ec;
    auto failed = [&](const char* what) {
      return base::unexpected(Error(P2pError::io_failure, std::string("mdns socket: ") + what + ": " + ec.message()));
    };
    if (s.open(asio::ip::udp::v4(), ec)) return failed("open");
    int one = 1, zero = 0;
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return failed("SO_REUSEADDR");
    if (setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = asio::error_code(errno, asio::system_category());
      return failed("SO_REUSEPORT");
    }
    // Receive only the memberships of this socket, so that a packet is read by the socket of
    // the interface it arrived on.
    if (setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
      ec = asio::error_code(errno, asio::system_category());
      return failed("IP_MULTICAST_ALL");
    }
    if (s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port), ec)) return failed("bind");
    s.set_option(asio::ip::multicast::join_group(to_asio(options.group), to_asio(ip)), ec);
    if (ec) return failed("join group");
    s.set_option(asio::ip::multicast::outbound_interface(to_asio(ip)), ec);
    if (ec) return failed("IP_MULTICAST_IF");
    s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return failed("IP_MULTICAST_LOOP");
    s.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return failed("IP_MULTICAST_TTL");
    interfaces.emplace(ip, itf);
    receive(itf);
    query(itf);
    announce(itf);
    // A link that comes up is probed like a node that starts: its peers may be starting too.
    if (started) restart_probing();
    return {};
  }

  void remove(const Ip4& ip) {
    auto it = interfaces.find(ip);
    if (it == interfaces.end()) return;
    asio::error_code ec;
    it->second->deferred.cancel();
    it->second->deferred_query.cancel();
    it->second->socket.close(ec);
    interfaces.erase(it);
  }

  void send(const std::shared_ptr<Interface>& itf, base::Bytes bytes, asio::ip::udp::endpoint to) {
    auto data = std::make_shared<base::Bytes>(std::move(bytes));
    itf->socket.async_send_to(asio::buffer(*data), to, [data, itf](const asio::error_code&, size_t) {});
  }

  void receive(const std::shared_ptr<Interface>& itf) {
    std::weak_ptr<Impl> weak = shared_from_this();
    itf->socket.async_receive_from(asio::buffer(itf->buf), itf->from, [weak, itf](const asio::error_code& ec, size_t n) {
      auto self = weak.lock();
      if (!self || self->closed || ec == asio::error::operation_aborted || !itf->socket.is_open()) return;
      if (!ec) self->on_packet(itf, base::ByteView(itf->buf.data(), n));
      self->receive(itf);
    });
  }

  void on_packet(const std::shared_ptr<Interface>& itf, base::ByteView bytes) {
    auto m = decode_message(bytes);
    if (!m) return;
    if (is_peer_query(*m)) {
      // A query from a port other than the mDNS port is a legacy unicast query: answer its
      // sender directly.
      bool legacy = itf->from.port() != 5353 && itf->from.port() != options.port;
      if (legacy) {
        answer_legacy(itf, *m);
        return;
      }
      answer(itf);
      return;
    }
    std::vector<PeerAddress> fresh, again;
    for (const auto& a : parse_response(*m, self)) {
      auto found = table.update(a, &again);
      fresh.insert(fresh.end(), found.begin(), found.end());
    }
    arm_expiry();
    if (!fresh.empty() && on_event) on_event(Event{Event::Kind::discovered, std::move(fresh)});
    if (!again.empty() && on_event && !closed) on_event(Event{Event::Kind::seen, std::move(again)});
  }

  // A legacy unicast answer goes straight to the query's source, which nothing vouches for: it
  // is sent only to a source on the link the query came in on (RFC 6762 section 11), and to one
  // address at most once a second, so that queries with a forged source do not turn us into an
  // amplifier aimed at another host.
  void answer_legacy(const std::shared_ptr<Interface>& itf, const Message& query) {
    auto from = itf->from.address();
    if (!from.is_v4()) return;
    Ip4 source = from.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i)
      if ((source[i] & itf->netmask[i]) != (itf->ip[i] & itf->netmask[i])) return;
    auto addrs = addresses_on(*itf);
    if (addrs.empty() || !unicast_allowed(source)) return;
    auto reply = build_response(self, peer_name, addrs, options.config.ttl, &query);
    if (reply) send(itf, std::move(*reply), itf->from);
  }

  bool unicast_allowed(const Ip4& source) {
    auto it = unicast_limiters.find(source);
    if (it == unicast_limiters.end()) {
      if (unicast_limiters.size() >= kMaxUnicastSources)
        std::erase_if(unicast_limiters, [](const auto& kv) { return kv.second.wait() == std::chrono::steady_clock::duration::zero(); });
      if (unicast_limiters.size() >= kMaxUnicastSources) return false;
      it = unicast_limiters.emplace(source, AnswerLimiter(clock)).first;
    }
    return it->second.allow();
  }

  // Multicasts our addresses on the interface's link. An answer goes out there at most once a
  // second; a query that comes sooner is answered once that second has passed, not dropped: its
  // asker (a peer that started just after another peer's query was answered, or just after we
  // answered our own first query) asks again only a whole query interval later.
  std::vector<Multiaddr> addresses_on(const Interface& itf) const {
    return addresses_for_interface(listen ? listen() : std::vector<Multiaddr>{}, itf.ip);
  }

  void answer(const std::shared_ptr<Interface>& itf) {
    if (itf->answer_pending) return;  // the deferred answer covers this query too
    auto addrs = addresses_on(*itf);
    if (addrs.empty()) return;
    if (!itf->limiter.allow()) {
      defer_answer(itf);
      return;
    }
    auto reply = build_response(self, peer_name, addrs, options.config.ttl, nullptr);
    if (reply) send(itf, std::move(*reply), group());
  }

  void defer_answer(const std::shared_ptr<Interface>& itf) {
    itf->answer_pending = true;
    itf->deferred.expires_after(itf->limiter.wait());
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Interface> weak_itf = itf;
    itf->deferred.async_wait([weak, weak_itf](const asio::error_code& ec) {
      auto self = weak.lock();
      auto i = weak_itf.lock();
      if (!i) return;
      i->answer_pending = false;
      if (ec || !self || self->closed || !i->socket.is_open()) return;
      self->answer(i);
      if (i->announce_again) {
        i->announce_again = false;
        if (!i->answer_pending) self->defer_answer(i);
      }
    });
  }

  // An unsolicited answer (RFC 6762 section 8.3): our addresses, then the same again a second
  // later. Peers that asked while our addresses were not known yet, or whose query we missed,
  // learn of us without asking again.
  void announce(const std::shared_ptr<Interface>& itf) {
    if (addresses_on(*itf).empty()) return;
    if (!itf->answer_pending) answer(itf);
    if (itf->answer_pending) itf->announce_again = true;  // the repeat follows the deferred answer
    else defer_answer(itf);                               // the repeat, a second after this answer
  }

  void announce_all() {
    for (auto& [ip, itf] : interfaces) announce(itf);
  }

  // Our query on the interface's link, at most one a second; one asked for sooner goes out when
  // the second is over, and asking again meanwhile adds nothing.
  void query(const std::shared_ptr<Interface>& itf) {
    if (itf->query_pending) return;
    if (itf->query_limiter.allow()) {
      send(itf, build_query(), group());
      return;
    }
    itf->query_pending = true;
    itf->deferred_query.expires_after(itf->query_limiter.wait());
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Interface> weak_itf = itf;
    itf->deferred_query.async_wait([weak, weak_itf](const asio::error_code& ec) {
      auto self = weak.lock();
      auto i = weak_itf.lock();
      if (!i) return;
      i->query_pending = false;
      if (ec || !self || self->closed || !i->socket.is_open()) return;
      self->query(i);
    });
  }

  void query_all() {
    for (auto& [ip, itf] : interfaces) query(itf);
  }

  // A link came up again (its addresses stayed while it was down, so no socket came or went):
  // the peers on it may have missed us meanwhile, or come up with it.
  void link_up() {
    if (interfaces.empty()) return;
    query_all();
    announce_all();
    restart_probing();
  }

  void restart_probing() {
    schedule.restart();
    arm_queries();
  }

  void arm_queries() {
    query_timer.expires_after(schedule.next());
    std::weak_ptr<Impl> weak = shared_from_this();
    query_timer.async_wait([weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed) return;
      self->query_all();
      self->arm_queries();
    });
  }

  void arm_expiry() {
    auto next = table.next_expiry();
    if (!next) {
      expiry_timer.cancel();
      return;
    }
    auto wait = std::max(std::chrono::steady_clock::duration::zero(), *next - clock.monotonic());
    expiry_timer.expires_after(wait);
    std::weak_ptr<Impl> weak = shared_from_this();
    expiry_timer.async_wait([weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed) return;
      auto gone = self->table.expire();
      self->arm_expiry();
      if (!gone.empty() && self->on_event) self->on_event(Event{Event::Kind::expired, std::move(gone)});
    });
  }

  void close() {
    closed = true;
    watcher.reset();
    query_timer.cancel();
    expiry_timer.cancel();
    asio::error_code ec;
    for (auto& [ip, itf] : interfaces) {
      itf->deferred.cancel();
      itf->deferred_query.cancel();
      itf->socket.close(ec);
    }
    interfaces.clear();
  }
};

Result<std::unique_ptr<MdnsService>> MdnsService::create(asio::io_context& io, PeerId self, ListenAddresses listen,
                                                         OnEvent on_event, Options options, const base::Clock& clock,
                                                         base::RandomSource& random) {
  auto name = BASE_TRY(random_peer_name(random));
  auto impl = std::make_unique<Impl>(io, std::move(self), std::move(listen), std::move(on_event), options, clock,
                                     std::move(name));
  std::unique_ptr<MdnsService> service(new MdnsService(std::move(impl)));
  Impl* raw = service->impl_.get();
  if (options.watch_interfaces) {
    std::weak_ptr<Impl> weak = service->impl_;
    raw->watcher = BASE_TRY(InterfaceWatcher::create(io, [weak](const AddressChange& c) {
      auto self = weak.lock();
      if (!self || self->closed || c.address.v6) return;
      Ip4 ip;
      std::copy_n(c.address.ip.begin(), 4, ip.begin());
      if (!usable(ip)) return;
      if (c.added)
        (void)self->add(ip);  // an interface that cannot be joined is left out
      else
        self->remove(ip);
    }, [weak](const LinkUp&) {
      auto self = weak.lock();
      if (self && !self->closed) self->link_up();
    }));
    for (const auto& ip : current_ipv4_addresses()) (void)raw->add(ip);
  }
  raw->started = true;
  raw->restart_probing();
  return service;
}

MdnsService::MdnsService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsService::~MdnsService() { impl_->close(); }

Result<void> MdnsService::add_interface(const std::array<uint8_t, 4>& address) { return impl_->add(address); }

void MdnsService::remove_interface(const std::array<uint8_t, 4>& address) { impl_->remove(address); }

void MdnsService::probe() {
  impl_->query_all();
  impl_->restart_probing();
}

void MdnsService::announce() { impl_->announce_all(); }

std::vector<PeerAddress> MdnsService::known() const { return impl_->table.pairs(); }

size_t MdnsService::interface_count() const { return impl_->interfaces.size(); }

}  // namespace p2p::mdns
