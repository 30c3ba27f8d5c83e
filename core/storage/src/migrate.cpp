// Schema migration: any version from 0 to 39 is brought to the current version in one
// transaction; the current version is left alone; every other version is refused.
#include "schema_sql.hpp"

#include <korvane/storage/schema.hpp>
#include <korvane/storage/store.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::storage {
namespace {

using namespace schema_sql;

// The literal 40 must match kSchemaVersion, which migrate() compares against. If this number were
// lower, every open would migrate again; if it were higher, the next open would refuse the
// database this code had just written.
constexpr char kVersionStatement[] = "PRAGMA user_version = 40;";

// The match is exact and case-sensitive, while SQLite ignores case in column names. A column
// stored as "Clipboard" would be missed here, and the ADD COLUMN that follows would fail as a
// duplicate.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, because an empty match is found
// at every position and the loop would not end. When there is no match the text comes back
// unchanged, with no error.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// These ALTERs have no existence check, so they fail on a table that already has one of the
// columns; only versions 7 and 8 may come here. Existing rows read NULL in the new columns, which
// is why each CHECK admits NULL beside the fixed length.
StoreResult<void> v8_columns(Connection& conn) {
  return conn.exec(
      "ALTER TABLE direct_messages ADD COLUMN generated_ack_message_id BLOB CHECK(generated_ack_message_id IS NULL OR length(generated_ack_message_id) = 16);"
      "ALTER TABLE direct_messages ADD COLUMN received_ack_message_id BLOB CHECK(received_ack_message_id IS NULL OR length(received_ack_message_id) = 16);"
      "ALTER TABLE direct_messages ADD COLUMN delivery_evidence_hash BLOB CHECK(delivery_evidence_hash IS NULL OR length(delivery_evidence_hash) = 32);");
}

// The version's own steps followed by the version statement.
StoreResult<void> version_steps(Connection& conn, int64_t version) {
  const std::string outbox = std::string(kOutboxBatchHead) + kInvitesStatements;
  // Versions 0 to 4 return from this switch with the version statement already at the end of their
  // batch; later versions go on to the second switch. A case holds just its own steps and does not
  // run on into the next version's, so version 5 never passes through cases 6 to 9. What it still
  // lacks is added by tail().
  switch (version) {
    case 0:
      return conn.exec(std::string(kRecordsStatement) + outbox + kTrustBatch + kConversationBatch +
                       kClipboardBatch + kVersionStatement);
    case 1:
      return conn.exec(outbox + kTrustBatch + kConversationBatch + kClipboardBatch + kVersionStatement);
    case 2:
      // The batch text is narrowed to the bound 1 to 9 before it runs. That bound does not last:
      // ensure_grant_codes() in the tail rebuilds a grants table whose stored SQL lacks the 1 to
      // 62 range.
      return conn.exec(std::string(kInvitesStatements) +
                       replace_all(kTrustBatch, "capability BETWEEN 1 AND 62", "capability BETWEEN 1 AND 9") +
                       kConversationBatch + kClipboardBatch + kVersionStatement);
    // The clipboard batch is left to tail(), which runs it for every version.
    case 3:
      return conn.exec(std::string(kTrustBatch) + kConversationBatch + kVersionStatement);
    case 4:
      BASE_TRY(schema::add_pairing_role(conn));
      return conn.exec(std::string(kConversationBatch) + kVersionStatement);
    default:
      break;
  }
  // Versions 10 to 18 and 27 to 39 have no case here. They just get the new version number, and
  // every structural change they need must come from tail().
  switch (version) {
    case 5:
      BASE_TRY(schema::add_pairing_role(conn));
      BASE_TRY(schema::upgrade_direct_conversations(conn));
      break;
    case 6:
      BASE_TRY(schema::upgrade_direct_conversations(conn));
      break;
    case 7:
      // Version 7 lacks all four late columns of direct_messages, version 8 just the last three.
      // Once they are added, ensure_direct_message_columns() finds them present and adds none
      // again.
      BASE_TRY(conn.exec(
          "ALTER TABLE direct_messages ADD COLUMN envelope_hash BLOB CHECK(envelope_hash IS NULL OR length(envelope_hash) = 32);"));
      BASE_TRY(v8_columns(conn));
      break;
    case 8:
      BASE_TRY(v8_columns(conn));
      break;
    case 9:
      // The rebuild copies every grant into a table limited to codes 1 to 9, so a row with code 10
      // would break the CHECK and fail the whole migration. The tail widens the bound to 62
      // afterwards.
      BASE_TRY(schema::rebuild_grants(conn, 10, 9));
      break;
    case 19:
      BASE_TRY(conn.exec(
          "ALTER TABLE capability_updates ADD COLUMN source_envelope_hash BLOB CHECK(source_envelope_hash IS NULL OR length(source_envelope_hash) = 32);"));
      break;
    case 20:
      BASE_TRY(schema::rebuild_grants(conn, 21, 10));
      break;
    case 21:
    case 22:
      BASE_TRY(conn.exec(kClipboardBatch));
      break;
    case 23:
      // The drop discards the stored clipboard rows, and the batch then starts from no table at
      // all.
      BASE_TRY(conn.exec(std::string("DROP TABLE IF EXISTS continuity_clipboard;") + kClipboardBatch));
      break;
    case 24:
    case 25:
      BASE_TRY(schema::ensure_trusted_device_columns(conn));
      break;
    case 26:
      // This leaves the bound that ensure_grant_codes() looks for, so the tail does not rebuild
      // the table a second time.
      BASE_TRY(schema::rebuild_grants(conn, 27, 62));
      break;
    default:
      break;
  }
  // The number is written before tail() has run. Both share one transaction, so a failure in the
  // tail takes the new number back as well and the next open starts again from the old version.
  return conn.exec(kVersionStatement);
}

// The common tail, up to (not including) the COMMIT.
StoreResult<void> tail(Connection& conn, const OpenOptions& options) {
  BASE_TRY(conn.exec(kCapabilityBatch));
  {
    // The cross join yields two rows per device, one for each direction, so three devices give six
    // candidates at revision 0. OR IGNORE leaves a row that already exists with its revision. This
    // has to come before retire_legacy_data(), whose UPDATE raises existing revisions and would
    // find nothing to raise for a device without a row.
    auto st = BASE_TRY(conn.prepare(
        "INSERT OR IGNORE INTO capability_revisions (device_id, direction, revision) SELECT device_id, direction, 0 "
        "FROM trusted_devices CROSS JOIN ( SELECT 0 AS direction UNION ALL SELECT 1 )"));
    BASE_TRY(st.run());
  }
  auto update_columns = BASE_TRY(schema::table_columns(conn, "capability_updates"));
  // SQLite has no ADD COLUMN IF NOT EXISTS, so the column list is read first. Version 19 arrives
  // with the column already added by its own case.
  if (!contains(update_columns, "source_envelope_hash")) {
    BASE_TRY(conn.exec(
        "ALTER TABLE capability_updates ADD COLUMN source_envelope_hash BLOB CHECK(source_envelope_hash IS NULL OR length(source_envelope_hash) = 32);"));
  }
  auto clipboard_sql = BASE_TRY(schema::table_sql(conn, "continuity_clipboard"));
  // The SQL text serves just as an existence test. Without it a missing table would give an empty
  // column list, look like the old shape, and make the DROP fail.
  if (clipboard_sql) {
    auto cols = BASE_TRY(schema::table_columns(conn, "continuity_clipboard"));
    // A clipboard table without content_hash is thrown away with its rows, not converted. This
    // must precede the clipboard batch, so that the batch does not meet a table of the old shape.
    if (!contains(cols, "content_hash")) BASE_TRY(conn.exec("DROP TABLE continuity_clipboard;"));
  }
  // Several version cases have already run this batch in the same transaction, so its statements
  // must tolerate objects that exist.
  BASE_TRY(conn.exec(kClipboardBatch));
  BASE_TRY(conn.exec(kGroupsBatch));
  BASE_TRY(conn.exec(kTransferBatch));
  BASE_TRY(conn.exec(kWaitingIndexStatement));
  BASE_TRY(conn.exec(kSpeakerLinkStatement));
  BASE_TRY(conn.exec(kHotspotLinkStatement));
  BASE_TRY(conn.exec(kUnlockKeyStatement));
  BASE_TRY(conn.exec(kCodingKeyStatement));
  // From here on the steps look at the actual columns or stored SQL, not at the version number,
  // and change only what differs. They come after the batches because some, such as
  // ensure_transfer_clipboard_columns(), alter their tables without checking that these exist.
  BASE_TRY(schema::ensure_trusted_device_columns(conn));
  BASE_TRY(schema::ensure_transfer_clipboard_columns(conn));
  BASE_TRY(schema::ensure_offer_source_columns(conn));
  BASE_TRY(schema::ensure_grant_codes(conn));
  BASE_TRY(schema::ensure_direct_message_columns(conn));
  BASE_TRY(schema::ensure_outbox_ready_index(conn));
  BASE_TRY(schema::retire_legacy_data(conn, options.is_capability_update));
  // The hook sees the finished but uncommitted schema through the same connection. An error from
  // it abandons the whole migration.
  if (options.before_migration_commit) BASE_TRY(options.before_migration_commit(conn));
  return {};
}

}  // namespace

