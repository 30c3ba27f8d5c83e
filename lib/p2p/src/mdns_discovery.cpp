// The discovery logic: queries, our response, reading other peers' responses, and the table of
// discovered addresses with their lifetimes.
#include <p2p/mdns.hpp>

#include <algorithm>
#include <set>

namespace p2p::mdns {
namespace {

// Lifetimes beyond a day are read as a day, which keeps time arithmetic far from overflow.
constexpr std::chrono::seconds kMaxTtl{86400};
// The TTL of answers to legacy unicast queries.
constexpr std::chrono::seconds kLegacyUnicastTtl{10};

// Parsed on first use and shared from then on, as queries, responses and every comparison need it.
const Name& service_name() {
  static const Name n = name_from_text(kServiceName);
  return n;
}

// Multicast DNS messages with a nonzero opcode or response code are to be ignored, so both the
// query and the response side ask this first.
bool plain_message(const Message& m) { return m.opcode() == 0 && m.rcode() == 0; }

}  // namespace

Result<std::string> random_peer_name(base::RandomSource& random) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // A round that drops even one byte leaves the name short of 32 characters, so another full
  // buffer is drawn and its surplus ignored. If the source fails, the partial name is discarded.
  while (out.size() < 32) {
    std::array<uint8_t, 32> buf{};
    if (!random.fill(buf)) return base::unexpected(Error(P2pError::io_failure, "random source"));
    for (uint8_t b : buf) {
      // 252 = 7 * 36: dropping the top values keeps every character equally likely.
      if (b < 252 && out.size() < 32) out += alphabet[b % 36];
    }
  }
  return out;
}

base::Bytes build_query() {
  Message m;
  m.questions.push_back(Question{service_name(), rr::ptr, kClassIn, false});
  return encode_message(m).value();  // fixed contents always encode
}

bool is_peer_query(const Message& m) {
  if (m.is_response() || !plain_message(m)) return false;
  for (const auto& q : m.questions) {
    // One matching question is enough, whatever else the message asks. The wildcard is accepted
    // for the class as well as the type.
    if ((q.type == rr::ptr || q.type == rr::any) && (q.klass == kClassIn || q.klass == rr::any) &&
        same_name(q.name, service_name()))
      return true;
  }
  return false;
}

// The PTR answer leads from the service name to our instance name, and the TXT record under that
// name carries the addresses; parse_response follows the same path. A non-null reply_to makes a
// legacy answer: it repeats the query's id and questions, caps the TTL at 10 seconds and leaves
// the cache-flush bit off, because the asker is an ordinary DNS client.
Result<base::Bytes> build_response(const PeerId& self, std::string_view peer_name,
                                   const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl,
                                   const Message* reply_to) {
  Message m;
  m.flags = Message::kResponse | Message::kAuthoritative;
  bool legacy = reply_to != nullptr;
  if (legacy) {
    m.id = reply_to->id;
    m.questions = reply_to->questions;
    ttl = std::min(ttl, kLegacyUnicastTtl);
  }
  // A negative lifetime becomes 0 and one above a day becomes 86400, so the narrowing cast loses
  // nothing.
  uint32_t ttl_s = static_cast<uint32_t>(std::clamp<int64_t>(ttl.count(), 0, kMaxTtl.count()));

  Name instance = service_name();
  // The peer name goes in as a single label and is not split at dots. One that is empty or too
  // long for a label makes encode_message fail.
  instance.insert(instance.begin(), std::string(peer_name));

  Record ptr;
  ptr.name = service_name();
  ptr.type = rr::ptr;
  ptr.ttl = ttl_s;
  ptr.ptr = instance;
  m.answers.push_back(std::move(ptr));

  Record txt;
  txt.name = instance;
  txt.type = rr::txt;
  txt.ttl = ttl_s;
  txt.cache_flush = !legacy;  // the record is ours alone
  for (const auto& a : addresses) {
    // A peer ID already in the address is removed before ours is added, so each string ends up
    // naming us.
    std::string s = std::string(kDnsaddrPrefix) + a.without_peer_id().with_peer(self).to_string();
    // A TXT string has a one-byte length. Leaving out an oversized address here keeps it from
    // failing the whole response in put_record.
    if (s.size() <= 255) txt.txt.push_back(std::move(s));
  }
  if (txt.txt.empty()) txt.txt.emplace_back();  // a TXT record holds at least one string
  m.additionals.push_back(std::move(txt));
  return encode_message(m);
}

// Peers are identified by the ID inside each address, not by the instance name. Addresses found
// under several records are merged per peer without duplicates, and strings that do not parse are
// skipped without rejecting the rest.
std::vector<Announcement> parse_response(const Message& m, const PeerId& self) {
  std::vector<Announcement> out;
  if (!m.is_response() || !plain_message(m)) return out;
  std::map<PeerId, std::pair<std::set<Multiaddr>, uint32_t>> found;
  for (const auto& ptr : m.answers) {
    if (ptr.type != rr::ptr || ptr.klass != kClassIn || !same_name(ptr.name, service_name())) continue;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& txt : *section) {
        if (txt.type != rr::txt || txt.klass != kClassIn || !same_name(txt.name, ptr.ptr)) continue;
        for (const auto& s : txt.txt) {
          // A string with nothing after the prefix is skipped too, as is the empty one that
          // build_response writes when it has no addresses.
          if (s.size() <= kDnsaddrPrefix.size() || s.compare(0, kDnsaddrPrefix.size(), kDnsaddrPrefix) != 0)
            continue;
          auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
          if (!addr) continue;
          auto peer = addr->peer_id();
          // Our own multicasts can loop back to us, so our own ID is passed over.
          if (!peer || *peer == self) continue;
          auto bare = addr->without_peer_id();
          if (bare.empty()) continue;
          auto [it, fresh] = found.try_emplace(*peer, std::set<Multiaddr>{}, std::min(ptr.ttl, txt.ttl));
          it->second.first.insert(std::move(bare));
          // The shortest lifetime seen counts for all of the peer's addresses: records of 120 and
          // 60 seconds give 60, and a single 0 turns the whole announcement into a goodbye.
          if (!fresh) it->second.second = std::min({it->second.second, ptr.ttl, txt.ttl});
        }
      }
    }
  }
  for (auto& [peer, entry] : found) {
    Announcement a;
    a.peer = peer;
    a.addresses.assign(entry.first.begin(), entry.first.end());
    a.ttl = std::min(std::chrono::seconds(entry.second), kMaxTtl);
    out.push_back(std::move(a));
  }
  return out;
}

