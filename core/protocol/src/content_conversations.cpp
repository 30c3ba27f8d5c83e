// Application content, the conversation arms: chat messages and their acknowledgements, group
// records, group messages and their history, and MLS key package refreshes.
#include "content_arm.hpp"

namespace korvane::application_wire::detail {

namespace {

// Parsing fills the views from the input and build fills them from the ChatMessage, so a ChatW
// must not outlive its source. Only the sender's text, when encoding, lives in the struct itself.
// A field that is not on the wire keeps its empty or zero default.
struct ChatW {
  ByteView message_id, conversation_id;
  DevText sender;
  uint64_t created_at_ms = 0;
  std::string_view body;
};
bool parse(ByteView in, int d, ChatW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.message_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_string(f, w.sender.v);
      case 4: return pb::read_u64(f, w.created_at_ms);
      case 5: return pb::read_string(f, w.body);
      // An unknown field does not stop the parse, but nothing keeps it, so write cannot give it
      // back and decode_arm's comparison ends in Malformed. A repeated field fails the same way,
      // since write puts out each of these fields at most once.
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ChatW& w) {
  // Fields go out in ascending number, and that order is part of the accepted format: the same
  // fields in another order parse but do not match. Empty and zero values are left out, so an
  // explicit zero time (bytes 20 00) is refused too.
  bytes_nz(s, 1, w.message_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.sender.v);
  u64_nz(s, 4, w.created_at_ms);
  text_nz(s, 5, w.body);
}
// Runs in both directions: through Arm::valid before encoding and at the end of convert when
// decoding. The limit counts bytes, not characters.
bool check(const ChatMessage& c) { return !c.body.empty() && c.body.size() <= kMaxMessageBody; }
void build(const ChatMessage& c, ChatW& w) {
  w.message_id = view(c.message_id);
  w.conversation_id = view(c.conversation_id);
  // The device id has no text form to borrow, so set() writes it into the buffer inside w and
  // points the view there.
  w.sender.set(c.sender);
  w.created_at_ms = c.created_at_ms;
  w.body = c.body;
}
bool convert(const ChatW& w, ChatMessage& c) {
  // The body has already passed the canonical check here, so a bad id or device text is reported
  // as InvalidContent, not Malformed.
  if (!to_id(w.message_id, c.message_id) || !to_id(w.conversation_id, c.conversation_id)) return false;
  if (!to_device(w.sender.v, c.sender)) return false;
  c.created_at_ms = w.created_at_ms;
  // Copied, because w.body points into the input and the decoded message has to stand without it.
  c.body = std::string(w.body);
  return check(c);
}

struct AckW {
  ByteView message_id;
  // 0 means the field was absent; convert takes only 1 and 2, so an acknowledgement without a
  // state is refused.
  int32_t state = 0;
};
bool parse(ByteView in, int d, AckW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.message_id);
      case 2: return pb::read_i32(f, w.state);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const AckW& w) {
  bytes_nz(s, 1, w.message_id);
  enum_nz(s, 2, w.state);
}
// build relies on this test having run, as it treats any state other than delivered as read.
bool check(const Acknowledgement& a) {
  return a.state == AcknowledgementState::delivered || a.state == AcknowledgementState::read;
}
void build(const Acknowledgement& a, AckW& w) {
  w.message_id = view(a.message_id);
  // Delivered goes out as the bytes 10 01 and read as 10 02; convert holds the reverse mapping,
  // and the two must change together.
  w.state = a.state == AcknowledgementState::delivered ? 1 : 2;
}
bool convert(const AckW& w, Acknowledgement& a) {
  if (w.state == 1)
    a.state = AcknowledgementState::delivered;
  else if (w.state == 2)
    a.state = AcknowledgementState::read;
  else
    return false;
  return to_id(w.message_id, a.message_id);
}

struct MemberW {
  DevText device;
  int32_t state = 0;
  uint64_t updated_at_ms = 0;
  // Both texts may point into the member's own buffers. DevText's copy re-points them, so members
  // stay valid when a vector copies them to new storage.
  DevText updated_by;
};
struct RecordW {
  ByteView group_id;
  std::string_view name;
  uint64_t name_at_ms = 0;
  DevText name_by;
  uint64_t created_at_ms = 0;
  DevText created_by;
  std::vector<MemberW> members;
};
bool parse(ByteView in, int d, MemberW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_string(f, w.device.v);
      case 2: return pb::read_i32(f, w.state);
      case 3: return pb::read_u64(f, w.updated_at_ms);
      case 4: return pb::read_string(f, w.updated_by.v);
      default: return true;
    }
  });
}
bool parse(ByteView in, int d, RecordW& w) {
  return pb::parse(in, d, [&](const Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.group_id);
      case 2: return pb::read_string(f, w.name);
      case 3: return pb::read_u64(f, w.name_at_ms);
      case 4: return pb::read_string(f, w.name_by.v);
      case 5: return pb::read_u64(f, w.created_at_ms);
      case 6: return pb::read_string(f, w.created_by.v);
      case 7:
        if (!f.is(pb::kLen)) return false;
        // Each occurrence of field 7 adds one member, even with a zero-length body. Such a member
        // keeps state 0, which convert refuses.
        w.members.emplace_back();
        // The reference from back() holds during the nested parse because that parse adds nothing
        // to members. The depth grows by one for the nested message.
        return parse(f.bytes, depth + 1, w.members.back());
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const MemberW& w) {
  text_nz(s, 1, w.device.v);
  enum_nz(s, 2, w.state);
  u64_nz(s, 3, w.updated_at_ms);
  text_nz(s, 4, w.updated_by.v);
}
template <class S>
void write(S& s, const RecordW& w) {
  bytes_nz(s, 1, w.group_id);
  text_nz(s, 2, w.name);
  u64_nz(s, 3, w.name_at_ms);
  text_nz(s, 4, w.name_by.v);
  u64_nz(s, 5, w.created_at_ms);
  text_nz(s, 6, w.created_by.v);
  // Members are written in the order they are held, after the other fields. A body with a member
  // record ahead of field 6 therefore fails the comparison, while the order among members is kept
  // as received.
  for (const auto& m : w.members) pb::message_field(s, 7, [&](auto& b) { write(b, m); });
}
// Whichever rule validate_group_record finds broken, the caller sees only InvalidContent.
bool check(const GroupRecord& r) { return validate_group_record(r) == GroupCheck::valid; }
void build(const GroupRecord& r, RecordW& w) {
  w.group_id = view(r.group_id);
  w.name = r.name;
  w.name_at_ms = r.name_at_ms;
  w.name_by.set(r.name_by);
  w.created_at_ms = r.created_at_ms;
  w.created_by.set(r.created_by);
  // Sized once before the loop, so the elements stay in place while set() points each text at its
  // element's buffer.
  w.members = std::vector<MemberW>(r.members.size());
  for (size_t i = 0; i < r.members.size(); ++i) {
    const auto& m = r.members[i];
    auto& mw = w.members[i];
    mw.device.set(m.device);
    mw.state = m.state == GroupMemberState::joined ? 1 : 2;
    mw.updated_at_ms = m.updated_at_ms;
    mw.updated_by.set(m.updated_by);
  }
}
// A failure can leave r partly filled; decode_arm then drops it and returns only the error.
bool convert(const RecordW& w, GroupRecord& r) {
  r.members.resize(w.members.size());
  for (size_t i = 0; i < w.members.size(); ++i) {
    const auto& mw = w.members[i];
    auto& m = r.members[i];
    if (mw.state == 1)
      m.state = GroupMemberState::joined;
    else if (mw.state == 2)
      m.state = GroupMemberState::removed;
    else
      return false;
    if (!to_device(mw.device.v, m.device) || !to_device(mw.updated_by.v, m.updated_by)) return false;
    m.updated_at_ms = mw.updated_at_ms;
  }
  if (!to_id(w.group_id, r.group_id)) return false;
  if (!to_device(w.name_by.v, r.name_by) || !to_device(w.created_by.v, r.created_by)) return false;
  r.name = std::string(w.name);
  r.name_at_ms = w.name_at_ms;
  r.created_at_ms = w.created_at_ms;
  // Comes last because the group rules need the whole record, members included.
  return check(r);
}

struct GroupMessageW {
  ByteView group_id, message_id;
  DevText sender;
  uint64_t created_at_ms = 0;
  std::string_view body;
};
bool parse(ByteView in, int d, GroupMessageW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.group_id);
      case 2: return pb::read_bytes(f, w.message_id);
      case 3: return pb::read_string(f, w.sender.v);
      case 4: return pb::read_u64(f, w.created_at_ms);
      case 5: return pb::read_string(f, w.body);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const GroupMessageW& w) {
  bytes_nz(s, 1, w.group_id);
  bytes_nz(s, 2, w.message_id);
  text_nz(s, 3, w.sender.v);
  u64_nz(s, 4, w.created_at_ms);
  text_nz(s, 5, w.body);
}
bool check(const GroupMessage& m) {
  // The time must lie between 1 and INT64_MAX: 0 is refused, and 2^63 turns negative as a signed
  // number and is refused too.
  return !m.body.empty() && m.body.size() <= kMaxMessageBody && positive_signed(m.created_at_ms);
}
// The wire form of one group message, for the arm itself and for every history element.
void group_message_to_wire(const GroupMessage& m, GroupMessageW& w) {
  w.group_id = view(m.group_id);
  w.message_id = view(m.message_id);
  w.sender.set(m.sender);
  w.created_at_ms = m.created_at_ms;
  w.body = m.body;
}
void build(const GroupMessage& m, GroupMessageW& w) { group_message_to_wire(m, w); }
// Also converts every element of a history response, so a message inside a history meets the same
// rules as one sent alone.
bool convert(const GroupMessageW& w, GroupMessage& m) {
  if (!to_id(w.group_id, m.group_id) || !to_id(w.message_id, m.message_id)) return false;
  if (!to_device(w.sender.v, m.sender)) return false;
  m.created_at_ms = w.created_at_ms;
  m.body = std::string(w.body);
  return check(m);
}