namespace schema {

// There is no filter on the object type, so this finds indexes too, which
// ensure_outbox_ready_index() relies on. SQLite keeps the CREATE text as it was written, apart
// from edits by ALTER, so callers that search it depend on exact spelling and spacing. An unknown
// name gives an empty optional, not an error.
StoreResult<std::optional<std::string>> table_sql(Connection& conn, std::string_view name) {
  auto st = BASE_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?1"));
  BASE_TRY(st.bind_text(1, name));
  bool row = BASE_TRY(st.step());
  if (!row) return std::optional<std::string>();
  auto text = BASE_TRY(st.column_text(0));
  return std::optional<std::string>(std::move(text));
}

StoreResult<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  auto st = BASE_TRY(conn.prepare("PRAGMA table_info(" + std::string(table) + ")"));
  std::vector<std::string> names;
  for (;;) {
    bool row = BASE_TRY(st.step());
    if (!row) break;
    names.push_back(BASE_TRY(st.column_text(1)));
  }
  return names;
}

// The columns carry no NOT NULL and no default, so devices stored earlier read NULL in them. The
// profile and presence code depends on that: a NULL profile_at_ms or presence_at_ms lets the first
// report in, whatever its time.
StoreResult<void> ensure_trusted_device_columns(Connection& conn) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"device_label", "TEXT"},          {"device_platform", "INTEGER"},  {"hardware_key", "BLOB"},
      {"superseded_by", "TEXT"},         {"profile_at_ms", "INTEGER"},    {"tailnet_address", "TEXT"},
      {"tailnet_port", "INTEGER"},       {"presence_state", "INTEGER"},   {"presence_battery", "INTEGER"},
      {"presence_charging", "INTEGER"},  {"presence_metered", "INTEGER"}, {"presence_at_ms", "INTEGER"},
      {"understood_capabilities", "INTEGER"},
  };
  auto cols = BASE_TRY(table_columns(conn, "trusted_devices"));
  for (auto [name, type] : kColumns) {
    if (contains(cols, name)) continue;
    BASE_TRY(conn.exec("ALTER TABLE trusted_devices ADD COLUMN " + std::string(name) + " " +
                       std::string(type) + ";"));
  }
  return {};
}

