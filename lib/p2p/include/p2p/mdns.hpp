// Local peer discovery over multicast DNS (IPv4, 224.0.0.251:5353).
//
// Three layers:
//  - a strict DNS message codec covering what discovery needs (questions; PTR, TXT and A
//    records, other types kept as raw data; name compression followed on read with bounds and
//    loop protection);
//  - the discovery logic, free of sockets: the "_p2p._udp.local" PTR query, our response (PTR to
//    a random peer name plus TXT "dnsaddr=<multiaddr>/p2p/<id>" strings), reading responses into
//    (peer id, multiaddress) pairs with their lifetime, and an expiry table driven by a clock;
//  - MdnsService: one multicast socket per IPv4 interface address on an Asio context.
#pragma once

#include <p2p/error.hpp>
#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <base/bytes.hpp>
#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::mdns {

// ---- DNS message codec ----

namespace rr {
constexpr uint16_t a = 1;
constexpr uint16_t ptr = 12;
constexpr uint16_t txt = 16;
constexpr uint16_t aaaa = 28;
constexpr uint16_t srv = 33;
constexpr uint16_t any = 255;
}  // namespace rr
constexpr uint16_t kClassIn = 1;

// Largest message read or written (the mDNS limit for a packet on a jumbo-frame link).
constexpr size_t kMaxMessageSize = 9000;
constexpr size_t kMaxLabelSize = 63;
// Wire length of a name including the final zero byte.
constexpr size_t kMaxNameWireSize = 255;
// Most compression pointers followed while reading one name.
constexpr int kMaxPointerJumps = 32;

