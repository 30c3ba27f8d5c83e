/*
 * Replaces the key package binding of a trusted device when a refresh message arrives, and tracks
 * when a refresh is due or was sent. apply_inbound_refresh admits the message against replay,
 * swaps the binding if it is acceptable and new, and stores the MLS epoch, all in one transaction.
 * The due and sent marks are entries in the records table: mark_refresh_due sets the first,
 * mark_refresh_sent trades it for the second, and load_refresh_state reads both.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/key_package_refresh.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

#include <algorithm>

namespace korvane::storage::key_package_refresh {
namespace {

namespace mbw = mls_bootstrap_wire;
using protocol::device_id_text;

constexpr std::string_view kUpsert =
    "INSERT INTO records (id, value) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET value = excluded.value";

}  // namespace

std::string retired_packages_key(const DeviceId& device) { return "trust/retired-packages/" + device_id_text(device); }

// NotApplied is a success: the admission and the new epoch are still committed, and only the
// binding stays as it was. Errors roll back the admission too, so the same message can be tried
// again.
StoreResult<RefreshOutcome> apply_inbound_refresh(Connection& conn, const InboundKeyPackageRefresh& r, int64_t now_ms) {
  std::string sender = device_id_text(r.sender_device_id);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<RefreshOutcome> {
    auto admitted = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) return RefreshOutcome::Duplicate;
    if (admitted == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
    auto outcome = RefreshOutcome::NotApplied;
    bool established = BASE_TRY(sql::exists(
        conn, "SELECT 1 FROM direct_conversations WHERE conversation_id = ?1 AND peer_device_id = ?2 AND setup_state = 2",
        r.conversation_id, sender));
    auto stored = BASE_TRY(trust::load_device_row(conn, sender));
    if (stored && established &&
        trust::check_binding(r.binding, stored->device_id, stored->identity_public_key).has_value()) {
      const auto& fresh = r.binding.key_package_hash;
      std::vector<std::array<uint8_t, 32>> retired;
      // The value is a plain run of 32-byte hashes, oldest first. An incomplete tail is ignored:
      // 70 bytes give two hashes and leave 6 unread.
      if (auto v = BASE_TRY(records::get(conn, retired_packages_key(r.sender_device_id))))
        for (size_t i = 0; i + 32 <= v->size(); i += 32) {
          std::array<uint8_t, 32> h{};
          std::copy_n(v->begin() + static_cast<long>(i), 32, h.begin());
          retired.push_back(h);
        }
      // A package that is current or was replaced earlier must not come back, so its hash is
      // checked against both.
      bool reused = fresh == stored->mls_bootstrap_binding.key_package_hash ||
                    std::find(retired.begin(), retired.end(), fresh) != retired.end();
      if (!reused) {
        // The binding must be valid at the store's trusted time, not merely at its own issue time.
        int64_t trusted = BASE_TRY(clock::advance_floor(conn, now_ms));
        auto encoded = mbw::encode_binding_checked(r.binding, static_cast<uint64_t>(trusted));
        if (!encoded) return base::unexpected(StorageError::InvalidPairingTrust);
        BASE_TRY(sql::run(conn, "UPDATE trusted_devices SET mls_bootstrap_binding = ?2 WHERE device_id = ?1", sender,
                          *encoded));
        // The outgoing hash joins the end of the list, and the front, which is the oldest, drops
        // out once the limit is passed.
        retired.push_back(stored->mls_bootstrap_binding.key_package_hash);
        if (retired.size() > kRetiredPackagesLimit) retired.erase(retired.begin());
        base::Bytes value;
        for (const auto& h : retired) value.insert(value.end(), h.begin(), h.end());
        BASE_TRY(sql::run(conn, kUpsert, retired_packages_key(r.sender_device_id), value));
        // Reads the row back to prove that it still loads with the new binding; if not, the update
        // is undone.
        if (!BASE_TRY(trust::load_device_row(conn, sender))) return base::unexpected(StorageError::InvalidPairingTrust);
        outcome = RefreshOutcome::Replaced;
      }
    }
    BASE_TRY(direct::store_epoch(conn, r.admission.recipient_scope, r.mls_epoch, r.mls_checkpoint, now_ms));
    return outcome;
  });
}

// Only the presence of this record counts; load_refresh_state never looks at its value.
StoreResult<void> mark_refresh_due(Connection& conn, const DeviceId& device) {
  return sql::transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    BASE_TRY(sql::run(conn, kUpsert, "mls/refresh-due/" + device_id_text(device), base::Bytes{1}));
    return {};
  });
}

StoreResult<KeyPackageRefreshState> load_refresh_state(Connection& conn, const DeviceId& device) {
  KeyPackageRefreshState s;
  std::string text = device_id_text(device);
  s.due = BASE_TRY(records::get(conn, "mls/refresh-due/" + text)).has_value();
  if (auto sent = BASE_TRY(records::get(conn, "mls/refresh-sent/" + text))) {
    // Reads eight bytes, highest first, as mark_refresh_sent writes them: six zero bytes, then 1
    // and 2, give 258. It checks no bounds, so the size tests below must come first.
    auto be = [&](size_t at) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | (*sent)[at + i];
      return v;
    };
    if (sent->size() >= 8) s.sent_at_ms = be(0);
    // A record of 8 to 15 bytes yields only the sent time, and the expiry keeps its default.
    if (sent->size() >= 16) s.expires_at_ms = be(8);
  }
  return s;
}

StoreResult<void> mark_refresh_sent(Connection& conn, const DeviceId& device, uint64_t sent_at_ms,
                                    uint64_t expires_at_ms) {
  base::Bytes value;
  for (uint64_t v : {sent_at_ms, expires_at_ms})
    for (int i = 7; i >= 0; --i) value.push_back(static_cast<uint8_t>(v >> (8 * i)));
  std::string text = device_id_text(device);
  // One transaction keeps the marks consistent: a failure can't clear the due mark without
  // recording the sending.
  return sql::transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    BASE_TRY(sql::run(conn, "DELETE FROM records WHERE id = ?1", "mls/refresh-due/" + text));
    BASE_TRY(sql::run(conn, kUpsert, "mls/refresh-sent/" + text, value));
    return {};
  });
}

}  // namespace korvane::storage::key_package_refresh