StoreResult<void> ensure_transfer_clipboard_columns(Connection& conn) {
  for (std::string_view table : {"file_offers", "file_receipts"}) {
    auto cols = BASE_TRY(table_columns(conn, table));
    if (contains(cols, "clipboard")) continue;
    // SQLite accepts a new NOT NULL column only with a non-null default; offers and receipts
    // stored earlier therefore read 0.
    BASE_TRY(conn.exec("ALTER TABLE " + std::string(table) +
                       " ADD COLUMN clipboard INTEGER NOT NULL DEFAULT 0 CHECK(clipboard IN (0, 1));"));
  }
  return {};
}

StoreResult<void> ensure_offer_source_columns(Connection& conn) {
  static constexpr std::string_view kColumns[] = {"source_device", "source_inode", "source_size", "source_mtime_ns"};
  auto cols = BASE_TRY(table_columns(conn, "file_offers"));
  for (auto name : kColumns) {
    if (contains(cols, name)) continue;
    BASE_TRY(conn.exec("ALTER TABLE file_offers ADD COLUMN " + std::string(name) + " INTEGER;"));
  }
  return {};
}

// SQLite cannot change a CHECK in place, so the table is created anew, filled, and renamed over
// the old one. The suffix names just the interim table: with 27 and 62,
// pairing_capability_grants_v27 exists until the final rename. The copy must precede the DROP, and
// one row outside the new bound fails the batch.
StoreResult<void> rebuild_grants(Connection& conn, int suffix, int upper_bound) {
  std::string t = "pairing_capability_grants_v" + std::to_string(suffix);
  std::string bound = std::to_string(upper_bound);
  return conn.exec(
      "CREATE TABLE " + t + " ( device_id TEXT NOT NULL, direction INTEGER NOT NULL CHECK(direction IN (0, 1)), "
      "capability INTEGER NOT NULL CHECK(capability BETWEEN 1 AND " + bound + "), PRIMARY KEY(device_id, direction, "
      "capability), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
      "INSERT INTO " + t + "(device_id, direction, capability) SELECT device_id, direction, capability FROM "
      "pairing_capability_grants;"
      "DROP TABLE pairing_capability_grants;"
      "ALTER TABLE " + t + " RENAME TO pairing_capability_grants;");
}