struct HistoryRequestW {
  ByteView group_id;
  uint64_t before_ms = 0;
  uint32_t limit = 0;
};
bool parse(ByteView in, int d, HistoryRequestW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.group_id);
      case 2: return pb::read_u64(f, w.before_ms);
      case 3: return pb::read_u32(f, w.limit);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const HistoryRequestW& w) {
  bytes_nz(s, 1, w.group_id);
  u64_nz(s, 2, w.before_ms);
  u64_nz(s, 3, w.limit);
}
bool check(const GroupHistoryRequest& r) {
  // A request without a limit parses as 0 and fails the lower bound. before_ms must be positive as
  // a signed number, like a message time.
  return r.limit >= 1 && r.limit <= kMaxHistoryLimit && positive_signed(r.before_ms);
}
void build(const GroupHistoryRequest& r, HistoryRequestW& w) {
  w.group_id = view(r.group_id);
  w.before_ms = r.before_ms;
  w.limit = r.limit;
}
bool convert(const HistoryRequestW& w, GroupHistoryRequest& r) {
  if (!to_id(w.group_id, r.group_id)) return false;
  r.before_ms = w.before_ms;
  r.limit = w.limit;
  return check(r);
}

struct HistoryResponseW {
  ByteView group_id;
  std::vector<GroupMessageW> messages;
  bool complete = false;
};
bool parse(ByteView in, int d, HistoryResponseW& w) {
  return pb::parse(in, d, [&](const Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.group_id);
      case 2:
        if (!f.is(pb::kLen)) return false;
        w.messages.emplace_back();
        return parse(f.bytes, depth + 1, w.messages.back());
      // Any nonzero number reads as true, but write only produces 1. The bytes 18 02 come back as
      // 18 01 and 18 00 comes back as nothing, so both are Malformed.
      case 3: return rd_bool(f, w.complete);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const HistoryResponseW& w) {
  bytes_nz(s, 1, w.group_id);
  for (const auto& m : w.messages) pb::message_field(s, 2, [&](auto& b) { write(b, m); });
  bool_nz(s, 3, w.complete);
}
// On encoding this is the only check the messages get, since build converts them without calling
// their own check.
bool check(const GroupHistoryResponse& r) { return validate_group_history(r) == GroupCheck::valid; }
void build(const GroupHistoryResponse& r, HistoryResponseW& w) {
  w.group_id = view(r.group_id);
  w.messages = std::vector<GroupMessageW>(r.messages.size());
  for (size_t i = 0; i < r.messages.size(); ++i) group_message_to_wire(r.messages[i], w.messages[i]);
  w.complete = r.complete;
}
bool convert(const HistoryResponseW& w, GroupHistoryResponse& r) {
  r.messages.resize(w.messages.size());
  // One message that does not convert refuses the whole response; none is skipped.
  for (size_t i = 0; i < w.messages.size(); ++i)
    if (!convert(w.messages[i], r.messages[i])) return false;
  if (!to_id(w.group_id, r.group_id)) return false;
  r.complete = w.complete;
  return check(r);
}

struct RefreshW {
  ByteView refresh_id, conversation_id, binding;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  // Owns the encoded binding that the binding view points at. It stays empty when decoding, where
  // the view points into the input. A plain copy of this struct would leave its view on the
  // source's storage.
  Bytes binding_bytes;  // storage when encoding
};
bool parse(ByteView in, int d, RefreshW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.refresh_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_bytes(f, w.binding);
      case 4: return pb::read_u64(f, w.created_at_ms);
      case 5: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const RefreshW& w) {
  bytes_nz(s, 1, w.refresh_id);
  bytes_nz(s, 2, w.conversation_id);
  bytes_nz(s, 3, w.binding);
  u64_nz(s, 4, w.created_at_ms);
  u64_nz(s, 5, w.expires_at_ms);
}
bool refresh_times_ok(uint64_t created, uint64_t expires) {
  // The order is tested before the subtraction, so the unsigned difference cannot wrap. Equal
  // times pass, as a lifetime of 0.
  return created != 0 && created <= expires && expires - created <= kMaxRefreshLifetimeMs;
}
// Used on the encoding side only; convert makes its own checks.
bool check(const MlsKeyPackageRefresh& r) {
  if (pb::all_zero(r.refresh_id) || r.created_at_ms == 0 || pb::all_zero(r.conversation_id)) return false;
  if (!refresh_times_ok(r.created_at_ms, r.expires_at_ms)) return false;
  if (!mls_bootstrap_wire::validate_binding(r.binding)) return false;
  // The sum is capped at UINT64_MAX, since a created time near the top would otherwise wrap to a
  // small number and make a valid issue time look too late.
  uint64_t latest = r.created_at_ms > UINT64_MAX - mls_bootstrap_wire::kFutureToleranceMs
                        ? UINT64_MAX
                        : r.created_at_ms + mls_bootstrap_wire::kFutureToleranceMs;
  // The binding may be issued after the refresh by up to the tolerance, inclusive, but must expire
  // strictly later than the refresh was created: with a creation time of 1000, a binding expiring
  // at 1000 fails and one at 1001 passes.
  return r.binding.issued_at_ms <= latest && r.created_at_ms < r.binding.expires_at_ms;
}
// The binding's encoding can still fail; that counts as a broken rule.
bool build_checked(const MlsKeyPackageRefresh& r, RefreshW& w) {
  auto b = mls_bootstrap_wire::encode_binding(r.binding, true);
  if (!b) return false;
  // The bytes must be in their final place before binding is set to view them below.
  w.binding_bytes = std::move(*b);
  w.refresh_id = view(r.refresh_id);
  w.conversation_id = view(r.conversation_id);
  w.binding = w.binding_bytes;
  w.created_at_ms = r.created_at_ms;
  w.expires_at_ms = r.expires_at_ms;
  return true;
}
bool convert(const RefreshW& w, MlsKeyPackageRefresh& r) {
  if (!to_id(w.refresh_id, r.refresh_id) || !to_id(w.conversation_id, r.conversation_id)) return false;
  // The canonical check compared the binding only as a run of bytes; its contents are first read
  // here.
  auto b = mls_bootstrap_wire::decode_binding(w.binding);
  if (!b) return false;
  r.binding = std::move(*b);
  // Sixteen zero bytes are not an empty field, so they survive the canonical check and have to be
  // refused here.
  if (pb::all_zero(r.refresh_id) || pb::all_zero(r.conversation_id)) return false;
  r.created_at_ms = w.created_at_ms;
  r.expires_at_ms = w.expires_at_ms;
  return refresh_times_ok(r.created_at_ms, r.expires_at_ms);
}

}  // namespace