// A wildcard listen address is rewritten to the interface's own IP, and an address bound to a
// different IP is left out. Entries that do not start with IPv4 are skipped.
std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen,
                                               const std::array<uint8_t, 4>& interface_ip) {
  std::vector<Multiaddr> out;
  for (const auto& addr : listen) {
    auto bare = addr.without_peer_id();
    const auto& parts = bare.components();
    if (parts.empty() || parts[0].code != proto::ip4 || parts[0].value.size() != 4) continue;
    const auto& ip = parts[0].value;
    bool unspecified = std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
    if (!unspecified && !std::equal(ip.begin(), ip.end(), interface_ip.begin())) continue;
    std::vector<MultiaddrComponent> comps = parts;
    comps[0].value.assign(interface_ip.begin(), interface_ip.end());
    auto concrete = Multiaddr::from_components(std::move(comps));
    // A wildcard and an explicit listen address on the same port become equal after the rewrite,
    // and are then listed once.
    if (std::find(out.begin(), out.end(), concrete) == out.end()) out.push_back(std::move(concrete));
  }
  return out;
}

// Returns the addresses that were not in the table before; known ones have their deadline
// replaced, and go to again if the caller passed it. The new deadline wins even when it is earlier
// than the old one.
std::vector<PeerAddress> PeerTable::update(const Announcement& a, std::vector<PeerAddress>* again) {
  std::vector<PeerAddress> fresh;
  auto now = clock_.monotonic();
  bool goodbye = a.ttl.count() == 0;
  // A goodbye does not erase at once: known addresses get one more second, in which a fresh
  // announcement can still rescue them.
  auto until = now + (goodbye ? std::chrono::seconds(1) : std::min(a.ttl, kMaxTtl));
  // The peer's entries lie side by side in the map. Starting here relies on an empty Multiaddr
  // sorting before the peer's other addresses.
  auto first = entries_.lower_bound({a.peer, Multiaddr()});
  size_t known_for_peer = 0;
  for (auto it = first; it != entries_.end() && it->first.first == a.peer; ++it) ++known_for_peer;
  for (const auto& addr : a.addresses) {
    auto it = entries_.find({a.peer, addr});
    if (it != entries_.end()) {
      it->second = until;
      if (again && !goodbye) again->push_back(PeerAddress{a.peer, addr});
      continue;
    }
    // The limits stop only new addresses, so a full table still refreshes those it holds. A
    // goodbye for an unknown address adds nothing.
    if (goodbye || entries_.size() >= kMaxEntries || known_for_peer >= kMaxAddressesPerPeer) continue;
    entries_.emplace(std::pair{a.peer, addr}, until);
    ++known_for_peer;
    fresh.push_back(PeerAddress{a.peer, addr});
  }
  return fresh;
}

std::vector<PeerAddress> PeerTable::expire() {
  std::vector<PeerAddress> gone;
  auto now = clock_.monotonic();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry is over at its deadline, not after it, so a timer that fires exactly then finds it
    // and does not have to be set again for the same moment.
    if (it->second <= now) {
      gone.push_back(PeerAddress{it->first.first, it->first.second});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// Entries are ordered by peer, not by time, so this looks at all of them. An empty table gives no
// value, which tells the caller to stop its timer.
std::optional<std::chrono::steady_clock::time_point> PeerTable::next_expiry() const {
  std::optional<std::chrono::steady_clock::time_point> best;
  for (const auto& [key, when] : entries_)
    if (!best || when < *best) best = when;
  return best;
}

std::vector<PeerAddress> PeerTable::pairs() const {
  std::vector<PeerAddress> out;
  out.reserve(entries_.size());
  for (const auto& [key, when] : entries_) out.push_back(PeerAddress{key.first, key.second});
  return out;
}

// The wait doubles up to the interval and stays there. With a first wait of 1 second and an
// interval of 60, it runs 1, 2, 4, 8, 16, 32, 60, 60. The capped value is stored, so the doubling
// cannot grow without end.
std::chrono::steady_clock::duration QuerySchedule::next() {
  std::chrono::steady_clock::duration wait = last_ ? *last_ * 2 : std::chrono::steady_clock::duration(kFirstWait);
  wait = std::min(wait, interval_);
  last_ = wait;
  return wait;
}

// Only a granted call moves last_. Refused calls do not push the next permitted moment further
// away.
bool AnswerLimiter::allow() {
  auto now = clock_.monotonic();
  if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

// Matches allow(): once this is zero, allow() grants. After a grant at 10.0 seconds, a call at
// 10.3 is refused and the wait is 0.7 seconds.
std::chrono::steady_clock::duration AnswerLimiter::wait() const {
  if (!last_) return std::chrono::steady_clock::duration::zero();
  auto left = *last_ + std::chrono::seconds(1) - clock_.monotonic();
  return std::max(left, std::chrono::steady_clock::duration::zero());
}

}  // namespace p2p::mdns