StoreResult<void> ensure_grant_codes(Connection& conn) {
  auto sql = BASE_TRY(table_sql(conn, "pairing_capability_grants"));
  // The test is a plain text search, so the CHECK text in rebuild_grants() and this string must be
  // changed together. If they drifted apart, every migration would rebuild the table.
  if (sql && sql->find("capability BETWEEN 1 AND 62") == std::string::npos) return rebuild_grants(conn, 27, 62);
  return {};
}

// This works in two stages: missing columns are added first, then the table is rebuilt if its
// delivery_state range is an old one. The order matters because the copy in the rebuild selects
// all four late columns by name.
StoreResult<void> ensure_direct_message_columns(Connection& conn) {
  auto sql = BASE_TRY(table_sql(conn, "direct_messages"));
  if (!sql) return {};
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"envelope_hash", "BLOB CHECK(envelope_hash IS NULL OR length(envelope_hash) = 32)"},
      {"generated_ack_message_id", "BLOB CHECK(generated_ack_message_id IS NULL OR length(generated_ack_message_id) = 16)"},
      {"received_ack_message_id", "BLOB CHECK(received_ack_message_id IS NULL OR length(received_ack_message_id) = 16)"},
      {"delivery_evidence_hash", "BLOB CHECK(delivery_evidence_hash IS NULL OR length(delivery_evidence_hash) = 32)"},
  };
  auto cols = BASE_TRY(table_columns(conn, "direct_messages"));
  for (auto [name, def] : kColumns) {
    if (contains(cols, name)) continue;
    BASE_TRY(conn.exec("ALTER TABLE direct_messages ADD COLUMN " + std::string(name) + " " + std::string(def) + ";"));
  }
  // The SQL text was read before the columns were added, but ADD COLUMN does not touch the
  // delivery_state check, so the text still answers this question.
  if (sql->find("delivery_state BETWEEN 0 AND 8") != std::string::npos) return {};
  // Dropping the old table also drops its indexes, hence the CREATE INDEX at the end. The body
  // limit is measured on a BLOB cast because length() of a text counts characters, not bytes. A
  // row that breaks one of the checks fails the migration.
  return conn.exec(
      "CREATE TABLE direct_messages_v32 ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), conversation_id BLOB NOT NULL CHECK(length(conversation_id) = 16), sender_device_id TEXT NOT NULL, created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0), body TEXT NOT NULL CHECK(length(CAST(body AS BLOB)) BETWEEN 1 AND 65536), direction INTEGER NOT NULL CHECK(direction IN (0, 1)), delivery_state INTEGER NOT NULL CHECK(delivery_state BETWEEN 0 AND 8), mls_epoch INTEGER NOT NULL CHECK(mls_epoch >= 0), mls_checkpoint_hash BLOB NOT NULL CHECK(length(mls_checkpoint_hash) = 32), envelope_hash BLOB CHECK(envelope_hash IS NULL OR length(envelope_hash) = 32), generated_ack_message_id BLOB CHECK(generated_ack_message_id IS NULL OR length(generated_ack_message_id) = 16), received_ack_message_id BLOB CHECK(received_ack_message_id IS NULL OR length(received_ack_message_id) = 16), delivery_evidence_hash BLOB CHECK(delivery_evidence_hash IS NULL OR length(delivery_evidence_hash) = 32), FOREIGN KEY(conversation_id) REFERENCES direct_conversations(conversation_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
      "INSERT INTO direct_messages_v32 ( message_id, conversation_id, sender_device_id, created_at_ms, body, direction, delivery_state, mls_epoch, mls_checkpoint_hash, envelope_hash, generated_ack_message_id, received_ack_message_id, delivery_evidence_hash ) SELECT message_id, conversation_id, sender_device_id, created_at_ms, body, direction, delivery_state, mls_epoch, mls_checkpoint_hash, envelope_hash, generated_ack_message_id, received_ack_message_id, delivery_evidence_hash FROM direct_messages;"
      "DROP TABLE direct_messages;"
      "ALTER TABLE direct_messages_v32 RENAME TO direct_messages;"
      "CREATE INDEX direct_messages_conversation_time ON direct_messages(conversation_id, created_at_ms, message_id);");
}