// Each line must follow the check overload for its type, because Arm::valid looks that name up
// where the macro expands, and must precede the first use of the Arm. The numbers must agree with
// the routing in decode_content.
KORVANE_CONTENT_ARM(ChatMessage, ChatW, 1)
KORVANE_CONTENT_ARM(Acknowledgement, AckW, 2)
KORVANE_CONTENT_ARM(GroupRecord, RecordW, 15)
KORVANE_CONTENT_ARM(GroupMessage, GroupMessageW, 16)
KORVANE_CONTENT_ARM(GroupHistoryRequest, HistoryRequestW, 17)
KORVANE_CONTENT_ARM(GroupHistoryResponse, HistoryResponseW, 18)
KORVANE_CONTENT_ARM(MlsKeyPackageRefresh, RefreshW, 23)

base::Result<ApplicationContent, E> decode_conversation(uint32_t field, ByteView whole, ByteView body) {
  switch (field) {
    case Arm<ChatMessage>::field: return decode_arm<ChatMessage>(whole, body);
    case Arm<Acknowledgement>::field: return decode_arm<Acknowledgement>(whole, body);
    case Arm<GroupRecord>::field: return decode_arm<GroupRecord>(whole, body);
    case Arm<GroupMessage>::field: return decode_arm<GroupMessage>(whole, body);
    case Arm<GroupHistoryRequest>::field: return decode_arm<GroupHistoryRequest>(whole, body);
    case Arm<GroupHistoryResponse>::field: return decode_arm<GroupHistoryResponse>(whole, body);
    // Takes any number without a case above, so a new arm routed to this family needs its own case
    // or its body would be parsed as a refresh.
    default: return decode_arm<MlsKeyPackageRefresh>(whole, body);  // field 23
  }
}

// These overloads are what encode_content's visitor picks from by value type, and they let other
// files encode without seeing the wire forms.
base::Result<Bytes, E> encode(const ChatMessage& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const Acknowledgement& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const GroupRecord& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const GroupMessage& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const GroupHistoryRequest& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const GroupHistoryResponse& c) { return encode_arm(c); }
// Takes the build_checked branch of encode_arm_into, the one where building the wire form can
// fail.
base::Result<Bytes, E> encode(const MlsKeyPackageRefresh& c) { return encode_arm(c); }

}  // namespace korvane::application_wire::detail
