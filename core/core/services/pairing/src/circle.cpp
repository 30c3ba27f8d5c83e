/*
 * Lets devices that already trust one another pass on a newly paired device, so that it need not
 * be paired by hand with each. introduce_new_device queues notices in the store and
 * deliver_notices sends them to connected recipients. On the receiving device
 * introduction_received turns a notice into an expected peer, which introduced_peers lists until
 * it expires or consume_introduction removes it. The stored record holds peers as text, while the
 * trusted list is rebuilt from identity keys on each call. While the transport is not running, the
 * methods that list peers or change the record do nothing.
 */
#include <korvane/pairing_service/circle.hpp>
#include <korvane/pairing_service/tcp.hpp>

#include <korvane/protocol/device_id.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <algorithm>

namespace korvane::pairing_service {

namespace {

// Stops at the top instead of wrapping, so a far expiry cannot turn into one in the past: with a =
// UINT64_MAX - 5 and b = 10, a exceeds UINT64_MAX - 10 and the result is UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<PeerId> parse_peer(std::string_view text) {
  auto p = PeerId::parse(text);
  if (!p) return std::nullopt;
  return *p;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// An entry for the same peer is erased before the length is checked, so renewing one in a full
// list pushes nobody else out. New and renewed entries go to the back, which makes the front the
// one renewed longest ago and the first to go at the limit.
void add_introduced(storage::CircleIntroductions& c, std::string peer, uint64_t expires_at_ms) {
  auto& list = c.expected_peers;
  std::erase_if(list, [&](const auto& e) { return e.peer == peer; });
  if (list.size() >= kCircleListLimit) list.erase(list.begin());
  list.push_back({std::move(peer), expires_at_ms});
}

// A pair of recipient and subject has one pending notice at most. The removed flag is not part of
// the match, so a later notice of either kind replaces the earlier one.
void add_notice(storage::CircleIntroductions& c, std::string recipient, std::string subject, uint64_t expires_at_ms,
                bool removed) {
  auto& list = c.removal_notices;
  std::erase_if(list, [&](const auto& e) { return e.recipient == recipient && e.peer == subject; });
  if (list.size() >= kCircleListLimit) list.erase(list.begin());
  list.push_back({std::move(recipient), std::move(subject), expires_at_ms, uint8_t(removed ? 1 : 0)});
}

// Maps peer text to device id. An empty optional means the list could not be read, which callers
// must keep apart from an empty map; a device whose identity key gives no peer id is left out.
asio::awaitable<std::optional<std::map<std::string, protocol::DeviceId>>> StoreCircle::trusted_peers() {
  auto listed = co_await storage_owner::list_all_trusted_devices(owner_, storage::kMaxDeviceList);
  if (!listed) co_return std::nullopt;
  std::map<std::string, protocol::DeviceId> out;
  for (const auto& d : listed->devices)
    if (auto p = transport_quic::peer_id_from_identity_key(d.identity_public_key)) out[p->to_string()] = d.device_id;
  co_return out;
}

asio::awaitable<std::vector<PeerId>> StoreCircle::unpaired_member_peers() {
  std::vector<PeerId> out;
  if (!transport_.running()) co_return out;
  auto members = co_await storage_owner::load_network_members(owner_);
  if (!members || !*members) co_return out;
  const uint64_t now = now_ms();
  if (!members_current(**members, now)) co_return out;
  std::string self;
  if (auto p = transport_quic::peer_id_from_identity_key(identity_.public_key())) self = p->to_string();
  auto trusted = co_await trusted_peers();
  // Without the trusted list nobody can be told apart from a trusted device: nobody is joined.
  if (!trusted) co_return out;
  for (const auto& m : (**members).members) {
    // The verification must reach past now: a member with verified_for_ms equal to now has already
    // lapsed.
    if (m.verified_for_ms <= now || m.peer == self || trusted->count(m.peer)) continue;
    if (auto p = parse_peer(m.peer)) out.push_back(std::move(*p));
  }
  co_return out;
}

asio::awaitable<std::vector<PeerId>> StoreCircle::introduced_peers() {
  std::vector<PeerId> out;
  if (!transport_.running()) co_return out;
  auto circle = co_await storage_owner::load_circle_introductions(owner_);
  if (!circle) co_return out;
  const uint64_t now = now_ms();
  // Expired entries are only skipped here; they leave the store when a method that prunes saves
  // the record.
  for (const auto& e : circle->expected_peers)
    if (e.expires_at_ms > now)
      if (auto p = parse_peer(e.peer)) out.push_back(std::move(*p));
  co_return out;
}

asio::awaitable<std::vector<Capability>> StoreCircle::default_capabilities() {
  auto profile = co_await storage_owner::load_device_profile(owner_);
  // A failed load and a profile that was never stored both end as Unspecified.
  auto platform = profile && *profile ? (**profile).platform : protocol::DevicePlatform::Unspecified;
  co_return pairing_service::default_capabilities(platform);
}

asio::awaitable<std::string> StoreCircle::member_platform(const PeerId& peer) {
  auto members = co_await storage_owner::load_network_members(owner_);
  if (!members || !*members) co_return "other";
  const auto text = peer.to_string();
  for (const auto& m : (**members).members)
    if (m.peer == text && !m.platform.empty()) co_return m.platform;
  co_return "other";
}

asio::awaitable<void> StoreCircle::deliver_notices() {
  if (!transport_.running()) co_return;
  auto loaded = co_await storage_owner::load_circle_introductions(owner_);
  if (!loaded) co_return;
  // The copy taken before pruning lets the end of the method tell whether anything expired or was
  // sent, and skip the write on a tick that changed nothing.
  const auto as_loaded = *loaded;
  auto circle = std::move(*loaded);
  circle.prune_expired(now_ms());
  auto connected = co_await transport_.connected();
  std::vector<storage::CircleIntroductions::RemovalNotice> kept;
  for (auto& n : circle.removal_notices) {
    auto device = protocol::parse_device_id(n.recipient);
    // A recipient that is offline, or whose id does not parse, keeps its notice for a later call.
    if (!device || std::find(connected.begin(), connected.end(), *device) == connected.end()) {
      kept.push_back(std::move(n));
      continue;
    }
    std::string message = n.flag ? std::string(kRemovedPrefix) + n.peer : n.peer;
    const auto to = *device;
    // The message is a string of its own, so the notice is still whole when the send fails and can
    // be kept for another try.
    if (!co_await transport_.send_introduction(to, std::move(message))) kept.push_back(std::move(n));
  }
  circle.removal_notices = std::move(kept);
  if (circle == as_loaded) co_return;
  (void)co_await storage_owner::save_circle_introductions(owner_, std::move(circle));
}

// Tells each trusted device about the new one and the new one about each of them. With A and B
// trusted and C new, four notices are queued: C to A, A to C, C to B and B to C. If C is not in
// the trusted list its device id is unknown, and only A and B are told.
asio::awaitable<void> StoreCircle::introduce_new_device(const PeerId& peer) {
  if (!transport_.running()) co_return;
  auto trusted = co_await trusted_peers();
  if (!trusted) co_return;
  const auto subject = peer.to_string();
  const auto found = trusted->find(subject);
  const uint64_t now = now_ms();
  const uint64_t expires = sat_add(now, kCircleLifetimeMs);
  auto loaded = co_await storage_owner::load_circle_introductions(owner_);
  storage::CircleIntroductions circle = loaded ? std::move(*loaded) : storage::CircleIntroductions{};
  circle.prune_expired(now);
  for (const auto& [text, device] : *trusted) {
    if (text == subject) continue;
    add_notice(circle, protocol::device_id_text(device), subject, expires, false);
    if (found != trusted->end()) add_notice(circle, protocol::device_id_text(found->second), text, expires, false);
  }
  (void)co_await storage_owner::save_circle_introductions(owner_, std::move(circle));
  // Connected devices hear of it at once instead of at the next tick.
  co_await deliver_notices();
}

asio::awaitable<void> StoreCircle::consume_introduction(const PeerId& peer) {
  if (!transport_.running()) co_return;
  auto loaded = co_await storage_owner::load_circle_introductions(owner_);
  storage::CircleIntroductions circle = loaded ? std::move(*loaded) : storage::CircleIntroductions{};
  const auto text = peer.to_string();
  const auto before = circle.expected_peers.size();
  std::erase_if(circle.expected_peers, [&](const auto& e) { return e.peer == text; });
  if (circle.expected_peers.size() == before) co_return;
  (void)co_await storage_owner::save_circle_introductions(owner_, std::move(circle));
}

asio::awaitable<void> StoreCircle::introduction_received(const protocol::DeviceId& sender, base::ByteView bytes) {
  if (!transport_.running()) co_return;
  auto trusted = co_await trusted_peers();
  if (!trusted) co_return;
  // The map is keyed by peer, so the sender's device id is looked for among the values.
  std::optional<std::string> sender_text;
  for (const auto& [text, device] : *trusted)
    if (device == sender) sender_text = text;
  if (!sender_text) co_return;  // only a trusted device introduces
  // A message cut at the limit in the middle of a character fails the UTF-8 check below and is
  // dropped.
  std::string text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kIntroductionLimit));
  if (!base::utf8_valid(text)) co_return;
  auto first = std::find_if_not(text.begin(), text.end(), [](char c) { return is_space(uint8_t(c)); });
  // For text that is all white space this is the beginning while first is the end, so the
  // comparison below catches it before first is dereferenced.
  auto last = std::find_if_not(text.rbegin(), text.rend(), [](char c) { return is_space(uint8_t(c)); }).base();
  if (first >= last) co_return;
  std::string_view message(&*first, size_t(last - first));
  // Removals are not taken: a removal is only honoured while circle removal is switched on,
  // which this service does not offer.
  if (message.starts_with(kRemovedPrefix)) co_return;
  auto subject = parse_peer(message);
  if (!subject) co_return;
  const auto subject_text = subject->to_string();
  std::string self;
  if (auto p = transport_quic::peer_id_from_identity_key(identity_.public_key())) self = p->to_string();
  if (subject_text == *sender_text || subject_text == self || trusted->count(subject_text)) co_return;
  const uint64_t now = now_ms();
  auto loaded = co_await storage_owner::load_circle_introductions(owner_);
  storage::CircleIntroductions circle = loaded ? std::move(*loaded) : storage::CircleIntroductions{};
  circle.prune_expired(now);
  // The text stored is the parsed peer written out again, the same form consume_introduction
  // compares with. The expiry counts from this device's clock, not from anything the sender
  // states.
  add_introduced(circle, subject_text, sat_add(now, kCircleLifetimeMs));
  (void)co_await storage_owner::save_circle_introductions(owner_, std::move(circle));
}

}  // namespace korvane::pairing_service