StoreResult<void> ensure_outbox_ready_index(Connection& conn) {
  auto sql = BASE_TRY(table_sql(conn, "outbox_ready"));
  // Only an existing index without expires_at_ms is replaced; when there is no outbox_ready at
  // all, nothing is created here.
  if (sql && sql->find("expires_at_ms") == std::string::npos) {
    return conn.exec(
        "DROP INDEX outbox_ready;"
        "CREATE INDEX outbox_ready ON outbox(state, next_attempt_ms, created_at_ms, message_id, expires_at_ms);");
  }
  return {};
}

StoreResult<void> retire_legacy_data(Connection& conn, const CapabilityRecordCheck& is_capability_update) {
  BASE_TRY(conn.exec(
      "DROP TABLE IF EXISTS agent_commands;DROP TABLE IF EXISTS agent_requests;DROP TABLE IF EXISTS agent_sessions;"));
  // Preparing a DELETE on a table that does not exist is an error, so its presence is checked
  // first.
  if (BASE_TRY(table_sql(conn, "runtime_metadata"))) {
    auto st = BASE_TRY(conn.prepare("DELETE FROM runtime_metadata WHERE key = 'service.disabled.agents'"));
    BASE_TRY(st.run());
  }
  if (BASE_TRY(table_sql(conn, "pairing_capability_grants"))) {
    // The revisions must rise before the grants go, because the subquery finds the devices through
    // those very grants. A device with code 9 in direction 1 at revision 4 moves to 5. One that
    // holds it just in direction 0 loses the grant but keeps its revision.
    BASE_TRY(conn.exec(
        "UPDATE capability_revisions SET revision = revision + 1 WHERE direction = 1 AND device_id IN ( SELECT "
        "device_id FROM pairing_capability_grants WHERE direction = 1 AND capability = 9 );"
        "DELETE FROM pairing_capability_grants WHERE capability = 9;"));
  }
  // Without a check function no record can be judged, so all of them stay.
  if (!is_capability_update) return {};
  // The ids are gathered first and deleted after the SELECT has ended, since removing rows from a
  // table while a query is stepping through it gives unpredictable results in SQLite.
  std::vector<base::Bytes> doomed;
  {
    auto st = BASE_TRY(conn.prepare("SELECT update_id, record FROM capability_updates"));
    for (;;) {
      bool row = BASE_TRY(st.step());
      if (!row) break;
      auto id = BASE_TRY(st.column_blob(0));
      auto record = BASE_TRY(st.column_blob(1));
      if (!is_capability_update(record)) doomed.push_back(std::move(id));
    }
  }
  for (const auto& id : doomed) {
    auto st = BASE_TRY(conn.prepare("DELETE FROM capability_updates WHERE update_id = ?1"));
    BASE_TRY(st.bind_blob(1, id));
    BASE_TRY(st.run());
  }
  return {};
}

