// Statement texts of the current schema, one constant per batch; generated once from the schema
// definition and maintained by hand since. Each statement ends with ";" so batches join by concatenation.
#pragma once

namespace korvane::storage::schema_sql {

// The records statement.
inline constexpr const char kRecordsStatement[] =
    "CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL,value BLOB NOT NULL) STRICT;";

// The outbox batch without its last two statements (kInvitesStatements completes it).
inline constexpr const char kOutboxBatchHead[] =
    "CREATE TABLE outbox ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), envelope BLOB NOT NULL CHECK(length(envelope) > 0), created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > created_at_ms), attempt_count INTEGER NOT NULL DEFAULT 0 CHECK(attempt_count >= 0), next_attempt_ms INTEGER NOT NULL CHECK(next_attempt_ms >= created_at_ms), state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (0, 1)) ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX outbox_ready ON outbox(state, next_attempt_ms, created_at_ms, message_id, expires_at_ms);"
    "CREATE TABLE received_envelopes ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms >= 0) ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX received_envelopes_expiry ON received_envelopes(expires_at_ms);"
    "CREATE TABLE replay_entries ( sender_device_id TEXT NOT NULL CHECK(length(sender_device_id) > 0), recipient_scope BLOB NOT NULL CHECK(length(recipient_scope) > 0), sequence INTEGER NOT NULL CHECK(sequence >= 0), nonce BLOB NOT NULL CHECK(length(nonce) = 16), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms >= 0), PRIMARY KEY(sender_device_id, recipient_scope, sequence), UNIQUE(sender_device_id, recipient_scope, nonce) ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX replay_entries_expiry ON replay_entries(expires_at_ms);"
    "CREATE TABLE runtime_metadata ( key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL CHECK(value >= 0) ) STRICT, WITHOUT ROWID;";

// The last two statements of the outbox batch: the consumed-invitation table and its index.
inline constexpr const char kInvitesStatements[] =
    "CREATE TABLE consumed_pairing_invites ( invite_id BLOB PRIMARY KEY NOT NULL CHECK(length(invite_id) = 16), consumed_at_ms INTEGER NOT NULL CHECK(consumed_at_ms >= 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > consumed_at_ms) ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX consumed_pairing_invites_expiry ON consumed_pairing_invites(expires_at_ms);";

// The trust batch.
inline constexpr const char kTrustBatch[] =
    "CREATE TABLE contacts ( contact_id BLOB PRIMARY KEY NOT NULL CHECK(length(contact_id) = 16), created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0) ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE trusted_devices ( device_id TEXT PRIMARY KEY NOT NULL CHECK(length(device_id) BETWEEN 1 AND 90), contact_id BLOB NOT NULL CHECK(length(contact_id) = 16), identity_public_key BLOB NOT NULL UNIQUE CHECK(length(identity_public_key) = 32), mls_bootstrap_binding BLOB NOT NULL CHECK(length(mls_bootstrap_binding) BETWEEN 1 AND 12288), paired_at_ms INTEGER NOT NULL CHECK(paired_at_ms >= 0), transcript_hash BLOB NOT NULL CHECK(length(transcript_hash) = 32), pairing_role INTEGER CHECK(pairing_role IN (1, 2)), FOREIGN KEY(contact_id) REFERENCES contacts(contact_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX trusted_devices_contact ON trusted_devices(contact_id);"
    "CREATE TABLE pairing_capability_grants ( device_id TEXT NOT NULL, direction INTEGER NOT NULL CHECK(direction IN (0, 1)), capability INTEGER NOT NULL CHECK(capability BETWEEN 1 AND 62), PRIMARY KEY(device_id, direction, capability), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;";

// The conversation batch.
inline constexpr const char kConversationBatch[] =
    "CREATE TABLE direct_conversations ( conversation_id BLOB PRIMARY KEY NOT NULL CHECK(length(conversation_id) = 16), group_id BLOB NOT NULL UNIQUE CHECK(length(group_id) = 16), peer_device_id TEXT NOT NULL UNIQUE, setup_role INTEGER NOT NULL CHECK(setup_role IN (1, 2)), setup_state INTEGER NOT NULL CHECK(setup_state BETWEEN 0 AND 4), setup_message_id BLOB CHECK(setup_message_id IS NULL OR length(setup_message_id) = 16), mls_epoch INTEGER NOT NULL CHECK(mls_epoch >= 0), next_sender_sequence INTEGER NOT NULL CHECK(next_sender_sequence >= 0), created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0), updated_at_ms INTEGER NOT NULL CHECK(updated_at_ms >= created_at_ms), FOREIGN KEY(peer_device_id) REFERENCES trusted_devices(device_id) ON DELETE RESTRICT ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE direct_messages ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), conversation_id BLOB NOT NULL CHECK(length(conversation_id) = 16), sender_device_id TEXT NOT NULL, created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0), body TEXT NOT NULL CHECK(length(CAST(body AS BLOB)) BETWEEN 1 AND 65536), direction INTEGER NOT NULL CHECK(direction IN (0, 1)), delivery_state INTEGER NOT NULL CHECK(delivery_state BETWEEN 0 AND 8), mls_epoch INTEGER NOT NULL CHECK(mls_epoch >= 0), mls_checkpoint_hash BLOB NOT NULL CHECK(length(mls_checkpoint_hash) = 32), envelope_hash BLOB CHECK(envelope_hash IS NULL OR length(envelope_hash) = 32), generated_ack_message_id BLOB CHECK(generated_ack_message_id IS NULL OR length(generated_ack_message_id) = 16), received_ack_message_id BLOB CHECK(received_ack_message_id IS NULL OR length(received_ack_message_id) = 16), delivery_evidence_hash BLOB CHECK(delivery_evidence_hash IS NULL OR length(delivery_evidence_hash) = 32), FOREIGN KEY(conversation_id) REFERENCES direct_conversations(conversation_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX direct_messages_conversation_time ON direct_messages(conversation_id, created_at_ms, message_id);";

// The clipboard batch.
inline constexpr const char kClipboardBatch[] =
    "CREATE TABLE IF NOT EXISTS continuity_clipboard ( post_id BLOB PRIMARY KEY NOT NULL CHECK(length(post_id) = 16), content_hash BLOB NOT NULL UNIQUE CHECK(length(content_hash) = 32), origin_device_id TEXT NOT NULL CHECK(length(origin_device_id) BETWEEN 1 AND 90), text TEXT NOT NULL CHECK(length(text) BETWEEN 1 AND 32768), created_at_ms INTEGER NOT NULL CHECK(created_at_ms > 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > created_at_ms) ) STRICT;"
    "CREATE INDEX IF NOT EXISTS continuity_clipboard_created ON continuity_clipboard(created_at_ms);";

// The capability batch.
inline constexpr const char kCapabilityBatch[] =
    "CREATE TABLE IF NOT EXISTS capability_revisions ( device_id TEXT NOT NULL, direction INTEGER NOT NULL CHECK(direction IN (0, 1)), revision INTEGER NOT NULL DEFAULT 0 CHECK(revision >= 0), PRIMARY KEY(device_id, direction), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS capability_updates ( update_id BLOB PRIMARY KEY NOT NULL CHECK(length(update_id) = 16), device_id TEXT NOT NULL, direction INTEGER NOT NULL CHECK(direction IN (0, 1)), revision INTEGER NOT NULL CHECK(revision > 0), record BLOB NOT NULL CHECK(length(record) BETWEEN 1 AND 512), record_hash BLOB NOT NULL CHECK(length(record_hash) = 32), source_envelope_hash BLOB CHECK(source_envelope_hash IS NULL OR length(source_envelope_hash) = 32), created_at_ms INTEGER NOT NULL CHECK(created_at_ms > 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > created_at_ms), UNIQUE(device_id, direction, revision), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;";

// The groups batch.
inline constexpr const char kGroupsBatch[] =
    "CREATE TABLE IF NOT EXISTS groups ( group_id BLOB PRIMARY KEY NOT NULL CHECK(length(group_id) = 16), name TEXT NOT NULL CHECK(length(CAST(name AS BLOB)) BETWEEN 1 AND 128), name_at_ms INTEGER NOT NULL CHECK(name_at_ms > 0), name_by TEXT NOT NULL CHECK(length(name_by) BETWEEN 1 AND 90), created_at_ms INTEGER NOT NULL CHECK(created_at_ms > 0), created_by TEXT NOT NULL CHECK(length(created_by) BETWEEN 1 AND 90) ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS group_members ( group_id BLOB NOT NULL, device_id TEXT NOT NULL CHECK(length(device_id) BETWEEN 1 AND 90), state INTEGER NOT NULL CHECK(state IN (1, 2)), updated_at_ms INTEGER NOT NULL CHECK(updated_at_ms > 0), updated_by TEXT NOT NULL CHECK(length(updated_by) BETWEEN 1 AND 90), PRIMARY KEY(group_id, device_id), FOREIGN KEY(group_id) REFERENCES groups(group_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS group_messages ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), group_id BLOB NOT NULL, sender_device_id TEXT NOT NULL CHECK(length(sender_device_id) BETWEEN 1 AND 90), created_at_ms INTEGER NOT NULL CHECK(created_at_ms > 0), body TEXT NOT NULL CHECK(length(CAST(body AS BLOB)) BETWEEN 1 AND 65536), FOREIGN KEY(group_id) REFERENCES groups(group_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS group_messages_thread ON group_messages(group_id, created_at_ms, message_id);";

// The transfer batch.
inline constexpr const char kTransferBatch[] =
    "CREATE TABLE IF NOT EXISTS file_offers ( transfer_id BLOB PRIMARY KEY NOT NULL CHECK(length(transfer_id) = 16), file_name TEXT NOT NULL CHECK(length(CAST(file_name AS BLOB)) BETWEEN 1 AND 255), size_bytes INTEGER NOT NULL CHECK(size_bytes >= 0), chunk_bytes INTEGER NOT NULL CHECK(chunk_bytes > 0), chunk_hashes BLOB NOT NULL, wrapped_transfer_key BLOB NOT NULL, source_path TEXT NOT NULL CHECK(length(source_path) > 0), offered_at_ms INTEGER NOT NULL CHECK(offered_at_ms > 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > offered_at_ms), withdrawn INTEGER NOT NULL DEFAULT 0 CHECK(withdrawn IN (0, 1)), clipboard INTEGER NOT NULL DEFAULT 0 CHECK(clipboard IN (0, 1)) ) STRICT, WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS file_offers_expiry ON file_offers(expires_at_ms);"
    "CREATE TABLE IF NOT EXISTS file_receipts ( transfer_id BLOB PRIMARY KEY NOT NULL CHECK(length(transfer_id) = 16), origin_device_id TEXT NOT NULL CHECK(length(origin_device_id) BETWEEN 1 AND 90), file_name TEXT NOT NULL CHECK(length(CAST(file_name AS BLOB)) BETWEEN 1 AND 255), size_bytes INTEGER NOT NULL CHECK(size_bytes >= 0), chunk_bytes INTEGER NOT NULL CHECK(chunk_bytes > 0), chunk_hashes BLOB NOT NULL, wrapped_transfer_key BLOB NOT NULL, partial_path TEXT NOT NULL CHECK(length(partial_path) > 0), final_path TEXT NOT NULL CHECK(length(final_path) > 0), state INTEGER NOT NULL CHECK(state IN (1, 2, 3, 4)), verified_bytes INTEGER NOT NULL DEFAULT 0 CHECK(verified_bytes >= 0), started_at_ms INTEGER NOT NULL CHECK(started_at_ms > 0), updated_at_ms INTEGER NOT NULL CHECK(updated_at_ms > 0), expires_at_ms INTEGER NOT NULL CHECK(expires_at_ms > 0), clipboard INTEGER NOT NULL DEFAULT 0 CHECK(clipboard IN (0, 1)) ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS file_receipt_chunks ( transfer_id BLOB NOT NULL, chunk_index INTEGER NOT NULL CHECK(chunk_index >= 0), PRIMARY KEY(transfer_id, chunk_index), FOREIGN KEY(transfer_id) REFERENCES file_receipts(transfer_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS file_offer_recipients ( transfer_id BLOB NOT NULL, device_id TEXT NOT NULL CHECK(length(device_id) BETWEEN 1 AND 90), settled INTEGER NOT NULL DEFAULT 0 CHECK(settled IN (0, 1)), PRIMARY KEY(transfer_id, device_id), FOREIGN KEY(transfer_id) REFERENCES file_offers(transfer_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;";

// The waiting-index statement.
inline constexpr const char kWaitingIndexStatement[] =
    "CREATE INDEX IF NOT EXISTS outbox_waiting ON outbox(state, expires_at_ms);";

// The speaker-link statement.
inline constexpr const char kSpeakerLinkStatement[] =
    "CREATE TABLE IF NOT EXISTS bluetooth_speaker_links ( device_id TEXT PRIMARY KEY NOT NULL, bt_address TEXT NOT NULL UNIQUE CHECK(length(bt_address) = 17), created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;";

// The hotspot-link statement.
inline constexpr const char kHotspotLinkStatement[] =
    "CREATE TABLE IF NOT EXISTS hotspot_links ( device_id TEXT PRIMARY KEY NOT NULL, role INTEGER NOT NULL CHECK(role IN (0, 1)), network_id TEXT CHECK(network_id IS NULL OR length(CAST(network_id AS BLOB)) BETWEEN 1 AND 128), network_name TEXT CHECK(network_name IS NULL OR length(CAST(network_name AS BLOB)) BETWEEN 1 AND 64), announce_key BLOB NOT NULL CHECK(length(announce_key) = 32), linked_at_ms INTEGER NOT NULL CHECK(linked_at_ms >= 0), CHECK((role = 0 AND network_id IS NOT NULL AND network_name IS NOT NULL) OR (role = 1 AND network_id IS NULL AND network_name IS NULL)), FOREIGN KEY(device_id) REFERENCES trusted_devices(device_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;";

// The unlock-key statement.
inline constexpr const char kUnlockKeyStatement[] =
    "CREATE TABLE IF NOT EXISTS unlock_keys ( device_id TEXT PRIMARY KEY NOT NULL REFERENCES trusted_devices(device_id) ON DELETE CASCADE, role INTEGER NOT NULL CHECK(role IN (0, 1)), public_key BLOB NOT NULL CHECK(length(public_key) = 91), enrolled_at_ms INTEGER NOT NULL CHECK(enrolled_at_ms >= 0), failures INTEGER NOT NULL CHECK(failures BETWEEN 0 AND 3), paused_until_ms INTEGER NOT NULL CHECK(paused_until_ms >= 0) ) STRICT, WITHOUT ROWID;";

// The coding-key statement.
inline constexpr const char kCodingKeyStatement[] =
    "CREATE TABLE IF NOT EXISTS coding_keys ( device_id TEXT PRIMARY KEY NOT NULL REFERENCES trusted_devices(device_id) ON DELETE CASCADE, role INTEGER NOT NULL CHECK(role IN (0, 1)), public_key BLOB NOT NULL CHECK(length(public_key) = 91), enrolled_at_ms INTEGER NOT NULL CHECK(enrolled_at_ms >= 0), failures INTEGER NOT NULL CHECK(failures BETWEEN 0 AND 3), paused_until_ms INTEGER NOT NULL CHECK(paused_until_ms >= 0) ) STRICT, WITHOUT ROWID;";

}  // namespace korvane::storage::schema_sql
