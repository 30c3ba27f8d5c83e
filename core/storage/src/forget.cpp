/*
 * Erases what the database holds about one device, in a single transaction. forget_device first
 * looks up the contact and the direct conversation, because the later deletes remove the rows that
 * lead to them. It then fails and drops queued messages, clears rows keyed by device or
 * conversation, and removes the trust rows last. An error at any step undoes the whole removal.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/forget.hpp>
#include <korvane/storage/outbox.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

namespace korvane::storage::forget {

// The recipient sits inside the encoded envelope, so SQL can't filter on it and each row is
// decoded here. Ids are gathered first and the rows changed after the SELECT has gone out of
// scope. Rows whose envelope doesn't decode stay in the outbox, and without a conversation_id only
// messages addressed to the device itself match.
StoreResult<void> purge_outbox_for_device(Connection& conn, const protocol::DeviceId& device,
                                          const std::optional<base::Uuid>& conversation_id) {
  std::vector<base::Uuid> ids;
  {
    auto st = BASE_TRY(conn.prepare("SELECT message_id, envelope FROM outbox"));
    while (BASE_TRY(st.step())) {
      auto id = BASE_TRY(st.column_blob(0));
      auto envelope = BASE_TRY(st.column_blob(1));
      auto recipient = wire::decode_envelope_recipient(envelope);
      if (!recipient || id.size() != 16) continue;
      bool ours = (recipient->kind == wire::Recipient::Kind::device && recipient->device == device) ||
                  (conversation_id && recipient->kind == wire::Recipient::Kind::conversation &&
                   recipient->id == *conversation_id);
      if (!ours) continue;
      base::Uuid u;
      std::copy(id.begin(), id.end(), u.begin());
      ids.push_back(u);
    }
  }
  // Runs while the outbox rows still exist; the deletes follow.
  BASE_TRY(outbox::fail_message(conn, ids, kDeliveryDeviceForgotten));
  for (const auto& id : ids) BASE_TRY(sql::run(conn, "DELETE FROM outbox WHERE message_id = ?1", id));
  return {};
}

// Order matters: references from superseded_by are cleared before their target goes, and the
// device row goes before the contact check, or it would itself keep the contact alive. A contact
// with a second trusted device stays.
StoreResult<void> delete_device_rows(Connection& conn, std::string_view text, base::ByteView contact_id) {
  BASE_TRY(sql::run(conn, "UPDATE trusted_devices SET superseded_by = NULL WHERE superseded_by = ?1", text));
  BASE_TRY(sql::run(conn, "DELETE FROM trusted_devices WHERE device_id = ?1", text));
  BASE_TRY(records::remove(conn, "network/relay-peer/v1/" + std::string(text)));
  BASE_TRY(records::remove(conn, "network/round-peer/v1/" + std::string(text)));
  BASE_TRY(sql::run(conn,
                    "DELETE FROM contacts WHERE contact_id = ?1 AND NOT EXISTS (SELECT 1 FROM trusted_devices WHERE "
                    "contact_id = ?1)",
                    contact_id));
  return {};
}

StoreResult<ForgetOutcome> forget_device(Connection& conn, const protocol::DeviceId& device,
                                         base::ByteView mls_checkpoint) {
  std::string text = protocol::device_id_text(device);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<ForgetOutcome> {
    base::Bytes contact;
    {
      auto st = BASE_TRY(sql::prepare(conn, "SELECT contact_id FROM trusted_devices WHERE device_id = ?1", text));
      // An untrusted device ends the work here with a default outcome, and the checkpoint isn't
      // saved either.
      if (!BASE_TRY(st.step())) return ForgetOutcome{};
      contact = BASE_TRY(st.column_blob(0));
    }
    std::optional<base::Uuid> conversation;
    {
      auto st = BASE_TRY(
          sql::prepare(conn, "SELECT conversation_id FROM direct_conversations WHERE peer_device_id = ?1", text));
      if (BASE_TRY(st.step())) conversation = BASE_TRY(sql::column_uuid(st, 0));
    }
    BASE_TRY(purge_outbox_for_device(conn, device, conversation));
    for (const char* statement :
         {"DELETE FROM continuity_clipboard WHERE origin_device_id = ?1", "DELETE FROM replay_entries WHERE sender_device_id = ?1",
          "DELETE FROM file_receipts WHERE origin_device_id = ?1", "DELETE FROM file_offer_recipients WHERE device_id = ?1"})
      BASE_TRY(sql::run(conn, statement, text));
    // Matches the keys built by group::history_marker_key, with % standing for the group id, so
    // the device's markers go for every group.
    BASE_TRY(sql::run(conn, "DELETE FROM runtime_metadata WHERE key LIKE ?1 || '%.' || ?2", "group.history.asked.", text));
    if (conversation) {
      BASE_TRY(sql::run(conn, "DELETE FROM replay_entries WHERE recipient_scope = ?1", *conversation));
      BASE_TRY(sql::run(conn, "DELETE FROM direct_conversations WHERE conversation_id = ?1", *conversation));
      // hex() gives uppercase, so lower() is needed to match an id that ends in the conversation's
      // 32 lowercase hex digits.
      BASE_TRY(sql::run(conn, "DELETE FROM records WHERE id = ?1 || lower(hex(?2))", "mls/key-refresh/v1/", *conversation));
    }
    BASE_TRY(delete_device_rows(conn, text, contact));
    // Saved in the same transaction, so the MLS state and the deleted rows commit together. An
    // empty checkpoint leaves the stored one alone.
    if (!mls_checkpoint.empty()) BASE_TRY(mls_checkpoint::save(conn, mls_checkpoint));
    return ForgetOutcome{true, conversation};
  });
}

}  // namespace korvane::storage::forget