// Devices stored earlier read NULL here. The check needs no IS NULL branch, because NULL IN (1, 2)
// is NULL and SQLite lets a CHECK pass on NULL.
StoreResult<void> add_pairing_role(Connection& conn) {
  auto cols = BASE_TRY(table_columns(conn, "trusted_devices"));
  if (contains(cols, "pairing_role")) return {};
  return conn.exec("ALTER TABLE trusted_devices ADD COLUMN pairing_role INTEGER CHECK(pairing_role IN (1, 2));");
}

StoreResult<void> upgrade_direct_conversations(Connection& conn) {
  auto cols = BASE_TRY(table_columns(conn, "direct_conversations"));
  // The old mls_checkpoint column marks a table that still needs the upgrade. It is dropped in the
  // last statement, so a second call finds it gone and does nothing.
  if (!contains(cols, "mls_checkpoint")) return {};
  // Rows that exist already take the defaults: role 1, state 3, epoch 0. ADD COLUMN takes only a
  // constant default, so updated_at_ms starts at 0 and the UPDATE then copies created_at_ms into
  // it.
  return conn.exec(
      "ALTER TABLE direct_conversations ADD COLUMN setup_role INTEGER NOT NULL DEFAULT 1 CHECK(setup_role IN (1, 2));"
      "ALTER TABLE direct_conversations ADD COLUMN setup_state INTEGER NOT NULL DEFAULT 3 CHECK(setup_state BETWEEN 0 AND 4);"
      "ALTER TABLE direct_conversations ADD COLUMN setup_message_id BLOB CHECK(setup_message_id IS NULL OR length(setup_message_id) = 16);"
      "ALTER TABLE direct_conversations ADD COLUMN mls_epoch INTEGER NOT NULL DEFAULT 0 CHECK(mls_epoch >= 0);"
      "ALTER TABLE direct_conversations ADD COLUMN updated_at_ms INTEGER NOT NULL DEFAULT 0 CHECK(updated_at_ms >= 0);"
      "UPDATE direct_conversations SET updated_at_ms = created_at_ms;"
      "ALTER TABLE direct_conversations DROP COLUMN mls_checkpoint;");
}

}  // namespace schema

// A new, empty database reports user_version 0, so first-time creation takes the same path as an
// upgrade, through case 0.
StoreResult<void> migrate(Connection& conn, const OpenOptions& options) {
  int64_t version;
  {
    auto st = BASE_TRY(conn.prepare("PRAGMA user_version"));
    bool row = BASE_TRY(st.step());
    if (!row) return base::unexpected(StorageError::Database);
    version = BASE_TRY(st.column_int(0));
  }
  if (version == kSchemaVersion) return {};
  if (version < 0 || version > kSchemaVersion) return base::unexpected(StorageError::UnsupportedSchema);
  return with_transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    BASE_TRY(version_steps(conn, version));
    return tail(conn, options);
  });
}

}  // namespace korvane::storage