// Names are kept as their labels; comparisons ignore ASCII case.
using Name = std::vector<std::string>;
Name name_from_text(std::string_view dotted);  // "a.b.local" -> {"a","b","local"}
std::string name_text(const Name& name);       // labels joined with '.'
bool same_name(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;       // without the top bit
  bool unicast_response = false;   // the top bit of the class (QU)
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;   // the top bit of the class
  uint32_t ttl = 0;
  // Decoded data of the types we know; `raw` for every other type.
  Name ptr;                          // rr::ptr
  std::vector<std::string> txt;      // rr::txt: the character strings
  std::array<uint8_t, 4> a{};        // rr::a
  base::Bytes raw;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr uint16_t kResponse = 0x8000;
  static constexpr uint16_t kAuthoritative = 0x0400;
  bool is_response() const { return (flags & kResponse) != 0; }
  uint8_t opcode() const { return (flags >> 11) & 0x0f; }
  uint8_t rcode() const { return flags & 0x0f; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Refuses truncated input, trailing bytes, labels over 63 bytes, names over 255 bytes, forward
// or looping compression pointers, record data whose length disagrees with its contents, and
// messages over kMaxMessageSize.
Result<Message> decode_message(base::ByteView bytes);
// Writes names uncompressed; refuses empty or over-long labels, over-long names, TXT strings
// over 255 bytes and messages over kMaxMessageSize.
Result<base::Bytes> encode_message(const Message& message);

// ---- discovery logic ----

constexpr std::string_view kServiceName = "_p2p._udp.local";
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

struct Config {
  std::chrono::seconds ttl{360};
  std::chrono::seconds query_interval{300};
};

// What one response announces: a peer and its addresses, valid for ttl.
struct Announcement {
  PeerId peer;
  std::vector<Multiaddr> addresses;  // each without the final /p2p component
  std::chrono::seconds ttl{0};
};

// A random lower-case alphanumeric peer name of 32 characters.
Result<std::string> random_peer_name(base::RandomSource& random);

// The multicast query for all peers.
base::Bytes build_query();
// True when the message asks for "_p2p._udp.local" PTR (or ANY).
bool is_peer_query(const Message& message);
// Our response: PTR "_p2p._udp.local" -> "<peer_name>._p2p._udp.local" and the TXT record with
// one "dnsaddr=<address>/p2p/<self>" string per address (strings over 255 bytes are left out).
// For a legacy unicast query (`reply_to` given, RFC 6762 section 6.7) the id and questions are
// echoed and the TTL capped at 10 s.
Result<base::Bytes> build_response(const PeerId& self, std::string_view peer_name,
                                   const std::vector<Multiaddr>& addresses, std::chrono::seconds ttl,
                                   const Message* reply_to = nullptr);
// Reads the peers a response announces: every PTR "_p2p._udp.local" answer, with the TXT
// records (answers or additionals) of its target. Addresses that do not parse or do not end in
// /p2p/<id> are skipped; announcements of `self` are left out.
std::vector<Announcement> parse_response(const Message& message, const PeerId& self);

// The addresses to announce on an interface with IPv4 address `interface_ip`: IPv4 listen
// addresses on that address, and those on 0.0.0.0 with the interface address put in.
std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen,
                                               const std::array<uint8_t, 4>& interface_ip);

struct PeerAddress {
  PeerId peer;
  Multiaddr address;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// The discovered (peer, address) pairs and when each expires.
class PeerTable {
 public:
  // Bounds on what announcements can make us remember.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxAddressesPerPeer = 32;

  explicit PeerTable(const base::Clock& clock) : clock_(clock) {}

  // Records an announcement; returns the pairs not known before (and puts those known already
  // in `again`, when given). A TTL of zero (a goodbye) expires the pairs one second later.
  std::vector<PeerAddress> update(const Announcement& a, std::vector<PeerAddress>* again = nullptr);
  // Removes and returns the pairs whose lifetime has passed.
  std::vector<PeerAddress> expire();
  // When the next pair expires, if any.
  std::optional<std::chrono::steady_clock::time_point> next_expiry() const;
  // The pairs remembered now, in (peer, address) order.
  std::vector<PeerAddress> pairs() const;
  size_t size() const { return entries_.size(); }

 private:
  const base::Clock& clock_;
  std::map<std::pair<PeerId, Multiaddr>, std::chrono::steady_clock::time_point> entries_;
};

// Multicast answers on one interface: at most one a second, so that a flood of queries does not
// turn into a flood of answers (everyone on the link saw the previous one). Our own queries on an
// interface are paced by one as well.
class AnswerLimiter {
 public:
  explicit AnswerLimiter(const base::Clock& clock) : clock_(clock) {}
  // True when an answer may go out now (and notes it as sent).
  bool allow();
  // How long until the next answer may go out (zero when one may go now).
  std::chrono::steady_clock::duration wait() const;

 private:
  const base::Clock& clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// When the periodic queries go out: a node that starts (or gains an interface) probes the link
// at growing intervals, 1 s (the least RFC 6762 section 5.2 allows between the first two
// queries) and then twice the previous wait, until the waits reach the query interval, which
// they then keep. A peer that starts a moment after our first query is thus asked again within
// a second or two, not a whole query interval later.
class QuerySchedule {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{1000};

  explicit QuerySchedule(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  // The wait before the next periodic query; each call moves the schedule on.
  std::chrono::steady_clock::duration next();
  // Back to probing: the next wait is the first one again.
  void restart() { last_.reset(); }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::duration> last_;
};

// ---- sockets ----

// discovered: pairs not known before; expired: pairs whose lifetime passed; seen: pairs known
// already and announced again (a peer that came back on the same address, or answered a query).
struct Event {
  enum class Kind { discovered, expired, seen } kind = Kind::discovered;
  std::vector<PeerAddress> peers;
};

class MdnsService {
 public:
  using OnEvent = std::function<void(const Event&)>;
  // Our current listen addresses (asked for each response).
  using ListenAddresses = std::function<std::vector<Multiaddr>()>;

  struct Options {
    Config config;
    uint16_t port = 5353;                       // tests may move off the standard port
    std::array<uint8_t, 4> group{224, 0, 0, 251};
    // Follow interface addresses through netlink; when false only add_interface() is used.
    bool watch_interfaces = true;
  };

  // Opens the interface watcher (when asked) and a socket for every current IPv4 interface
  // address other than loopback; fails when the watcher cannot be set up.
  static Result<std::unique_ptr<MdnsService>> create(asio::io_context& io, PeerId self,
                                                     ListenAddresses listen, OnEvent on_event,
                                                     Options options, const base::Clock& clock = base::system_clock(),
                                                     base::RandomSource& random = base::system_random());
  ~MdnsService();

  // Starts (or stops) discovery on one interface address; adding sends a query at once,
  // announces our addresses there when they are known and starts the probing queries again.
  Result<void> add_interface(const std::array<uint8_t, 4>& address);
  void remove_interface(const std::array<uint8_t, 4>& address);
  // Probes again as after a start: a query on every interface now (on an interface that sent
  // one less than a second ago, once that second is over), then the periodic queries from the
  // first wait on (1 s, 2 s, 4 s ... up to the query interval). For a peer wanted afresh; the
  // owner leaves a peer that stays away to the schedule rather than asking at every turn.
  void probe();
  // Multicasts our current addresses on every interface, twice, a second apart (the second
  // covers a lost first), under the answer limit. The owner calls it when its listen addresses
  // first become known or change: queries that came before they were known went unanswered.
  void announce();
  // The (peer, address) pairs discovered and not expired, as the last events left them.
  std::vector<PeerAddress> known() const;
  size_t interface_count() const;

  struct Impl;

 private:
  explicit MdnsService(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::mdns
