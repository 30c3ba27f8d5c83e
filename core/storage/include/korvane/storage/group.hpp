// Groups: each device's copy of a group's name, creation and members, merged field by field with
// a last-writer-wins rule (by time, then by the author's device id text), the group's messages,
// and the markers that let a device accept the history it asked another device for.
//
// A record received from another device is merged only when that device is a joined member of
// the stored group (of the record's own member list for a group not yet stored), and a message is
// stored only when its sender is a joined member, so a device outside a group cannot rename it,
// change its members or write into it.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/db.hpp>

#include <base/text.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {

using StoredGroup = protocol::GroupRecord;
using StoredGroupMember = protocol::GroupMember;
using StoredGroupMessage = protocol::GroupMessage;

inline constexpr uint64_t kGroupClockSkewMs = 300000;

enum class GroupMergeOutcome : uint8_t { Created, Joined, Updated, Unchanged };
enum class GroupMessageOutcome : uint8_t { Stored, Duplicate, MissingGroup };

struct GroupHistoryOutcome {
  bool applied = false;  // false: ignored, nothing written
  uint64_t stored = 0;   // messages newly stored
  bool operator==(const GroupHistoryOutcome&) const = default;
};

struct GroupHistoryResponse {
  base::Uuid group_id{};
  std::vector<StoredGroupMessage> messages;
  bool complete = false;
};

namespace group {

StoreResult<GroupMergeOutcome> merge_group_record(Connection& conn, const StoredGroup& record,
                                                  const protocol::DeviceId& watch_device,
                                                  const std::optional<protocol::DeviceId>& source_device,
                                                  uint64_t now_ms);
StoreResult<std::optional<StoredGroup>> load_group(Connection& conn, const base::Uuid& group_id);
StoreResult<std::vector<StoredGroup>> list_groups(Connection& conn);
StoreResult<bool> add_member_if_absent(Connection& conn, const base::Uuid& group_id, const protocol::DeviceId& device,
                                       uint64_t updated_at_ms, const protocol::DeviceId& updated_by);
// A sender that is not a joined member of the stored group is InvalidGroupMessage.
StoreResult<GroupMessageOutcome> store_message(Connection& conn, const StoredGroupMessage& message);
StoreResult<std::vector<StoredGroupMessage>> list_messages_before(Connection& conn, const base::Uuid& group_id,
                                                                  uint64_t before_ms, uint64_t limit);
StoreResult<void> mark_history_asked(Connection& conn, const base::Uuid& group_id, const protocol::DeviceId& device,
                                     uint64_t until_ms);
StoreResult<GroupHistoryOutcome> apply_history_response(Connection& conn, const protocol::DeviceId& responder,
                                                        const GroupHistoryResponse& response, uint64_t now_ms);

// "group.history.asked.<group uuid>.<device id text>".
std::string history_marker_key(const base::Uuid& group_id, std::string_view device_text);
// Whether the device has a member row of state joined.
StoreResult<bool> member_state(Connection& conn, const base::Uuid& group_id, std::string_view device_text);

}  // namespace group
}  // namespace korvane::storage
