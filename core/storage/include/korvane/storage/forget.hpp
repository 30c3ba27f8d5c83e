// Forgetting a paired device: every trace of it goes in one transaction (its row, its contact
// when no other device shares it, its direct conversation, the envelopes queued for it, the
// clipboard entries, receipts, offer recipients and replay entries that name it, its marks and
// the group-history markers keyed by it).
#pragma once

#include <korvane/protocol/types.hpp>
#include <korvane/storage/db.hpp>

#include <base/text.hpp>

#include <optional>

namespace korvane::storage {

struct ForgetOutcome {
  bool trusted = false;                         // false: no such device, nothing changed
  std::optional<base::Uuid> conversation_id;    // the direct conversation deleted with it
  bool operator==(const ForgetOutcome&) const = default;
};

namespace forget {
// A non-empty mls_checkpoint (the MLS state without the device's group) is saved in the same
// transaction when the device was known.
StoreResult<ForgetOutcome> forget_device(Connection& conn, const protocol::DeviceId& device,
                                         base::ByteView mls_checkpoint = {});
// Drops the envelopes addressed to the device or to the conversation, marking their queued
// outbound messages as failed for a forgotten device. Inside the caller's transaction.
StoreResult<void> purge_outbox_for_device(Connection& conn, const protocol::DeviceId& device,
                                          const std::optional<base::Uuid>& conversation_id);
StoreResult<void> delete_device_rows(Connection& conn, std::string_view device_text, base::ByteView contact_id);
}  // namespace forget

}  // namespace korvane::storage
