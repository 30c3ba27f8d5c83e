// The steps of the schema migration, on a connection inside the migration's transaction.
#pragma once

#include <korvane/storage/db.hpp>
#include <korvane/storage/store.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::storage::schema {

// The stored CREATE text of the table or index of that name, or nothing.
StoreResult<std::optional<std::string>> table_sql(Connection& conn, std::string_view name);
// Column names in column order; a missing table gives an empty list. table must be a constant.
StoreResult<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);

StoreResult<void> ensure_trusted_device_columns(Connection& conn);
StoreResult<void> ensure_transfer_clipboard_columns(Connection& conn);
// The offered source's identity (device, inode, size, modification time in ns); null in offers
// stored before these columns existed.
StoreResult<void> ensure_offer_source_columns(Connection& conn);
StoreResult<void> ensure_grant_codes(Connection& conn);
StoreResult<void> rebuild_grants(Connection& conn, int suffix, int upper_bound);
StoreResult<void> ensure_direct_message_columns(Connection& conn);
StoreResult<void> ensure_outbox_ready_index(Connection& conn);
StoreResult<void> retire_legacy_data(Connection& conn, const CapabilityRecordCheck& is_capability_update);
StoreResult<void> add_pairing_role(Connection& conn);
StoreResult<void> upgrade_direct_conversations(Connection& conn);

}  // namespace korvane::storage::schema
