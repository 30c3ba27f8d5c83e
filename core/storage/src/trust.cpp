/*
 * Keeps the record of paired devices in SQLite: which invitations were used, which devices are
 * trusted, what each was granted and where it can be reached. An invitation is consumed in its own
 * transaction first, and the pairing commit then requires that record before it writes the
 * contact, device, grant and revision rows. Device reads meet in one loader that parses a row and
 * repeats the checks made at pairing, so a row altered on disk fails instead of being believed.
 * Capability listings add a cache held by the connection, whose answers hold only while the store
 * is unchanged.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include "sql.hpp"

#include <arpa/inet.h>

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace korvane::storage {
namespace {

namespace mbw = mls_bootstrap_wire;

base::Unexpected<StorageError> invalid_trust() { return base::unexpected(StorageError::InvalidPairingTrust); }

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

int64_t sat_add(int64_t a, int64_t b) { return sql::sat_add(a, b); }

// The binding's own validity and its signed encoding, as a pairing stores it.
StoreResult<base::Bytes> encode_for_pairing(const mbw::MlsBootstrapBinding& b, int64_t paired_at_ms) {
  if (!mbw::validate_binding(b)) return invalid_trust();
  // Negative times are refused before the casts below, since a negative value turned unsigned
  // would become a huge one and pass the expiry comparison wrongly.
  if (paired_at_ms < 0) return invalid_trust();
  uint64_t horizon = static_cast<uint64_t>(sat_add(paired_at_ms, kBindingFutureToleranceMs));
  // The tolerance covers only the start: a binding may be issued slightly after the pairing time,
  // but one expiring exactly at the pairing time is already refused.
  if (b.issued_at_ms > horizon || static_cast<uint64_t>(paired_at_ms) >= b.expires_at_ms) return invalid_trust();
  auto bytes = mbw::encode_binding(b, true);
  if (!bytes) return invalid_trust();
  return std::move(*bytes);
}

}  // namespace

namespace pairing_invite {

// Records an invitation as used, so that a second attempt with the same id is refused. It opens
// its own transaction, and SQLite does not nest BEGIN, so the connection must not be inside one
// already.
StoreResult<void> consume(Connection& conn, const base::Uuid& invite_id, int64_t created_at_ms, int64_t expires_at_ms,
                          int64_t now_ms) {
  // The order of these tests matters: the subtraction runs only once both times are known to be
  // non-negative and in order, so it cannot overflow. An invitation with no lifetime at all is
  // invalid too.
  if (expires_at_ms < created_at_ms || all_zero(invite_id) || created_at_ms < 0 || expires_at_ms < 0 ||
      created_at_ms == expires_at_ms || expires_at_ms - created_at_ms > kMaxPairingInviteLifetimeMs || now_ms < 0)
    return base::unexpected(StorageError::InvalidPairingInvite);
  BASE_TRY(conn.exec("BEGIN IMMEDIATE"));
  // The result has two layers. An outer error rolls everything back; an inner StorageError is a
  // refusal whose purge and clock step are still committed; an empty inner value means the
  // invitation was recorded.
  auto run = [&]() -> StoreResult<std::optional<StorageError>> {
    int64_t t = BASE_TRY(clock::advance_floor(conn, now_ms));
    // Forgetting a row does not reopen its invitation, provided the caller presents the same
    // expiry. With t = 5000 a row expiring at 4999 is deleted, and the same invitation then fails
    // the expiry test below because 4999 <= 5000. A row expiring at exactly 5000 stays.
    BASE_TRY(sql::run(conn, "DELETE FROM consumed_pairing_invites WHERE expires_at_ms < ?1", t));
    int64_t e = std::max(t, now_ms);
    // The later of the two clocks decides, so a caller's clock that has gone backwards cannot
    // revive an expired invitation. One created further ahead than the tolerance gets the same
    // error as an expired one.
    if (expires_at_ms <= e || sat_add(e, kBindingFutureToleranceMs) < created_at_ms)
      return std::optional<StorageError>(StorageError::PairingInviteExpired);
    // This comes before the count, so a reused invitation is reported as a replay even when the
    // window is full.
    if (BASE_TRY(sql::exists(conn, "SELECT 1 FROM consumed_pairing_invites WHERE invite_id = ?1", invite_id)))
      return std::optional<StorageError>(StorageError::PairingInviteReplay);
    // At most kPairingInviteWindow rows remain after the insert. A full window is an outer error,
    // unlike the two refusals above, so it undoes the purge as well.
    if (BASE_TRY(sql::one_int(conn, "SELECT count(*) FROM consumed_pairing_invites")) > kPairingInviteWindow - 1)
      return base::unexpected(StorageError::PairingInviteWindowFull);
    BASE_TRY(sql::run(conn,
                      "INSERT INTO consumed_pairing_invites ( invite_id, consumed_at_ms, expires_at_ms ) VALUES (?1, "
                      "?2, ?3)",
                      invite_id, t, expires_at_ms));
    return std::optional<StorageError>();
  };
  auto r = run();
  if (!r) {
    conn.rollback_if_open();
    return base::unexpected(r.error());
  }
  // An expired or replayed invitation is refused after the purge is committed.
  if (auto c = conn.exec("COMMIT"); !c) {
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, which would make the next BEGIN on this connection fail.
    conn.rollback_if_open();
    return c;
  }
  if (*r) return base::unexpected(**r);
  return {};
}

}  // namespace pairing_invite

namespace trust {

// Requires strict order by direction, then capability code, which also rules out duplicates. The
// (direction, code) list (0,3), (0,5), (1,2) passes, while (0,5), (0,5) fails. An empty list
// passes.
bool grants_ascending(const std::vector<Grant>& grants) {
  for (size_t i = 0; i < grants.size(); ++i) {
    // Tested before the first element is skipped, so a lone grant has its direction checked too.
    if (grants[i].direction > 1) return false;
    if (i == 0) continue;
    auto key = [](const Grant& g) { return std::pair(g.direction, protocol::capability_code(g.capability)); };
    if (!(key(grants[i - 1]) < key(grants[i]))) return false;
  }
  return true;
}

// Ties three things together: the device id must be derived from the identity key, the binding
// must be valid and encodable, and the credential inside it must name that same id and key. The
// current time plays no part, so a stored binding that has since expired still passes.
StoreResult<void> check_binding(const mbw::MlsBootstrapBinding& binding, const DeviceId& device,
                                const std::array<uint8_t, 32>& identity_public_key) {
  if (device != protocol::device_id_from_key(identity_public_key)) return invalid_trust();
  if (!mbw::validate_binding(binding) || binding.issued_at_ms >= binding.expires_at_ms) return invalid_trust();
  if (!mbw::encode_binding(binding, true)) return invalid_trust();
  auto credential = mbw::decode_credential(binding.credential);
  if (!credential) return invalid_trust();
  if (credential->device_id != device || credential->device_identity_public_key != identity_public_key)
    return invalid_trust();
  return {};
}

// Applied to each row after parsing. The loader itself turns away only negative pairing times; a
// time of zero is caught here.
StoreResult<void> check_device_row(const StoredTrustedDevice& d) {
  if (all_zero(d.contact_id) || d.paired_at_ms <= 0 || all_zero(d.transcript_hash) || !grants_ascending(d.grants))
    return invalid_trust();
  return check_binding(d.mls_bootstrap_binding, d.device_id, d.identity_public_key);
}

// Checks a new pairing before anything is written. Besides the checks of a stored row it limits
// the role to 0 or 1, refuses an all-zero invitation id when one is given, and requires the
// binding to be current at the pairing time.
StoreResult<void> check_pairing_outcome(const PairingOutcome& o) {
  if (all_zero(o.contact_id) || o.paired_at_ms <= 0 || all_zero(o.transcript_hash) ||
      (o.invite_id && all_zero(*o.invite_id)) || o.pairing_role > 1)
    return invalid_trust();
  if (!grants_ascending(o.grants)) return invalid_trust();
  BASE_TRY(check_binding(o.mls_bootstrap_binding, o.device_id, o.identity_public_key));
  // Called for its time checks; the encoded bytes are dropped here and produced again by
  // commit_pairing.
  BASE_TRY(encode_for_pairing(o.mls_bootstrap_binding, o.paired_at_ms));
  return {};
}

StoreResult<bool> query_contact_exists(Connection& conn, const base::Uuid& contact_id) {
  return sql::exists(conn, "SELECT 1 FROM contacts WHERE contact_id = ?1", contact_id);
}

// Reads the grants table alone, so a true answer does not say that the device has a valid row or
// that it has not been superseded.
StoreResult<bool> grant_exists(Connection& conn, std::string_view device_text, uint8_t direction,
                               Capability capability) {
  return sql::exists(conn,
                     "SELECT 1 FROM pairing_capability_grants WHERE device_id = ?1 AND direction = ?2 AND capability = "
                     "?3",
                     device_text, static_cast<int64_t>(direction),
                     static_cast<int64_t>(protocol::capability_code(capability)));
}

// Distinguishes a missing row, returned as an empty optional, from a malformed one, returned as
// InvalidPairingTrust. Callers depend on that difference: commit_pairing inserts only when the row
// is missing.
StoreResult<std::optional<StoredTrustedDevice>> load_device_row(Connection& conn, std::string_view device_text) {
  StoredTrustedDevice d;
  std::string stored_text;
  {
    auto st = BASE_TRY(sql::prepare(conn,
                                    "SELECT contact_id, device_id, identity_public_key, mls_bootstrap_binding, "
                                    "paired_at_ms, transcript_hash, pairing_role, device_label, device_platform FROM "
                                    "trusted_devices WHERE device_id = ?1",
                                    device_text));
    if (!BASE_TRY(st.step())) return std::optional<StoredTrustedDevice>();
    auto contact = st.column_blob(0);
    auto text = st.column_text(1);
    auto key = st.column_blob(2);
    auto binding = st.column_blob(3);
    auto paired = st.column_int(4);
    auto transcript = st.column_blob(5);
    // The sizes are checked before the copies below, which write into fixed arrays of 16 and 32
    // bytes and would otherwise overrun them.
    if (!contact || contact->size() != 16 || !text || !key || key->size() != 32 || !binding || !paired ||
        *paired < 0 || !transcript || transcript->size() != 32)
      return invalid_trust();
    std::copy(contact->begin(), contact->end(), d.contact_id.begin());
    std::copy(key->begin(), key->end(), d.identity_public_key.begin());
    std::copy(transcript->begin(), transcript->end(), d.transcript_hash.begin());
    auto id = protocol::parse_device_id(*text);
    if (!id) return invalid_trust();
    d.device_id = *id;
    stored_text = *text;
    auto decoded = mbw::decode_binding(*binding);
    if (!decoded) return invalid_trust();
    d.mls_bootstrap_binding = std::move(*decoded);
    d.paired_at_ms = *paired;
    // The column holds the role plus one, as commit_pairing writes it: role 1 is stored as 2 and
    // read back as 1. A null leaves the field at its default, while any other number fails the
    // row.
    if (!st.column_is_null(6)) {
      auto role = st.column_int(6);
      if (!role || (*role != 1 && *role != 2)) return invalid_trust();
      d.pairing_role = static_cast<uint8_t>(*role - 1);
    }
    // Label and platform are treated more leniently than the trust fields: an unusable value
    // leaves the field at its default and the device still loads.
    if (!st.column_is_null(7)) {
      auto label = st.column_text(7);
      if (label && protocol::is_valid_device_label(*label)) d.device_label = std::move(*label);
    }
    if (!st.column_is_null(8)) {
      auto platform = st.column_int(8);
      if (platform && *platform >= 0 && *platform <= 3) d.device_platform = static_cast<DevicePlatform>(*platform);
    }
  }
  // The sort order is what lets the grants pass grants_ascending at the end; without it a sound
  // row could be rejected.
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT direction, capability FROM pairing_capability_grants WHERE device_id = ?1 ORDER BY direction, capability",
      stored_text));
  while (BASE_TRY(st.step())) {
    auto direction = st.column_int(0);
    auto code = st.column_int(1);
    if (!direction || (*direction != 0 && *direction != 1) || !code) return invalid_trust();
    auto cap = protocol::capability_from_code(*code);
    if (!cap) return invalid_trust();
    d.grants.push_back(Grant{static_cast<uint8_t>(*direction), *cap});
  }
  BASE_TRY(check_device_row(d));
  return std::optional<StoredTrustedDevice>(std::move(d));
}

StoreResult<std::optional<StoredTrustedDevice>> get_trusted_device(Connection& conn, const DeviceId& device) {
  return load_device_row(conn, protocol::device_id_text(device));
}

namespace {

// The text must use ?1 for the limit, and ?2 exactly when include is given, since SQLite refuses
// to bind a parameter the statement lacks. The ids are gathered in full before the callers load
// any device.
StoreResult<std::vector<std::string>> list_ids(Connection& conn, std::string_view text, int64_t limit,
                                               std::optional<bool> include) {
  auto st = BASE_TRY(conn.prepare(text));
  BASE_TRY(st.bind_int(1, limit));
  if (include) BASE_TRY(st.bind_int(2, *include ? 1 : 0));
  std::vector<std::string> ids;
  while (BASE_TRY(st.step())) ids.push_back(BASE_TRY(st.column_text(0)));
  return ids;
}

// The queries order by the text form of the id, which need not match the order of DeviceId, so the
// final order is set here. The limit has by then been applied in text order.
void sort_by_id(std::vector<StoredTrustedDevice>& devices) {
  std::sort(devices.begin(), devices.end(),
            [](const StoredTrustedDevice& a, const StoredTrustedDevice& b) { return a.device_id < b.device_id; });
}

// These errors condemn one row, so a listing can go on without it. Other errors concern the read
// as a whole and must end the listing, or a failing database would look like a short list.
bool skippable(StorageError e) {
  return e == StorageError::InvalidRecord || e == StorageError::InvalidMlsBootstrap ||
         e == StorageError::InvalidPairingTrust || e == StorageError::InvalidDeviceProfile;
}

}  // namespace

// The strict listing: one row that fails its checks fails the whole call, so a caller never acts
// on a partial list without knowing it.
StoreResult<std::vector<StoredTrustedDevice>> list_active_devices(Connection& conn, int64_t limit) {
  if (limit < 1 || limit > kMaxDeviceList) return invalid_trust();
  auto ids = BASE_TRY(list_ids(
      conn, "SELECT device_id FROM trusted_devices WHERE superseded_by IS NULL ORDER BY device_id LIMIT ?1", limit,
      std::nullopt));
  std::vector<StoredTrustedDevice> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto d = BASE_TRY(load_device_row(conn, id));
    if (!d) return invalid_trust();
    out.push_back(std::move(*d));
  }
  sort_by_id(out);
  return out;
}

// The tolerant listing: bad rows are counted, not returned. The limit applies to ids before the
// checks, so with a limit of 10 and two bad rows among ten the result is 8 devices and skipped =
// 2, even if the table holds more.
StoreResult<DeviceList> list_trusted_devices(Connection& conn, int64_t limit, bool include_superseded) {
  if (limit < 1 || limit > kMaxDeviceList) return invalid_trust();
  auto ids = BASE_TRY(list_ids(
      conn, "SELECT device_id FROM trusted_devices WHERE ?2 OR superseded_by IS NULL ORDER BY device_id LIMIT ?1",
      limit, include_superseded));
  DeviceList out;
  out.devices.reserve(ids.size());
  for (const auto& id : ids) {
    auto d = load_device_row(conn, id);
    if (!d) {
      if (!skippable(d.error())) return base::unexpected(d.error());
      ++out.skipped;
    } else if (!*d) {
      ++out.skipped;
    } else {
      out.devices.push_back(std::move(**d));
    }
  }
  sort_by_id(out.devices);
  return out;
}

StoreResult<bool> has_capability_grant(Connection& conn, const DeviceId& device, uint8_t direction,
                                       Capability capability) {
  return grant_exists(conn, protocol::device_id_text(device), direction, capability);
}

StoreResult<bool> peer_understands(Connection& conn, const DeviceId& device, Capability capability) {
  int32_t code = protocol::capability_code(capability);
  // Answered without a read, so it is true even for a device that has no row.
  if (code <= 11) return true;
  auto st = BASE_TRY(sql::prepare(conn, "SELECT understood_capabilities FROM trusted_devices WHERE device_id = ?1",
                                  protocol::device_id_text(device)));
  // A missing row and a null mask both mean that nothing beyond the basic codes is known to be
  // understood.
  if (!BASE_TRY(st.step()) || st.column_is_null(0)) return false;
  int64_t mask = BASE_TRY(st.column_int(0));
  // Bit n of the mask stands for code n. A mask of 4096 has only bit 12 set, so code 12 gives 4096
  // >> 12 = 1 and is understood, while code 13 gives 0. The cast makes the shift fill with zeros
  // when the stored value is negative.
  return ((static_cast<uint64_t>(mask) >> code) & 1) != 0;
}

namespace {

// The understood-capabilities test of peer_understands on a trusted_devices row aliased t, with
// the capability's code bound as `code`: codes up to 11 are understood by every device.
std::string understood_clause(std::string_view code) {
  // The argument is pasted into the SQL as it is, so callers pass a numbered placeholder such as
  // ?2, never a value. Numbering lets the same bound code appear several times in the query.
  const std::string c(code);
  return "(" + c + " <= 11 OR (t.understood_capabilities IS NOT NULL AND (t.understood_capabilities >> " + c +
         ") & 1 = 1))";
}

}  // namespace

namespace {

// The capability listings run on every lock and unlock tick and read every trusted device, so the
// storage thread keeps their answers with the connection until the store changes. Every write made on the
// connection raises its total change count and every commit by another connection raises
// data_version, so an equal pair of the two means the rows the answer was read from are the same
// and none of the checks depends on the time. Answers are kept and used only outside a
// transaction, where no rollback can take back a change one of them saw.
struct ListingStamp {
  int64_t changes = 0;
  int64_t data_version = 0;
  bool operator==(const ListingStamp&) const = default;
};

template <class T>
struct KeptListing {
  ListingStamp stamp;
  std::vector<T> answer;
};

struct ListingCache {
  // Each key holds the arguments that shape the answer: direction and capability code here,
  // capability code and the understanding flag below. A new argument to either listing must join
  // its key, or different questions would share one answer.
  std::map<std::pair<uint8_t, int32_t>, KeptListing<DeviceId>> peers;
  std::map<std::pair<int32_t, bool>, KeptListing<CapabilityHolder>> holders;
};

constexpr const char* kListingCacheName = "korvane.trust.listings";

// The connection's stamp, or nothing inside a transaction or when it cannot be read.
std::optional<ListingStamp> listing_stamp(Connection& conn) {
  // An empty stamp turns the cache off for this call, so a failure here costs a full read and not
  // an error.
  if (conn.raw() == nullptr || conn.in_transaction()) return std::nullopt;
  auto st = sql::prepare(conn, "PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto version = st->column_int(0);
  if (!version) return std::nullopt;
  return ListingStamp{static_cast<int64_t>(sqlite3_total_changes64(conn.raw())), *version};
}

// The connection's cache, made on first use and freed by SQLite when the connection closes.
ListingCache* listing_cache(Connection& conn) {
  // The connection owns the returned cache and callers must not free it. A null result sends the
  // caller to the uncached path.
  auto* cache = static_cast<ListingCache*>(sqlite3_get_clientdata(conn.raw(), kListingCacheName));
  if (cache != nullptr) return cache;
  cache = new ListingCache;
  // On failure SQLite has already run the destructor.
  if (sqlite3_set_clientdata(conn.raw(), kListingCacheName, cache,
                             [](void* p) { delete static_cast<ListingCache*>(p); }) != SQLITE_OK) {
    return nullptr;
  }
  return cache;
}

// The kept answer under key when its stamp is current; otherwise read runs and its answer is kept
// when the stamp did not move while it ran.
template <class T, class Key, class Read>
StoreResult<std::vector<T>> kept_listing(Connection& conn, std::map<Key, KeptListing<T>> ListingCache::*member,
                                         const Key& key, Read read) {
  // The stamp is taken before the read and again after it. If it goes from {40, 7} to {40, 8},
  // another connection committed meanwhile: the answer is still returned but not kept, because it
  // may predate that commit. Stale entries are not erased; the next kept answer under the same key
  // overwrites them.
  auto before = listing_stamp(conn);
  ListingCache* cache = before ? listing_cache(conn) : nullptr;
  if (cache != nullptr) {
    auto& kept = cache->*member;
    if (auto it = kept.find(key); it != kept.end() && it->second.stamp == *before) return it->second.answer;
  }
  // An error leaves here at once and is not kept, so the next call tries again.
  auto answer = BASE_TRY(read());
  if (cache != nullptr) {
    if (auto after = listing_stamp(conn); after && *after == *before) (cache->*member)[key] = {*after, answer};
  }
  return answer;
}

}  // namespace

// SQL narrows the devices down by grant, conversation and understanding, and load_device_row then
// puts each candidate through the full row checks, which SQL cannot do.
StoreResult<std::vector<DeviceId>> granted_conversation_peers(Connection& conn, uint8_t direction,
                                                              Capability capability) {
  // The limit applies to the listing before any filter, as list_trusted_devices applies it. A
  // conversation counts as established as the conversation reader accepts it: tracked with its
  // setup message, untracked without one.
  const std::string text =
      std::string("SELECT t.device_id FROM (SELECT device_id, understood_capabilities FROM trusted_devices WHERE "
                  "superseded_by IS NULL ORDER BY device_id LIMIT ?4) t WHERE EXISTS (SELECT 1 FROM "
                  "pairing_capability_grants g WHERE g.device_id = t.device_id AND g.direction = ?1 AND "
                  "g.capability = ?2) AND EXISTS (SELECT 1 FROM direct_conversations c WHERE c.peer_device_id = "
                  "t.device_id AND ((c.setup_state = ?3 AND c.setup_message_id IS NOT NULL) OR (c.setup_state = ?5 AND "
                  "c.setup_message_id IS NULL))) AND ") +
      understood_clause("?2");
  // Values bind by number, not by their place in the text: ?1 direction, ?2 capability code, ?3
  // and ?5 the two setup states, ?4 the limit. Reordering these arguments changes the meaning of
  // the query.
  auto st = BASE_TRY(sql::prepare(conn, text, static_cast<int64_t>(direction),
                                  static_cast<int64_t>(protocol::capability_code(capability)),
                                  static_cast<int64_t>(SetupState::Established), kMaxDeviceList,
                                  static_cast<int64_t>(SetupState::EstablishedUntracked)));
  std::vector<std::string> candidates;
  while (BASE_TRY(st.step())) candidates.push_back(BASE_TRY(st.column_text(0)));
  // A row that fails its checks is left out, as the listing skips it.
  std::vector<DeviceId> out;
  out.reserve(candidates.size());
  for (const auto& id : candidates) {
    auto d = load_device_row(conn, id);
    if (!d) {
      if (!skippable(d.error())) return base::unexpected(d.error());
    } else if (*d) {
      out.push_back((*d)->device_id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Folds the grant rows of a device into one entry. Unlike the peer listing it neither leaves out
// superseded devices nor loads their rows, so an entry proves a grant and not a valid device.
StoreResult<std::vector<CapabilityHolder>> capability_holders(Connection& conn, Capability capability,
                                                              bool with_understanding) {
  // max over a comparison acts as "any row matches": a device with only a direction 1 row yields 0
  // and 1. The LEFT JOIN keeps grants without a device row; their mask is null, so they count as
  // understanding only codes up to 11. Without with_understanding the last column is a constant 0,
  // meaning not asked.
  const std::string text =
      with_understanding
          ? "SELECT g.device_id, max(g.direction = 0), max(g.direction = 1), " + understood_clause("?1") +
                " FROM pairing_capability_grants g LEFT JOIN trusted_devices t ON t.device_id = g.device_id WHERE "
                "g.capability = ?1 GROUP BY g.device_id"
          : std::string("SELECT device_id, max(direction = 0), max(direction = 1), 0 FROM pairing_capability_grants "
                        "WHERE capability = ?1 GROUP BY device_id");
  auto st = BASE_TRY(sql::prepare(conn, text, static_cast<int64_t>(protocol::capability_code(capability))));
  std::vector<CapabilityHolder> out;
  while (BASE_TRY(st.step())) {
    auto id = protocol::parse_device_id(BASE_TRY(st.column_text(0)));
    if (!id) continue;  // a grant row under a malformed id names no device
    out.push_back(CapabilityHolder{*id, BASE_TRY(st.column_int(1)) != 0, BASE_TRY(st.column_int(2)) != 0,
                                   BASE_TRY(st.column_int(3)) != 0});
  }
  std::sort(out.begin(), out.end(),
            [](const CapabilityHolder& a, const CapabilityHolder& b) { return a.device < b.device; });
  return out;
}

StoreResult<std::vector<DeviceId>> kept_granted_conversation_peers(Connection& conn, uint8_t direction,
                                                                   Capability capability) {
  return kept_listing(conn, &ListingCache::peers, std::pair{direction, protocol::capability_code(capability)},
                      [&] { return granted_conversation_peers(conn, direction, capability); });
}

StoreResult<std::vector<CapabilityHolder>> kept_capability_holders(Connection& conn, Capability capability,
                                                                   bool with_understanding) {
  return kept_listing(conn, &ListingCache::holders, std::pair{protocol::capability_code(capability), with_understanding},
                      [&] { return capability_holders(conn, capability, with_understanding); });
}

namespace {

// Refreshes a known device when it pairs again. Only the binding, transcript hash and role change;
// the contact, pairing time and grants stay as first stored.
StoreResult<void> update_binding(Connection& conn, const PairingOutcome& o, const StoredTrustedDevice& stored,
                                 std::string_view stored_text, const base::Bytes& encoded) {
  if (o.identity_public_key != stored.identity_public_key) return invalid_trust();
  BASE_TRY(check_binding(o.mls_bootstrap_binding, stored.device_id, stored.identity_public_key));
  // Skipping still counts as success, and nothing is written. A binding with a different key
  // package hash and an equal issue time does replace the stored one.
  if (o.mls_bootstrap_binding.key_package_hash == stored.mls_bootstrap_binding.key_package_hash ||
      o.mls_bootstrap_binding.issued_at_ms < stored.mls_bootstrap_binding.issued_at_ms)
    return {};  // an identical or older binding never replaces a newer one
  BASE_TRY(sql::run(conn,
                    "UPDATE trusted_devices SET mls_bootstrap_binding = ?2, transcript_hash = ?3, pairing_role = ?4 "
                    "WHERE device_id = ?1",
                    stored_text, encoded, o.transcript_hash, static_cast<int64_t>(o.pairing_role) + 1));
  // Reads the row back through the full checks, so an update that would not load again returns an
  // error to the enclosing transaction.
  auto again = BASE_TRY(load_device_row(conn, stored_text));
  if (!again) return invalid_trust();
  return {};
}

}  // namespace

// Returns true when the device was already known and false when it was newly added.
StoreResult<bool> commit_pairing(Connection& conn, const PairingOutcome& o) {
  if (!check_pairing_outcome(o)) return invalid_trust();
  std::string text = protocol::device_id_text(o.device_id);
  auto encoded = BASE_TRY(encode_for_pairing(o.mls_bootstrap_binding, o.paired_at_ms));
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    // pairing_invite::consume must have succeeded earlier, and its row must not have been purged
    // since. An outcome without an invitation id skips this test.
    if (o.invite_id &&
        !BASE_TRY(sql::exists(conn, "SELECT 1 FROM consumed_pairing_invites WHERE invite_id = ?1", *o.invite_id)))
      return invalid_trust();
    // A stored row that fails its checks ends the commit with that error; it is not taken as
    // missing and written over.
    auto stored = BASE_TRY(load_device_row(conn, text));
    if (stored) {
      BASE_TRY(update_binding(conn, o, *stored, text, encoded));
      return true;
    }
    // A new device must bring an unused contact id, so it cannot attach itself to an existing
    // contact.
    if (BASE_TRY(query_contact_exists(conn, o.contact_id)))
      return base::unexpected(StorageError::PairingTrustConflict);
    BASE_TRY(sql::run(conn, "INSERT INTO contacts (contact_id, created_at_ms) VALUES (?1, ?2)", o.contact_id,
                      o.paired_at_ms));
    BASE_TRY(sql::run(conn,
                      "INSERT INTO trusted_devices ( device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
                      "paired_at_ms, transcript_hash, pairing_role ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      text, o.contact_id, o.identity_public_key, encoded, o.paired_at_ms, o.transcript_hash,
                      static_cast<int64_t>(o.pairing_role) + 1));
    for (const auto& g : o.grants)
      BASE_TRY(sql::run(conn,
                        "INSERT INTO pairing_capability_grants ( device_id, direction, capability ) VALUES (?1, ?2, ?3)",
                        text, static_cast<int64_t>(g.direction),
                        static_cast<int64_t>(protocol::capability_code(g.capability))));
    // Both directions get a revision row starting at 0, even when the pairing granted nothing in
    // one of them.
    for (int64_t direction : {0, 1})
      BASE_TRY(sql::run(conn, "INSERT INTO capability_revisions (device_id, direction, revision) VALUES (?1, ?2, 0)",
                        text, direction));
    return false;
  });
}

}  // namespace trust

namespace network {

bool tailnet_address_acceptable(std::string_view address, int64_t port) {
  if (port < 1 || port > 65535 || address.size() > 64) return false;
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static constexpr uint8_t kPrefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
    return std::equal(std::begin(kPrefix), std::end(kPrefix), v6.s6_addr);
  }
  return false;
}

// A missing, malformed or out-of-range address is reported as no address and not as an error; only
// a failed read is an error.
StoreResult<std::optional<TailnetAddress>> load_tailnet_address(Connection& conn, const DeviceId& device) {
  auto st = BASE_TRY(sql::prepare(conn, "SELECT tailnet_address, tailnet_port FROM trusted_devices WHERE device_id = ?1",
                                  protocol::device_id_text(device)));
  if (!BASE_TRY(st.step()) || st.column_is_null(0) || st.column_is_null(1)) return std::optional<TailnetAddress>();
  auto address = st.column_text(0);
  auto port = st.column_int(1);
  if (!address || !port || !tailnet_address_acceptable(*address, *port)) return std::optional<TailnetAddress>();
  return std::optional<TailnetAddress>(TailnetAddress{std::move(*address), static_cast<uint16_t>(*port)});
}

}  // namespace network
}  // namespace korvane::storage
