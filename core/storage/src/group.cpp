/*
 * Keeps groups, their members and their messages in SQL tables and merges group records that may
 * come from another device. merge_group_record creates or updates a group inside one transaction,
 * settling the name and each member separately by newest timestamp, with the author's device text
 * as tie-breaker. Messages enter either singly through store_message or in batches through
 * apply_history_response, which needs a live marker left earlier by mark_history_asked. The load
 * and list functions check rows again as they read them, and a malformed row fails the call.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/group.hpp>
#include <korvane/storage/replay.hpp>

#include "sql.hpp"

#include <algorithm>

namespace korvane::storage::group {
namespace {

using protocol::DeviceId;
using protocol::device_id_text;

base::Unexpected<StorageError> invalid_group() { return base::unexpected(StorageError::InvalidGroup); }
base::Unexpected<StorageError> invalid_message() { return base::unexpected(StorageError::InvalidGroupMessage); }

// SQLite integers are signed 64-bit, so this is the largest timestamp that can be stored.
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);

// Latest timestamp accepted from a source at this time. The sum saturates at UINT64_MAX, since
// wrapping round would give a tiny bound and reject nearly everything.
uint64_t bound_of(uint64_t now_ms) {
  return now_ms > UINT64_MAX - kGroupClockSkewMs ? UINT64_MAX : now_ms + kGroupClockSkewMs;
}

StoreResult<int64_t> fit(uint64_t v) {
  if (v > kSignedMax) return invalid_group();
  return static_cast<int64_t>(v);
}

StoreResult<DeviceId> parse(const std::string& text) {
  auto id = protocol::parse_device_id(text);
  if (!id) return invalid_group();
  return *id;
}

// Casting to signed lets one comparison reject both zero and values above INT64_MAX, which turn
// negative. Members must be in strictly ascending device order, which also rules out duplicates:
// A, B, B fails at i = 2. An empty member list passes.
bool record_valid(const StoredGroup& r) {
  if (r.name.empty() || r.name.size() > protocol::kMaxGroupName) return false;
  if (static_cast<int64_t>(r.name_at_ms) < 1 || static_cast<int64_t>(r.created_at_ms) < 1) return false;
  if (r.members.size() > protocol::kMaxGroupMembers) return false;
  for (size_t i = 1; i < r.members.size(); ++i)
    if (!(r.members[i - 1].device < r.members[i].device)) return false;
  for (const auto& m : r.members)
    if (static_cast<int64_t>(m.updated_at_ms) < 1) return false;
  return true;
}

bool message_valid(const StoredGroupMessage& m) {
  return !m.body.empty() && m.body.size() <= protocol::kMaxMessageBody && static_cast<int64_t>(m.created_at_ms) >= 1;
}

// Time limits for one merge. They bind only when the record has a source; without one, timestamps
// beyond bound_ms are accepted.
struct Clamp {
  bool source_given;
  uint64_t now_ms;
  uint64_t bound_ms;
};

// Last writer wins, and the return value tells whether the row changed. With 1000 by "b" stored,
// 1000 by "a" loses, while 1000 by "c" and 1001 by "a" win. The tie-break makes devices that see
// the same updates in a different order settle on the same name.
StoreResult<bool> merge_name(Connection& conn, const base::Uuid& id, const StoredGroup& r, const Clamp& c) {
  // A name stamped far in the future would beat later honest edits until clocks caught up, so it
  // is ignored.
  if (c.source_given && r.name_at_ms > c.bound_ms) return false;
  auto st = BASE_TRY(sql::prepare(conn, "SELECT name_at_ms, name_by FROM groups WHERE group_id = ?1", id));
  if (!BASE_TRY(st.step())) return invalid_group();
  int64_t stored_at = BASE_TRY(st.column_int(0));
  std::string stored_by = BASE_TRY(st.column_text(1));
  if (stored_at < 0) return invalid_group();
  std::string by = device_id_text(r.name_by);
  bool wins = r.name_at_ms > static_cast<uint64_t>(stored_at) ||
              (r.name_at_ms == static_cast<uint64_t>(stored_at) && by > stored_by);
  if (!wins) return false;
  int64_t at = BASE_TRY(fit(r.name_at_ms));
  BASE_TRY(sql::run(conn, "UPDATE groups SET name = ?2, name_at_ms = ?3, name_by = ?4 WHERE group_id = ?1", id, r.name,
                    at, by));
  return true;
}

// Applies the rule of merge_name to each member on its own, so one record can win for some members
// and lose for others. Returns true if at least one row was written.
StoreResult<bool> merge_member(Connection& conn, const base::Uuid& id, const std::vector<StoredGroupMember>& members,
                               const std::optional<DeviceId>& source, const Clamp& c) {
  bool wrote = false;
  for (const auto& m : members) {
    std::string device = device_id_text(m.device);
    std::string by = device_id_text(m.updated_by);
    bool removed = m.state == protocol::GroupMemberState::removed;
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT updated_at_ms, updated_by, state FROM group_members WHERE group_id = ?1 AND device_id = ?2", id,
        device));
    uint64_t at = m.updated_at_ms;
    if (BASE_TRY(st.step())) {
      int64_t stored_at = BASE_TRY(st.column_int(0));
      std::string stored_by = BASE_TRY(st.column_text(1));
      int64_t stored_state = BASE_TRY(st.column_int(2));
      if (stored_at < 0) return invalid_group();
      // A source that is stored as removed can't bring itself back, however new its entry is.
      if (source && stored_state == 2 && m.device == *source && !removed) continue;
      if (source && m.updated_at_ms > c.bound_ms) continue;
      bool wins = m.updated_at_ms > static_cast<uint64_t>(stored_at) ||
                  (m.updated_at_ms == static_cast<uint64_t>(stored_at) && by > stored_by);
      if (!wins) continue;
    } else if (source && m.updated_at_ms > c.bound_ms) {
      // For a member not stored yet, a timestamp too far ahead is lowered to now instead of
      // dropping the entry. The member is recorded, and later changes can still win over it.
      at = c.now_ms;
    }
    int64_t written = BASE_TRY(fit(at));
    // Removed members are written as state 2 rather than deleted, so the row's timestamp remains
    // to defeat an older joined entry that arrives late.
    BASE_TRY(sql::run(conn,
                      "INSERT INTO group_members ( group_id, device_id, state, updated_at_ms, updated_by ) VALUES (?1, "
                      "?2, ?3, ?4, ?5) ON CONFLICT(group_id, device_id) DO UPDATE SET state = excluded.state, "
                      "updated_at_ms = excluded.updated_at_ms, updated_by = excluded.updated_by",
                      id, device, static_cast<int64_t>(removed ? 2 : 1), written, by));
    wrote = true;
  }
  return wrote;
}

// Returns the number of rows added: 1, or 0 if the message id is already stored. The conflict is
// on message_id alone, so an id used in another group counts as a duplicate too.
StoreResult<int64_t> insert_message(Connection& conn, const base::Uuid& group_id, const StoredGroupMessage& m) {
  int64_t at = BASE_TRY(fit(m.created_at_ms));
  return sql::run(conn,
                  "INSERT INTO group_messages ( message_id, group_id, sender_device_id, created_at_ms, body ) VALUES "
                  "(?1, ?2, ?3, ?4, ?5) ON CONFLICT(message_id) DO NOTHING",
                  m.message_id, group_id, device_id_text(m.sender), at, m.body);
}

}  // namespace

// The device text must stay last, after a dot: forget_device finds these keys by prefix and by
// that ending.
std::string history_marker_key(const base::Uuid& group_id, std::string_view device_text) {
  return "group.history.asked." + base::uuid_text(group_id) + "." + std::string(device_text);
}

// True only for state 1; a removed member and an unknown device both give false.
StoreResult<bool> member_state(Connection& conn, const base::Uuid& group_id, std::string_view device_text) {
  return sql::exists(conn, "SELECT 1 FROM group_members WHERE group_id = ?1 AND device_id = ?2 AND state = 1",
                     group_id, device_text);
}

// watch_device is the device whose joining the caller wants to hear about, and source is the
// device the record came from, if any. A source without the right to change the group gets
// Unchanged, not an error.
StoreResult<GroupMergeOutcome> merge_group_record(Connection& conn, const StoredGroup& r, const DeviceId& watch_device,
                                                  const std::optional<DeviceId>& source, uint64_t now_ms) {
  if (!record_valid(r)) return invalid_group();
  Clamp clamp{source.has_value(), now_ms, bound_of(now_ms)};
  const base::Uuid& id = r.group_id;
  std::string watch = device_id_text(watch_device);
  // Set just before returning an error from the transaction, so that the work rolls back and the
  // error can afterwards be told apart from a real InvalidGroup.
  bool unchanged = false;
  auto outcome = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<GroupMergeOutcome> {
    bool created = false;
    bool name_changed = false;
    {
      auto st = BASE_TRY(sql::prepare(conn, "SELECT created_at_ms, created_by FROM groups WHERE group_id = ?1", id));
      if (BASE_TRY(st.step())) {
        int64_t stored_at = BASE_TRY(st.column_int(0));
        std::string stored_by = BASE_TRY(st.column_text(1));
        if (stored_at < 0) return invalid_group();
        // Creation time and creator are fixed for the life of a group id. A record that differs in
        // either describes another group and must not be merged.
        if (static_cast<uint64_t>(stored_at) != r.created_at_ms || stored_by != device_id_text(r.created_by))
          return base::unexpected(StorageError::GroupConflict);
        // Only a joined member of the stored group may change it.
        if (source && !BASE_TRY(member_state(conn, id, device_id_text(*source)))) {
          unchanged = true;
          return base::unexpected(StorageError::InvalidGroup);  // rolls back; answered as unchanged
        }
        name_changed = BASE_TRY(merge_name(conn, id, r, clamp));
      } else {
        if (source) {
          // No stored membership exists to check a source against for a new group, so the record
          // itself must list the source as joined.
          auto it = std::find_if(r.members.begin(), r.members.end(),
                                 [&](const StoredGroupMember& m) { return m.device == *source; });
          if (it == r.members.end() || it->state != protocol::GroupMemberState::joined) {
            unchanged = true;
            return base::unexpected(StorageError::InvalidGroup);
          }
        }
        // The group needs a name from the start, so a timestamp too far ahead becomes now_ms here,
        // whereas merge_name would skip the change.
        uint64_t name_at = (source && r.name_at_ms > clamp.bound_ms) ? now_ms : r.name_at_ms;
        int64_t written = BASE_TRY(fit(name_at));
        BASE_TRY(sql::run(conn,
                          "INSERT INTO groups ( group_id, name, name_at_ms, name_by, created_at_ms, created_by ) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          id, r.name, written, device_id_text(r.name_by), static_cast<int64_t>(r.created_at_ms),
                          device_id_text(r.created_by)));
        created = true;
      }
    }
    // Must be read before merge_member changes the rows, or a join of the watched device could not
    // be noticed.
    bool was_joined = BASE_TRY(member_state(conn, id, watch));
    bool members_changed = BASE_TRY(merge_member(conn, id, r.members, source, clamp));
    bool is_joined = BASE_TRY(member_state(conn, id, watch));
    // The order of these tests sets the priority: a new group reports Created even if the watched
    // device joined with it, and Joined hides a name change made in the same merge.
    if (created) return GroupMergeOutcome::Created;
    if (!was_joined && is_joined) return GroupMergeOutcome::Joined;
    if (name_changed || members_changed) return GroupMergeOutcome::Updated;
    return GroupMergeOutcome::Unchanged;
  });
  if (!outcome && unchanged) return GroupMergeOutcome::Unchanged;
  return outcome;
}

// Gives an empty optional if the group doesn't exist, and InvalidGroup if a stored row breaks the
// rules.
StoreResult<std::optional<StoredGroup>> load_group(Connection& conn, const base::Uuid& group_id) {
  StoredGroup g;
  g.group_id = group_id;
  int64_t name_at = 0, created_at = 0;
  std::string name_by, created_by;
  {
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT name, name_at_ms, name_by, created_at_ms, created_by FROM groups WHERE group_id = ?1", group_id));
    if (!BASE_TRY(st.step())) return std::optional<StoredGroup>();
    g.name = BASE_TRY(st.column_text(0));
    name_at = BASE_TRY(st.column_int(1));
    name_by = BASE_TRY(st.column_text(2));
    created_at = BASE_TRY(st.column_int(3));
    created_by = BASE_TRY(st.column_text(4));
  }
  {
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT device_id, state, updated_at_ms, updated_by FROM group_members WHERE group_id = ?1", group_id));
    while (BASE_TRY(st.step())) {
      StoredGroupMember m;
      auto device = st.column_text(0);
      auto state = st.column_int(1);
      auto at = st.column_int(2);
      auto by = st.column_text(3);
      if (!device || !state || !at || !by || (*state != 1 && *state != 2) || *at < 0) return invalid_group();
      m.device = BASE_TRY(parse(*device));
      m.updated_by = BASE_TRY(parse(*by));
      m.state = *state == 2 ? protocol::GroupMemberState::removed : protocol::GroupMemberState::joined;
      m.updated_at_ms = static_cast<uint64_t>(*at);
      g.members.push_back(m);
    }
  }
  // The query sets no order, and record_valid demands ascending device order, so a loaded group
  // must be sorted before it can be merged again.
  std::sort(g.members.begin(), g.members.end(),
            [](const StoredGroupMember& a, const StoredGroupMember& b) { return a.device < b.device; });
  if (name_at < 0 || created_at < 0) return invalid_group();
  g.name_at_ms = static_cast<uint64_t>(name_at);
  g.created_at_ms = static_cast<uint64_t>(created_at);
  g.name_by = BASE_TRY(parse(name_by));
  g.created_by = BASE_TRY(parse(created_by));
  if (protocol::validate_group_record(g) != protocol::GroupCheck::valid) return invalid_group();
  return std::optional<StoredGroup>(std::move(g));
}

// Collects the ids before loading, so the id query is finished when load_group runs its own. One
// group that fails to load fails the whole list.
StoreResult<std::vector<StoredGroup>> list_groups(Connection& conn) {
  std::vector<base::Uuid> ids;
  {
    auto st = BASE_TRY(conn.prepare("SELECT group_id FROM groups ORDER BY group_id"));
    while (BASE_TRY(st.step())) {
      auto b = BASE_TRY(st.column_blob(0));
      if (b.size() != 16) return invalid_group();
      base::Uuid id;
      std::copy(b.begin(), b.end(), id.begin());
      ids.push_back(id);
    }
  }
  std::vector<StoredGroup> out;
  for (const auto& id : ids)
    if (auto g = BASE_TRY(load_group(conn, id))) out.push_back(std::move(*g));
  return out;
}

// A removed member still has a row and thus counts as present: this never turns a removal back
// into membership. The result is true only if a row was added.
StoreResult<bool> add_member_if_absent(Connection& conn, const base::Uuid& group_id, const DeviceId& device,
                                       uint64_t updated_at_ms, const DeviceId& updated_by) {
  int64_t at = BASE_TRY(fit(updated_at_ms));
  int64_t added = BASE_TRY(sql::run(conn,
                                    "INSERT INTO group_members ( group_id, device_id, state, updated_at_ms, updated_by "
                                    ") VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(group_id, device_id) DO NOTHING",
                                    group_id, device_id_text(device), int64_t{1}, at, device_id_text(updated_by)));
  return added == 1;
}

// A missing group is a normal outcome, while a sender who isn't currently joined is an error.
// Storing the same message again gives Duplicate and keeps the first copy.
StoreResult<GroupMessageOutcome> store_message(Connection& conn, const StoredGroupMessage& m) {
  if (!message_valid(m)) return invalid_message();
  if (!BASE_TRY(sql::exists(conn, "SELECT 1 FROM groups WHERE group_id = ?1", m.group_id)))
    return GroupMessageOutcome::MissingGroup;
  if (!BASE_TRY(member_state(conn, m.group_id, device_id_text(m.sender)))) return invalid_message();
  int64_t added = BASE_TRY(insert_message(conn, m.group_id, m));
  return added == 1 ? GroupMessageOutcome::Stored : GroupMessageOutcome::Duplicate;
}

// Returns messages strictly older than before_ms, newest first, with message_id ordering those of
// equal time.
StoreResult<std::vector<StoredGroupMessage>> list_messages_before(Connection& conn, const base::Uuid& group_id,
                                                                  uint64_t before_ms, uint64_t limit) {
  // A larger limit would turn negative in the cast, and SQLite treats a negative LIMIT as no
  // limit.
  if (limit > kSignedMax) return invalid_message();
  int64_t before = BASE_TRY(fit(before_ms));
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT message_id, sender_device_id, created_at_ms, body FROM group_messages WHERE "
                                  "group_id = ?1 AND created_at_ms < ?2 ORDER BY created_at_ms DESC, message_id DESC "
                                  "LIMIT ?3",
                                  group_id, before, static_cast<int64_t>(limit)));
  std::vector<StoredGroupMessage> out;
  while (BASE_TRY(st.step())) {
    StoredGroupMessage m;
    m.group_id = group_id;
    auto id = st.column_blob(0);
    auto sender = st.column_text(1);
    auto at = st.column_int(2);
    if (!id || id->size() != 16 || !sender || !at || *at < 0) return invalid_group();
    std::copy(id->begin(), id->end(), m.message_id.begin());
    m.sender = BASE_TRY(parse(*sender));
    m.created_at_ms = static_cast<uint64_t>(*at);
    m.body = BASE_TRY(st.column_text(3));
    out.push_back(std::move(m));
  }
  return out;
}

// Records until when a history response from this device is welcome. Asking again replaces the
// earlier deadline.
StoreResult<void> mark_history_asked(Connection& conn, const base::Uuid& group_id, const DeviceId& device,
                                     uint64_t until_ms) {
  int64_t until = BASE_TRY(fit(until_ms));
  BASE_TRY(sql::run(conn, "INSERT OR REPLACE INTO runtime_metadata(key, value) VALUES (?1, ?2)",
                    history_marker_key(group_id, device_id_text(device)), until));
  return {};
}

// Accepts history only from a device that was asked, before its deadline, and while it is a joined
// member. Otherwise the response is ignored with a default outcome. A malformed message is an
// error and undoes the messages already inserted from the batch.
StoreResult<GroupHistoryOutcome> apply_history_response(Connection& conn, const DeviceId& responder,
                                                        const GroupHistoryResponse& response, uint64_t now_ms) {
  std::string responder_text = device_id_text(responder);
  std::string key = history_marker_key(response.group_id, responder_text);
  bool ignored = false;
  auto outcome = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<GroupHistoryOutcome> {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT value FROM runtime_metadata WHERE key = ?1", key));
    if (!BASE_TRY(st.step())) {
      ignored = true;
      return invalid_group();
    }
    int64_t deadline = BASE_TRY(st.column_int(0));
    if (deadline < 0) return invalid_group();
    // A deadline equal to now_ms has already passed.
    if (static_cast<uint64_t>(deadline) <= now_ms || !BASE_TRY(member_state(conn, response.group_id, responder_text))) {
      ignored = true;
      return invalid_group();
    }
    uint64_t stored = 0;
    for (const auto& m : response.messages) {
      if (!message_valid(m)) return invalid_message();
      // Either state will do, unlike in store_message, because history may hold messages from
      // members who have since been removed. Senders with no row at all are skipped.
      if (!BASE_TRY(sql::exists(conn, "SELECT 1 FROM group_members WHERE group_id = ?1 AND device_id = ?2",
                                response.group_id, device_id_text(m.sender))))
        continue;
      if (m.group_id != response.group_id) continue;
      // Adds 0 for a duplicate, so a batch of three with one duplicate and one unknown sender
      // reports 1.
      stored += static_cast<uint64_t>(BASE_TRY(insert_message(conn, response.group_id, m)));
    }
    // The marker stays after a partial response, so further parts are accepted until the deadline.
    if (response.complete) BASE_TRY(metadata::delete_key(conn, key));
    return GroupHistoryOutcome{true, stored};
  });
  if (!outcome && ignored) return GroupHistoryOutcome{};
  return outcome;
}

}  // namespace korvane::storage::group
