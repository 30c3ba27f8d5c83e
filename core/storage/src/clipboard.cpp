/*
 * Keeps clipboard texts in the continuity_clipboard table, one entry per text, found by its
 * SHA-256 hash. Local and inbound posts pass check_post and meet in insert_post, which refreshes
 * or inserts an entry and trims the table. Inbound posts and removals go through apply_inbound,
 * which ties replay admission, the clipboard grant, the change itself and the new MLS epoch into
 * one transaction. Listing hides expired entries, and purge_expired deletes them.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/clipboard.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/trust.hpp>

#include "sql.hpp"

#include <crypto/crypto.hpp>

#include <algorithm>

namespace korvane::storage::clipboard {
namespace {

base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidClipboardPost); }
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);
constexpr uint64_t kSkewMs = 300000;

// A sum that would pass UINT64_MAX stops there instead of wrapping round to a small time.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Must run inside the caller's transaction, since the refresh, the insert and the trim are
// separate statements. A sensitive text is turned away before it is even hashed.
StoreResult<ClipboardPostOutcome> insert_post(Connection& conn, const ClipboardPost& p) {
  if (p.sensitive) return ClipboardPostOutcome::NotStoredSensitive;
  auto hash = crypto::sha256(base::as_bytes(p.text));
  // SQLite integers are signed 64-bit, so a larger time would turn negative in the casts below.
  if (p.created_at_ms > kSignedMax || p.expires_at_ms > kSignedMax) return invalid();
  std::string origin = protocol::device_id_text(p.origin_device_id);
  int64_t created = static_cast<int64_t>(p.created_at_ms), expires = static_cast<int64_t>(p.expires_at_ms);
  // The same text again moves the times and the origin but keeps the first post_id, so a post may
  // be stored under another id than its own.
  if (BASE_TRY(sql::run(conn,
                        "UPDATE continuity_clipboard SET created_at_ms = ?2, expires_at_ms = ?3, origin_device_id = ?4 "
                        "WHERE content_hash = ?1",
                        hash, created, expires, origin)) > 0)
    return ClipboardPostOutcome::Refreshed;
  int64_t inserted = BASE_TRY(sql::run(conn,
                                       "INSERT OR IGNORE INTO continuity_clipboard (post_id, content_hash, "
                                       "origin_device_id, text, created_at_ms, expires_at_ms) VALUES (?1, ?2, ?3, "
                                       "?4, ?5, ?6)",
                                       p.post_id, hash, origin, p.text, created, expires));
  // The id belongs to an entry of another text: nothing was stored, and saying so lets the caller
  // tell the user's copy was not kept.
  if (inserted == 0) return ClipboardPostOutcome::PostIdInUse;
  // Keeps the newest kMaxClipboardEntries rows, with post_id settling equal times. A refresh adds
  // no row and has returned before this.
  BASE_TRY(sql::run(conn,
                    "DELETE FROM continuity_clipboard WHERE post_id NOT IN ( SELECT post_id FROM continuity_clipboard "
                    "ORDER BY created_at_ms DESC, post_id DESC LIMIT ?1 )",
                    kMaxClipboardEntries));
  return ClipboardPostOutcome::Inserted;
}

// Admits the envelope; Duplicate answers `duplicate` and commits, Expired fails and rolls back.
template <class R, class F>
StoreResult<R> apply_inbound(Connection& conn, const InboundEnvelopeFacts& facts, int64_t now_ms, R duplicate,
                             F&& apply) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<R> {
    auto outcome = BASE_TRY(replay::admit(conn, facts.admission, now_ms));
    if (outcome == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
    if (outcome == AdmissionOutcome::Duplicate) return duplicate;
    // A missing grant does not stop the transaction: apply reports it, while the admission and the
    // epoch are still committed, so the envelope counts as seen.
    bool granted = BASE_TRY(trust::grant_exists(conn, facts.admission.sender_device_id, kInbound, Capability::clipboard));
    auto result = BASE_TRY(apply(granted));
    BASE_TRY(direct::store_epoch(conn, facts.admission.recipient_scope, facts.mls_epoch, facts.mls_checkpoint, now_ms));
    return result;
  });
}

}  // namespace

StoreResult<void> check_post(const ClipboardPost& p) {
  if (std::all_of(p.post_id.begin(), p.post_id.end(), [](uint8_t b) { return b == 0; })) return invalid();
  if (p.created_at_ms == 0) return invalid();
  uint64_t lifetime = p.sensitive ? kSensitiveClipboardLifetimeMs : kClipboardLifetimeMs;
  // The sender cannot choose the expiry freely: it must equal the creation time plus the lifetime
  // for this kind of post. The overflow test comes first because a wrapped sum could match a small
  // expiry.
  if (p.created_at_ms > UINT64_MAX - lifetime || p.expires_at_ms != p.created_at_ms + lifetime) return invalid();
  if (p.expires_at_ms > kSignedMax) return invalid();
  if (p.text.empty() || p.text.size() > kMaxClipboardText) return invalid();
  return {};
}

// Pulls back a post dated more than 300000 ms ahead and keeps its lifetime, so a fast clock
// elsewhere does not hold its posts at the top of the newest-first order. With now_ms 1000000, a
// post running from 1400000 to 1460000 becomes 1000000 to 1060000, while one created at 1300000
// stays as it is.
ClipboardPost clamp_post(ClipboardPost p, uint64_t now_ms) {
  if (p.created_at_ms > sat_add(now_ms, kSkewMs)) {
    uint64_t lifetime = p.expires_at_ms >= p.created_at_ms ? p.expires_at_ms - p.created_at_ms : 0;
    p.created_at_ms = now_ms;
    p.expires_at_ms = sat_add(now_ms, lifetime);
  }
  return p;
}

StoreResult<ClipboardPostOutcome> save_local_post(Connection& conn, const ClipboardPost& post) {
  BASE_TRY(check_post(post));
  if (post.sensitive) return ClipboardPostOutcome::NotStoredSensitive;
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&] { return insert_post(conn, post); });
}

StoreResult<ClipboardPostOutcome> apply_inbound_post(Connection& conn, const InboundClipboardPost& r, int64_t now_ms) {
  // Runs before the transaction, so a malformed post leaves no admission behind and does not move
  // the epoch.
  BASE_TRY(check_post(r.post));
  return apply_inbound(conn, r.envelope, now_ms, ClipboardPostOutcome::AlreadySeen,
                       [&](bool granted) -> StoreResult<ClipboardPostOutcome> {
                         if (!granted) return ClipboardPostOutcome::NotGranted;
                         return insert_post(conn, clamp_post(r.post, static_cast<uint64_t>(now_ms)));
                       });
}

// False covers a repeated envelope, a missing grant and a text that was not stored.
StoreResult<bool> apply_inbound_removal(Connection& conn, const InboundClipboardRemoval& r, int64_t now_ms) {
  return apply_inbound(conn, r.envelope, now_ms, false, [&](bool granted) -> StoreResult<bool> {
    if (!granted) return false;
    return BASE_TRY(sql::run(conn, "DELETE FROM continuity_clipboard WHERE content_hash = ?1", r.content_hash)) > 0;
  });
}

StoreResult<std::vector<StoredClipboardPost>> list_posts(Connection& conn, int64_t limit, uint64_t now_ms) {
  if (limit < 1 || limit > kMaxClipboardEntries || now_ms > kSignedMax) return invalid();
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT post_id, origin_device_id, text, created_at_ms, expires_at_ms FROM "
                                  "continuity_clipboard WHERE expires_at_ms > ?2 ORDER BY created_at_ms DESC, post_id "
                                  "DESC LIMIT ?1",
                                  limit, static_cast<int64_t>(now_ms)));
  std::vector<StoredClipboardPost> out;
  while (BASE_TRY(st.step())) {
    StoredClipboardPost p;
    auto id = st.column_blob(0);
    auto origin = st.column_text(1);
    auto text = st.column_text(2);
    auto created = st.column_int(3);
    auto expires = st.column_int(4);
    // One unreadable row fails the whole list rather than being skipped.
    if (!id || id->size() != 16 || !origin || !text || !created || !expires || *created < 0 || *expires < 0)
      return invalid();
    auto device = protocol::parse_device_id(*origin);
    if (!device) return invalid();
    std::copy(id->begin(), id->end(), p.post_id.begin());
    p.origin_device_id = *device;
    p.text = std::move(*text);
    p.created_at_ms = *created;
    p.expires_at_ms = *expires;
    out.push_back(std::move(p));
  }
  return out;
}

// Returns the hash of the deleted text, or an empty optional when the id is unknown. The hash is
// also what apply_inbound_removal matches on.
StoreResult<std::optional<std::array<uint8_t, 32>>> delete_post(Connection& conn, const base::Uuid& post_id) {
  using Hash = std::optional<std::array<uint8_t, 32>>;
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<Hash> {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT content_hash FROM continuity_clipboard WHERE post_id = ?1", post_id));
    if (!BASE_TRY(st.step())) return Hash();
    auto hash = st.column_blob(0);
    if (!hash || hash->size() != 32) return invalid();
    BASE_TRY(sql::run(conn, "DELETE FROM continuity_clipboard WHERE post_id = ?1", post_id));
    std::array<uint8_t, 32> out{};
    std::copy(hash->begin(), hash->end(), out.begin());
    return Hash(out);
  });
}

StoreResult<int64_t> purge_expired(Connection& conn, uint64_t now_ms) {
  if (now_ms > kSignedMax) return invalid();
  // The exact complement of the filter in list_posts: an entry expiring at 5000 is still listed at
  // 4999, while at 5000 it is hidden and can be purged.
  return sql::run(conn, "DELETE FROM continuity_clipboard WHERE expires_at_ms <= ?1", static_cast<int64_t>(now_ms));
}

}  // namespace korvane::storage::clipboard
