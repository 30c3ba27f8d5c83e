// Application content codec. Each arm has a borrowed wire form (views into the input, or into
// the core value being encoded) with one parser and one writer; the writer serves both the
// encoder and the decoder's canonical check, which replays it against the input byte by byte
// without allocating.
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include "pb.hpp"

#include <cstring>
#include <type_traits>
#include <vector>

namespace korvane::application_wire {

namespace {

using namespace protocol;
using base::ByteView;
using base::Bytes;
using base::unexpected;
using pb::Field;
using E = ApplicationWireError;

// ---- shared pieces ----

// A device id field: the text as read, or the text of a device being encoded.
struct DevText {
  std::string_view v;
  char buf[kDeviceIdTextLength];  // filled by set(); left unset for a text read from the input
  void set(const DeviceId& id) {
    encode_device_id(id, buf);
    v = std::string_view(buf, sizeof buf);
  }
  DevText() = default;
  // A copy of a written text points at its own buffer.
  DevText(const DevText& o) { *this = o; }
  DevText& operator=(const DevText& o) {
    if (o.v.data() != o.buf) {
      v = o.v;
      return *this;
    }
    std::memcpy(buf, o.buf, sizeof buf);
    v = std::string_view(buf, sizeof buf);
    return *this;
  }
};

bool positive_signed(uint64_t t) { return static_cast<int64_t>(t) >= 1; }
bool not_negative_signed(uint64_t t) { return static_cast<int64_t>(t) >= 0; }

bool to_id(ByteView b, Id16& out) { return pb::to_array(b, out); }
bool to_device(std::string_view t, DeviceId& out) {
  auto r = parse_device_id(t);
  if (!r) return false;
  out = *r;
  return true;
}
ByteView view(const Id16& id) { return ByteView(id.data(), id.size()); }
ByteView view(const Digest32& d) { return ByteView(d.data(), d.size()); }

template <class S>
void bytes_nz(S& s, uint32_t n, ByteView b) {
  pb::len_field_nz(s, n, b);
}
template <class S>
void text_nz(S& s, uint32_t n, std::string_view t) {
  pb::len_field_nz(s, n, t);
}
template <class S>
void u64_nz(S& s, uint32_t n, uint64_t v) {
  pb::varint_field_nz(s, n, v);
}
template <class S>
void enum_nz(S& s, uint32_t n, int32_t v) {
  pb::int32_field_nz(s, n, v);
}
template <class S>
void bool_nz(S& s, uint32_t n, bool v) {
  if (v) pb::varint_field(s, n, 1);
}

bool rd_bool(const Field& f, bool& out) {
  if (!f.is(pb::kVarint)) return false;
  out = f.value != 0;
  return true;
}

// Compares what a writer produces with the input, stopping at the first difference.
struct Matcher {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  explicit Matcher(ByteView in) : p(in.data()), end(in.data() + in.size()) {}
  void put(uint8_t b) {
    if (!ok) return;
    if (p == end || *p != b) {
      ok = false;
      return;
    }
    ++p;
  }
  void put(const uint8_t* d, size_t k) {
    if (!ok) return;
    // Texts and byte strings of the decoded message are views into the input itself: when the
    // writer hands back the very bytes at this position there is nothing to compare.
    if (static_cast<size_t>(end - p) < k || (k && d != p && std::memcmp(p, d, k) != 0)) {
      ok = false;
      return;
    }
    p += k;
  }
  bool matched() const { return ok && p == end; }
};

// ---- conversations ----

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
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ChatW& w) {
  bytes_nz(s, 1, w.message_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.sender.v);
  u64_nz(s, 4, w.created_at_ms);
  text_nz(s, 5, w.body);
}
bool check(const ChatMessage& c) { return !c.body.empty() && c.body.size() <= kMaxMessageBody; }
void build(const ChatMessage& c, ChatW& w) {
  w.message_id = view(c.message_id);
  w.conversation_id = view(c.conversation_id);
  w.sender.set(c.sender);
  w.created_at_ms = c.created_at_ms;
  w.body = c.body;
}
bool convert(const ChatW& w, ChatMessage& c) {
  if (!to_id(w.message_id, c.message_id) || !to_id(w.conversation_id, c.conversation_id)) return false;
  if (!to_device(w.sender.v, c.sender)) return false;
  c.created_at_ms = w.created_at_ms;
  c.body = std::string(w.body);
  return check(c);
}

struct AckW {
  ByteView message_id;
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
bool check(const Acknowledgement& a) {
  return a.state == AcknowledgementState::delivered || a.state == AcknowledgementState::read;
}
void build(const Acknowledgement& a, AckW& w) {
  w.message_id = view(a.message_id);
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
        w.members.emplace_back();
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
  for (const auto& m : w.members) pb::message_field(s, 7, [&](auto& b) { write(b, m); });
}
bool check(const GroupRecord& r) { return validate_group_record(r) == GroupCheck::valid; }
void build(const GroupRecord& r, RecordW& w) {
  w.group_id = view(r.group_id);
  w.name = r.name;
  w.name_at_ms = r.name_at_ms;
  w.name_by.set(r.name_by);
  w.created_at_ms = r.created_at_ms;
  w.created_by.set(r.created_by);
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
bool check(const GroupHistoryResponse& r) { return validate_group_history(r) == GroupCheck::valid; }
void build(const GroupHistoryResponse& r, HistoryResponseW& w) {
  w.group_id = view(r.group_id);
  w.messages = std::vector<GroupMessageW>(r.messages.size());
  for (size_t i = 0; i < r.messages.size(); ++i) group_message_to_wire(r.messages[i], w.messages[i]);
  w.complete = r.complete;
}
bool convert(const HistoryResponseW& w, GroupHistoryResponse& r) {
  r.messages.resize(w.messages.size());
  for (size_t i = 0; i < w.messages.size(); ++i)
    if (!convert(w.messages[i], r.messages[i])) return false;
  if (!to_id(w.group_id, r.group_id)) return false;
  r.complete = w.complete;
  return check(r);
}

struct RefreshW {
  ByteView refresh_id, conversation_id, binding;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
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
  return created != 0 && created <= expires && expires - created <= kMaxRefreshLifetimeMs;
}
bool check(const MlsKeyPackageRefresh& r) {
  if (pb::all_zero(r.refresh_id) || r.created_at_ms == 0 || pb::all_zero(r.conversation_id)) return false;
  if (!refresh_times_ok(r.created_at_ms, r.expires_at_ms)) return false;
  if (!mls_bootstrap_wire::validate_binding(r.binding)) return false;
  uint64_t latest = r.created_at_ms > UINT64_MAX - mls_bootstrap_wire::kFutureToleranceMs
                        ? UINT64_MAX
                        : r.created_at_ms + mls_bootstrap_wire::kFutureToleranceMs;
  return r.binding.issued_at_ms <= latest && r.created_at_ms < r.binding.expires_at_ms;
}
// The binding's encoding can still fail; that counts as a broken rule.
bool build_checked(const MlsKeyPackageRefresh& r, RefreshW& w) {
  auto b = mls_bootstrap_wire::encode_binding(r.binding, true);
  if (!b) return false;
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
  auto b = mls_bootstrap_wire::decode_binding(w.binding);
  if (!b) return false;
  r.binding = std::move(*b);
  if (pb::all_zero(r.refresh_id) || pb::all_zero(r.conversation_id)) return false;
  r.created_at_ms = w.created_at_ms;
  r.expires_at_ms = w.expires_at_ms;
  return refresh_times_ok(r.created_at_ms, r.expires_at_ms);
}

// ---- clipboard and files ----

struct PostW {
  ByteView post_id;
  DevText origin;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  std::string_view text;
  bool sensitive = false;
  uint64_t made_at_server_ms = 0;
};
bool parse(ByteView in, int d, PostW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.post_id);
      case 2: return pb::read_string(f, w.origin.v);
      case 3: return pb::read_u64(f, w.created_at_ms);
      case 4: return pb::read_u64(f, w.expires_at_ms);
      case 5: return pb::read_string(f, w.text);
      case 6: return rd_bool(f, w.sensitive);
      case 7: return pb::read_u64(f, w.made_at_server_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const PostW& w) {
  bytes_nz(s, 1, w.post_id);
  text_nz(s, 2, w.origin.v);
  u64_nz(s, 3, w.created_at_ms);
  u64_nz(s, 4, w.expires_at_ms);
  text_nz(s, 5, w.text);
  bool_nz(s, 6, w.sensitive);
  u64_nz(s, 7, w.made_at_server_ms);
}
bool check(const ClipboardPost& p) {
  if (pb::all_zero(p.post_id) || p.created_at_ms == 0) return false;
  uint64_t life = p.sensitive ? kSensitiveClipboardLifetimeMs : kClipboardLifetimeMs;
  if (p.created_at_ms + life < p.created_at_ms) return false;
  if (p.expires_at_ms != p.created_at_ms + life || !not_negative_signed(p.expires_at_ms)) return false;
  return !p.text.empty() && p.text.size() <= kMaxClipboardText;
}
void build(const ClipboardPost& p, PostW& w) {
  w.post_id = view(p.post_id);
  w.origin.set(p.origin_device_id);
  w.created_at_ms = p.created_at_ms;
  w.expires_at_ms = p.expires_at_ms;
  w.text = p.text;
  w.sensitive = p.sensitive;
  w.made_at_server_ms = p.made_at_server_ms.value_or(0);
}
bool convert(const PostW& w, ClipboardPost& p) {
  if (!to_id(w.post_id, p.post_id) || !to_device(w.origin.v, p.origin_device_id)) return false;
  p.created_at_ms = w.created_at_ms;
  p.expires_at_ms = w.expires_at_ms;
  p.text = std::string(w.text);
  p.sensitive = w.sensitive;
  if (w.made_at_server_ms) p.made_at_server_ms = w.made_at_server_ms;
  return check(p);
}

struct RemovalW {
  ByteView removal_id;
  DevText origin;
  ByteView content_hash;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
};
bool parse(ByteView in, int d, RemovalW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.removal_id);
      case 2: return pb::read_string(f, w.origin.v);
      case 3: return pb::read_bytes(f, w.content_hash);
      case 4: return pb::read_u64(f, w.created_at_ms);
      case 5: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const RemovalW& w) {
  bytes_nz(s, 1, w.removal_id);
  text_nz(s, 2, w.origin.v);
  bytes_nz(s, 3, w.content_hash);
  u64_nz(s, 4, w.created_at_ms);
  u64_nz(s, 5, w.expires_at_ms);
}
bool check(const ClipboardRemoval& r) {
  if (pb::all_zero(r.removal_id) || r.created_at_ms == 0 || pb::all_zero(r.content_hash)) return false;
  if (r.created_at_ms > UINT64_MAX - kRemovalLifetimeMs) return false;
  uint64_t end = r.created_at_ms + kRemovalLifetimeMs;
  return not_negative_signed(end) && r.expires_at_ms == end;
}
void build(const ClipboardRemoval& r, RemovalW& w) {
  w.removal_id = view(r.removal_id);
  w.origin.set(r.origin_device_id);
  w.content_hash = view(r.content_hash);
  w.created_at_ms = r.created_at_ms;
  w.expires_at_ms = r.expires_at_ms;
}
bool convert(const RemovalW& w, ClipboardRemoval& r) {
  if (!to_id(w.removal_id, r.removal_id) || !to_device(w.origin.v, r.origin_device_id)) return false;
  if (!pb::to_array(w.content_hash, r.content_hash)) return false;
  r.created_at_ms = w.created_at_ms;
  r.expires_at_ms = w.expires_at_ms;
  return check(r);
}

struct OfferW {
  ByteView transfer_id;
  std::string_view file_name;
  uint64_t size_bytes = 0;
  uint32_t chunk_bytes = 0;
  std::vector<ByteView> chunk_hashes;
  ByteView wrapped_transfer_key;
  DevText origin;
  uint64_t offered_at_ms = 0, expires_at_ms = 0;
  bool clipboard = false;
  uint64_t made_at_server_ms = 0;
};
bool parse(ByteView in, int d, OfferW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.transfer_id);
      case 2: return pb::read_string(f, w.file_name);
      case 3: return pb::read_u64(f, w.size_bytes);
      case 4: return pb::read_u32(f, w.chunk_bytes);
      case 5:
        if (!f.is(pb::kLen)) return false;
        w.chunk_hashes.push_back(f.bytes);
        return true;
      case 6: return pb::read_bytes(f, w.wrapped_transfer_key);
      case 7: return pb::read_string(f, w.origin.v);
      case 8: return pb::read_u64(f, w.offered_at_ms);
      case 9: return pb::read_u64(f, w.expires_at_ms);
      case 10: return rd_bool(f, w.clipboard);
      case 11: return pb::read_u64(f, w.made_at_server_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const OfferW& w) {
  bytes_nz(s, 1, w.transfer_id);
  text_nz(s, 2, w.file_name);
  u64_nz(s, 3, w.size_bytes);
  u64_nz(s, 4, w.chunk_bytes);
  for (ByteView h : w.chunk_hashes) pb::len_field(s, 5, h);
  bytes_nz(s, 6, w.wrapped_transfer_key);
  text_nz(s, 7, w.origin.v);
  u64_nz(s, 8, w.offered_at_ms);
  u64_nz(s, 9, w.expires_at_ms);
  bool_nz(s, 10, w.clipboard);
  u64_nz(s, 11, w.made_at_server_ms);
}
bool check(const FileOffer& o) { return validate_file_offer_limits(o) == FileOfferLimitCheck::valid; }
void build(const FileOffer& o, OfferW& w) {
  w.transfer_id = view(o.transfer_id);
  w.file_name = o.file_name;
  w.size_bytes = o.size_bytes;
  w.chunk_bytes = o.chunk_bytes;
  w.chunk_hashes.reserve(o.chunk_hashes.size());
  for (const auto& h : o.chunk_hashes) w.chunk_hashes.push_back(view(h));
  w.wrapped_transfer_key = o.wrapped_transfer_key;
  w.origin.set(o.origin_device_id);
  w.offered_at_ms = o.offered_at_ms;
  w.expires_at_ms = o.expires_at_ms;
  w.clipboard = o.clipboard;
  w.made_at_server_ms = o.made_at_server_ms.value_or(0);
}
bool convert(const OfferW& w, FileOffer& o) {
  o.chunk_hashes.resize(w.chunk_hashes.size());
  for (size_t i = 0; i < w.chunk_hashes.size(); ++i)
    if (!pb::to_array(w.chunk_hashes[i], o.chunk_hashes[i])) return false;
  if (!to_id(w.transfer_id, o.transfer_id) || !to_device(w.origin.v, o.origin_device_id)) return false;
  if (w.made_at_server_ms) o.made_at_server_ms = w.made_at_server_ms;
  o.file_name = std::string(w.file_name);
  o.size_bytes = w.size_bytes;
  o.chunk_bytes = w.chunk_bytes;
  o.wrapped_transfer_key.assign(w.wrapped_transfer_key.begin(), w.wrapped_transfer_key.end());
  o.offered_at_ms = w.offered_at_ms;
  o.expires_at_ms = w.expires_at_ms;
  o.clipboard = w.clipboard;
  return check(o);
}

struct ChunkRequestW {
  ByteView transfer_id;
  uint32_t chunk_index = 0;
};
bool parse(ByteView in, int d, ChunkRequestW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.transfer_id);
      case 2: return pb::read_u32(f, w.chunk_index);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ChunkRequestW& w) {
  bytes_nz(s, 1, w.transfer_id);
  u64_nz(s, 2, w.chunk_index);
}
bool check(const FileChunkRequest&) { return true; }
void build(const FileChunkRequest& r, ChunkRequestW& w) {
  w.transfer_id = view(r.transfer_id);
  w.chunk_index = r.chunk_index;
}
bool convert(const ChunkRequestW& w, FileChunkRequest& r) {
  r.chunk_index = w.chunk_index;
  return to_id(w.transfer_id, r.transfer_id);
}

struct ChunkW {
  ByteView transfer_id;
  uint32_t chunk_index = 0, frame_index = 0, frame_count = 0;
  ByteView bytes;
};
bool parse(ByteView in, int d, ChunkW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.transfer_id);
      case 2: return pb::read_u32(f, w.chunk_index);
      case 3: return pb::read_u32(f, w.frame_index);
      case 4: return pb::read_u32(f, w.frame_count);
      case 5: return pb::read_bytes(f, w.bytes);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ChunkW& w) {
  bytes_nz(s, 1, w.transfer_id);
  u64_nz(s, 2, w.chunk_index);
  u64_nz(s, 3, w.frame_index);
  u64_nz(s, 4, w.frame_count);
  bytes_nz(s, 5, w.bytes);
}
bool check(const FileChunk& c) { return c.bytes.size() <= kMaxFrameBytes; }
void build(const FileChunk& c, ChunkW& w) {
  w.transfer_id = view(c.transfer_id);
  w.chunk_index = c.chunk_index;
  w.frame_index = c.frame_index;
  w.frame_count = c.frame_count;
  w.bytes = c.bytes;
}
bool convert(const ChunkW& w, FileChunk& c) {
  if (w.bytes.size() > kMaxFrameBytes) return false;
  if (!to_id(w.transfer_id, c.transfer_id)) return false;
  c.chunk_index = w.chunk_index;
  c.frame_index = w.frame_index;
  c.frame_count = w.frame_count;
  c.bytes.assign(w.bytes.begin(), w.bytes.end());
  return true;
}

struct ControlW {
  ByteView transfer_id;
  int32_t action = 0;
  uint64_t at_ms = 0;
};
bool parse(ByteView in, int d, ControlW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.transfer_id);
      case 2: return pb::read_i32(f, w.action);
      case 3: return pb::read_u64(f, w.at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ControlW& w) {
  bytes_nz(s, 1, w.transfer_id);
  enum_nz(s, 2, w.action);
  u64_nz(s, 3, w.at_ms);
}
bool check(const FileTransferControl& c) {
  return static_cast<uint8_t>(c.action) <= static_cast<uint8_t>(FileTransferControlAction::source_unreadable);
}
void build(const FileTransferControl& c, ControlW& w) {
  w.transfer_id = view(c.transfer_id);
  w.action = static_cast<int32_t>(c.action) + 1;
  w.at_ms = c.at_ms;
}
bool convert(const ControlW& w, FileTransferControl& c) {
  if (!to_id(w.transfer_id, c.transfer_id)) return false;
  if (w.action < 1 || w.action > 4) return false;
  c.action = static_cast<FileTransferControlAction>(w.action - 1);
  c.at_ms = w.at_ms;
  return true;
}

// ---- capabilities, presence, profile ----

template <class S>
void packed(S& s, uint32_t n, const std::vector<int32_t>& codes) {
  if (codes.empty()) return;
  size_t len = 0;
  for (int32_t c : codes) len += pb::varint_size(static_cast<uint64_t>(static_cast<int64_t>(c)));
  pb::key(s, n, pb::kLen);
  pb::varint(s, len);
  for (int32_t c : codes) pb::varint(s, static_cast<uint64_t>(static_cast<int64_t>(c)));
}
bool rd_packed(const Field& f, std::vector<int32_t>& out) {
  return pb::read_repeated_i32(f, [&](int32_t v) { out.push_back(v); });
}

struct UpdateW {
  ByteView update_id, conversation_id;
  DevText grantor, grantee;
  int32_t capability = 0, action = 0;
  uint64_t revision = 0, created_at_ms = 0, expires_at_ms = 0;
};
bool parse(ByteView in, int d, UpdateW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.update_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_string(f, w.grantor.v);
      case 4: return pb::read_string(f, w.grantee.v);
      case 5: return pb::read_i32(f, w.capability);
      case 6: return pb::read_i32(f, w.action);
      case 7: return pb::read_u64(f, w.revision);
      case 8: return pb::read_u64(f, w.created_at_ms);
      case 9: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const UpdateW& w) {
  bytes_nz(s, 1, w.update_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.grantor.v);
  text_nz(s, 4, w.grantee.v);
  enum_nz(s, 5, w.capability);
  enum_nz(s, 6, w.action);
  u64_nz(s, 7, w.revision);
  u64_nz(s, 8, w.created_at_ms);
  u64_nz(s, 9, w.expires_at_ms);
}
// The retired capability code marks an update of a kind this version does not know.
bool unsupported(const UpdateW& w) { return w.capability == 9; }
bool check(const CapabilityUpdate& u) { return !check_capability_update(u); }
void build(const CapabilityUpdate& u, UpdateW& w) {
  w.update_id = view(u.update_id);
  w.conversation_id = view(u.conversation_id);
  w.grantor.set(u.grantor);
  w.grantee.set(u.grantee);
  w.capability = capability_code(u.capability);
  w.action = u.action == CapabilityAction::grant ? 1 : 2;
  w.revision = u.revision;
  w.created_at_ms = u.created_at_ms;
  w.expires_at_ms = u.expires_at_ms;
}
bool convert(const UpdateW& w, CapabilityUpdate& u) {
  if (!to_id(w.update_id, u.update_id) || !to_id(w.conversation_id, u.conversation_id)) return false;
  if (!to_device(w.grantor.v, u.grantor) || !to_device(w.grantee.v, u.grantee)) return false;
  auto cap = capability_from_code(w.capability);
  if (!cap) return false;
  u.capability = *cap;
  if (w.action != 1 && w.action != 2) return false;
  u.action = w.action == 1 ? CapabilityAction::grant : CapabilityAction::revoke;
  u.revision = w.revision;
  u.created_at_ms = w.created_at_ms;
  u.expires_at_ms = w.expires_at_ms;
  return check(u);
}

struct StateW {
  ByteView state_id, conversation_id;
  DevText grantor, grantee;
  uint64_t revision = 0;
  std::vector<int32_t> granted;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
};
bool parse(ByteView in, int d, StateW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.state_id);
      case 2: return pb::read_bytes(f, w.conversation_id);
      case 3: return pb::read_string(f, w.grantor.v);
      case 4: return pb::read_string(f, w.grantee.v);
      case 5: return pb::read_u64(f, w.revision);
      case 6: return rd_packed(f, w.granted);
      case 7: return pb::read_u64(f, w.created_at_ms);
      case 8: return pb::read_u64(f, w.expires_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const StateW& w) {
  bytes_nz(s, 1, w.state_id);
  bytes_nz(s, 2, w.conversation_id);
  text_nz(s, 3, w.grantor.v);
  text_nz(s, 4, w.grantee.v);
  u64_nz(s, 5, w.revision);
  packed(s, 6, w.granted);
  u64_nz(s, 7, w.created_at_ms);
  u64_nz(s, 8, w.expires_at_ms);
}
bool check(const CapabilityState& c) { return !check_capability_state(c); }
void build(const CapabilityState& c, StateW& w) {
  w.state_id = view(c.state_id);
  w.conversation_id = view(c.conversation_id);
  w.grantor.set(c.grantor);
  w.grantee.set(c.grantee);
  w.revision = c.revision;
  w.granted.reserve(c.granted.size());
  for (auto g : c.granted) w.granted.push_back(capability_code(g));
  w.created_at_ms = c.created_at_ms;
  w.expires_at_ms = c.expires_at_ms;
}
bool convert(const StateW& w, CapabilityState& c) {
  if (!to_id(w.state_id, c.state_id) || !to_id(w.conversation_id, c.conversation_id)) return false;
  if (!to_device(w.grantor.v, c.grantor) || !to_device(w.grantee.v, c.grantee)) return false;
  c.granted.reserve(w.granted.size());
  for (int32_t code : w.granted) {
    if (code == 9) continue;  // retired: dropped
    auto cap = capability_from_code(code);
    if (!cap) return false;
    c.granted.push_back(*cap);
  }
  c.revision = w.revision;
  c.created_at_ms = w.created_at_ms;
  c.expires_at_ms = w.expires_at_ms;
  return check(c);
}

struct BeaconW {
  DevText origin;
  int32_t state = 0;
  uint32_t battery_percent = 0;
  bool has_battery = false, charging = false, metered = false, has_metered = false;
  uint64_t updated_at_ms = 0;
};
bool parse(ByteView in, int d, BeaconW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_string(f, w.origin.v);
      case 2: return pb::read_i32(f, w.state);
      case 3: return pb::read_u32(f, w.battery_percent);
      case 4: return rd_bool(f, w.has_battery);
      case 5: return rd_bool(f, w.charging);
      case 6: return rd_bool(f, w.metered);
      case 7: return rd_bool(f, w.has_metered);
      case 8: return pb::read_u64(f, w.updated_at_ms);
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const BeaconW& w) {
  text_nz(s, 1, w.origin.v);
  enum_nz(s, 2, w.state);
  u64_nz(s, 3, w.battery_percent);
  bool_nz(s, 4, w.has_battery);
  bool_nz(s, 5, w.charging);
  bool_nz(s, 6, w.metered);
  bool_nz(s, 7, w.has_metered);
  u64_nz(s, 8, w.updated_at_ms);
}
bool check(const PresenceBeacon& b) {
  return positive_signed(b.updated_at_ms) && (!b.battery_percent || *b.battery_percent <= 100);
}
void build(const PresenceBeacon& b, BeaconW& w) {
  w.origin.set(b.origin);
  w.state = static_cast<int32_t>(b.state) + 1;
  w.has_battery = b.battery_percent.has_value();
  w.battery_percent = b.battery_percent.value_or(0);
  w.charging = b.charging.value_or(false);
  w.has_metered = b.metered.has_value();
  w.metered = b.metered.value_or(false);
  w.updated_at_ms = b.updated_at_ms;
}
bool convert(const BeaconW& w, PresenceBeacon& b) {
  if (!to_device(w.origin.v, b.origin)) return false;
  switch (w.state) {
    case 1: b.state = PresenceState::Active; break;
    case 3: b.state = PresenceState::Locked; break;
    case 4: b.state = PresenceState::Background; break;
    default: b.state = PresenceState::Idle;
  }
  if (w.has_battery) {
    if (w.battery_percent > 100) return false;
    b.battery_percent = static_cast<uint8_t>(w.battery_percent);
    b.charging = w.charging;
  }
  if (w.has_metered) b.metered = w.metered;
  b.updated_at_ms = w.updated_at_ms;
  return positive_signed(b.updated_at_ms);
}

struct ProfileW {
  ByteView profile_id;
  DevText origin;
  std::string_view label;
  int32_t platform = 0;
  ByteView hardware_key;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  std::string_view tailnet_address;
  std::string tailnet_text;  // storage when encoding
  uint32_t tailnet_port = 0;
  std::vector<int32_t> understood;
  bool relay_reachable = false;
  std::vector<std::string_view> lan_endpoints;
  std::vector<std::string> lan_texts;  // storage when encoding
};
bool parse(ByteView in, int d, ProfileW& w) {
  return pb::parse(in, d, [&](const Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, w.profile_id);
      case 2: return pb::read_string(f, w.origin.v);
      case 3: return pb::read_string(f, w.label);
      case 4: return pb::read_i32(f, w.platform);
      case 5: return pb::read_bytes(f, w.hardware_key);
      case 6: return pb::read_u64(f, w.created_at_ms);
      case 7: return pb::read_u64(f, w.expires_at_ms);
      case 8: return pb::read_string(f, w.tailnet_address);
      case 9: return pb::read_u32(f, w.tailnet_port);
      case 10: return rd_packed(f, w.understood);
      case 11: return rd_bool(f, w.relay_reachable);
      case 12: {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        w.lan_endpoints.push_back(t);
        return true;
      }
      default: return true;
    }
  });
}
template <class S>
void write(S& s, const ProfileW& w) {
  bytes_nz(s, 1, w.profile_id);
  text_nz(s, 2, w.origin.v);
  text_nz(s, 3, w.label);
  enum_nz(s, 4, w.platform);
  bytes_nz(s, 5, w.hardware_key);
  u64_nz(s, 6, w.created_at_ms);
  u64_nz(s, 7, w.expires_at_ms);
  text_nz(s, 8, w.tailnet_address);
  u64_nz(s, 9, w.tailnet_port);
  packed(s, 10, w.understood);
  bool_nz(s, 11, w.relay_reachable);
  for (auto t : w.lan_endpoints) pb::len_field(s, 12, base::as_bytes(t));
}
bool check(const DeviceProfile& p) { return validate_device_profile(p) == ProfileCheck::valid; }
void build(const DeviceProfile& p, ProfileW& w) {
  w.profile_id = view(p.profile_id);
  w.origin.set(p.origin);
  w.label = p.label;
  w.platform = static_cast<int32_t>(p.platform);
  w.hardware_key = view(p.hardware_key);
  w.created_at_ms = p.created_at_ms;
  w.expires_at_ms = p.expires_at_ms;
  if (p.tailnet_address) {
    w.tailnet_text = ip_text(*p.tailnet_address);
    w.tailnet_address = w.tailnet_text;
    w.tailnet_port = p.tailnet_port;
  }
  // The set in ascending code order, then the marker.
  bool seen[25] = {};
  for (auto c : p.understood) seen[capability_code(c)] = true;
  for (int32_t code = 1; code <= 24; ++code)
    if (seen[code]) w.understood.push_back(code);
  if (p.understands_marker) w.understood.push_back(kUnderstandsMarker);
  w.relay_reachable = p.relay_reachable;
  w.lan_texts.reserve(p.lan_endpoints.size());
  for (const auto& e : p.lan_endpoints) w.lan_texts.push_back(socket_address_text(e));
  for (const auto& t : w.lan_texts) w.lan_endpoints.push_back(t);
}
bool convert(const ProfileW& w, DeviceProfile& p) {
  if (!to_id(w.profile_id, p.profile_id) || !to_device(w.origin.v, p.origin)) return false;
  if (!pb::to_array(w.hardware_key, p.hardware_key)) return false;
  if (!w.tailnet_address.empty()) {
    auto a = parse_ip(w.tailnet_address);
    if (!a || w.tailnet_port > 65535) return false;
    p.tailnet_address = *a;
    p.tailnet_port = static_cast<uint16_t>(w.tailnet_port);
  }
  if (w.understood.size() > kMaxUnderstood) return false;
  bool seen[25] = {};
  for (int32_t code : w.understood) {
    if (code == kUnderstandsMarker) p.understands_marker = true;
    if (code == 9) continue;
    if (auto c = capability_from_code(code)) seen[capability_code(*c)] = true;
  }
  for (int32_t code = 1; code <= 24; ++code)
    if (seen[code]) p.understood.push_back(*capability_from_code(code));
  p.platform = w.platform >= 0 && w.platform <= 3 ? static_cast<DevicePlatform>(w.platform) : DevicePlatform::Unspecified;
  for (auto t : w.lan_endpoints) {
    if (p.lan_endpoints.size() == kMaxLanEndpoints) break;
    auto e = parse_socket_address(t);
    if (e && e->port != 0 && is_private_lan(e->address)) p.lan_endpoints.push_back(*e);
  }
  p.relay_reachable = w.relay_reachable;
  p.created_at_ms = w.created_at_ms;
  p.expires_at_ms = w.expires_at_ms;
  p.label = std::string(w.label);
  return check(p);
}

// ---- sessions ----

// One step message, described by the kinds of its fields 1, 2, ...: 'b' bytes, 's' string,
// 'u' 64-bit and 'w' 32-bit unsigned varint, 'e' enumeration, 'o' bool, and 'm' a repeated
// sub-message whose elements (described by item_kinds) are kept in items.
struct StepW {
  int index = -1;
  const char* kinds = "";
  const char* item_kinds = "";
  uint64_t num[12] = {};
  ByteView bytes[12];
  std::vector<StepW> items;
};
bool parse_step(ByteView in, int d, StepW& w) {
  size_t n = std::strlen(w.kinds);
  return pb::parse(in, d, [&](const Field& f, int depth) {
    if (f.number < 1 || f.number > n) return true;
    size_t i = f.number - 1;
    switch (w.kinds[i]) {
      case 'm': {
        if (!f.is(pb::kLen)) return false;
        StepW& item = w.items.emplace_back();
        item.kinds = w.item_kinds;
        return parse_step(f.bytes, depth + 1, item);
      }
      case 'b': return pb::read_bytes(f, w.bytes[i]);
      case 's': {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        w.bytes[i] = base::as_bytes(t);
        return true;
      }
      case 'u': return pb::read_u64(f, w.num[i]);
      case 'w': {
        uint32_t v;
        if (!pb::read_u32(f, v)) return false;
        w.num[i] = v;
        return true;
      }
      case 'e': {
        int32_t v;
        if (!pb::read_i32(f, v)) return false;
        w.num[i] = static_cast<uint64_t>(static_cast<int64_t>(v));
        return true;
      }
      default: {
        bool v;
        if (!rd_bool(f, v)) return false;
        w.num[i] = v;
        return true;
      }
    }
  });
}
template <class S>
void write_step(S& s, const StepW& w) {
  for (size_t i = 0; w.kinds[i]; ++i) {
    uint32_t n = static_cast<uint32_t>(i + 1);
    switch (w.kinds[i]) {
      case 'b':
      case 's': bytes_nz(s, n, w.bytes[i]); break;
      case 'o': bool_nz(s, n, w.num[i] != 0); break;
      case 'm':
        for (const auto& item : w.items) pb::message_field(s, n, [&](auto& b) { write_step(b, item); });
        break;
      default: u64_nz(s, n, w.num[i]); break;  // enumerations are kept sign-extended
    }
  }
}
int32_t step_enum(const StepW& w, size_t i) { return static_cast<int32_t>(static_cast<uint32_t>(w.num[i])); }

enum class Layout : uint8_t { hotspot, operation, media };

// The header every session message shares, then the step oneof from field 10.
struct SessionW {
  Layout layout;
  const char* const* step_kinds;
  int step_count;
  const char* item_kinds;  // elements of a step's repeated sub-message
  ByteView record_id, conversation_id, third_id;  // third: session or operation id
  DevText origin;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  StepW step;
  SessionW(Layout l, const char* const* kinds, int count, const char* items = "")
      : layout(l), step_kinds(kinds), step_count(count), item_kinds(items) {}
};
void set_step(SessionW& w, int index) {
  w.step.index = index;
  w.step.kinds = w.step_kinds[index];
  w.step.item_kinds = w.item_kinds;
}
bool parse(ByteView in, int d, SessionW& w) {
  return pb::parse(in, d, [&](const Field& f, int depth) {
    uint32_t n = f.number;
    if (n >= 10) {
      if (n - 10 >= static_cast<uint32_t>(w.step_count)) return true;
      // A second step, the same or another, is never canonical.
      if (!f.is(pb::kLen) || w.step.index >= 0) return false;
      set_step(w, static_cast<int>(n - 10));
      return parse_step(f.bytes, depth + 1, w.step);
    }
    switch (w.layout) {
      case Layout::media:
        switch (n) {
          case 1: return pb::read_bytes(f, w.record_id);
          case 2: return pb::read_bytes(f, w.conversation_id);
          case 3: return pb::read_bytes(f, w.third_id);
          case 4: return pb::read_string(f, w.origin.v);
          case 5: return pb::read_u64(f, w.created_at_ms);
          case 6: return pb::read_u64(f, w.expires_at_ms);
          default: return true;
        }
      default:
        switch (n) {
          case 1: return pb::read_bytes(f, w.record_id);
          case 2: return pb::read_bytes(f, w.conversation_id);
          case 3: return pb::read_string(f, w.origin.v);
          case 4: return pb::read_u64(f, w.created_at_ms);
          case 5: return pb::read_u64(f, w.expires_at_ms);
          case 6: return w.layout == Layout::operation ? pb::read_bytes(f, w.third_id) : true;
          default: return true;
        }
    }
  });
}
template <class S>
void write(S& s, const SessionW& w) {
  bytes_nz(s, 1, w.record_id);
  bytes_nz(s, 2, w.conversation_id);
  if (w.layout == Layout::media) {
    bytes_nz(s, 3, w.third_id);
    text_nz(s, 4, w.origin.v);
    u64_nz(s, 5, w.created_at_ms);
    u64_nz(s, 6, w.expires_at_ms);
  } else {
    text_nz(s, 3, w.origin.v);
    u64_nz(s, 4, w.created_at_ms);
    u64_nz(s, 5, w.expires_at_ms);
    if (w.layout == Layout::operation) bytes_nz(s, 6, w.third_id);
  }
  if (w.step.index >= 0)
    pb::message_field(s, static_cast<uint32_t>(10 + w.step.index), [&](auto& b) { write_step(b, w.step); });
}

// The fixed lifetime of a session message, with every identifier set.
bool session_time_ok(uint64_t created, uint64_t expires) {
  uint64_t end = created + kSessionLifetimeMs;
  return end > kSessionLifetimeMs && expires == end && not_negative_signed(expires);
}

// Header of a decoded session: 0 when a step is there to convert, 1 when invalid, 2 when the
// message has no step (a kind this version does not know).
template <class Core>
int session_head(const SessionW& w, Core& c, Id16* third) {
  if (!to_id(w.record_id, c.record_id) || !to_id(w.conversation_id, c.conversation_id)) return 1;
  if (third && !to_id(w.third_id, *third)) return 1;
  if (!to_device(w.origin.v, c.origin_device_id)) return 1;
  if (w.step.index < 0) return 2;
  c.created_at_ms = w.created_at_ms;
  c.expires_at_ms = w.expires_at_ms;
  return 0;
}
template <class Core>
void build_head(const Core& c, const Id16* third, SessionW& w) {
  w.record_id = view(c.record_id);
  w.conversation_id = view(c.conversation_id);
  if (third) w.third_id = view(*third);
  w.origin.set(c.origin_device_id);
  w.created_at_ms = c.created_at_ms;
  w.expires_at_ms = c.expires_at_ms;
}

const char* const kHotspotSteps[] = {"b", "", "o", "e", "", "u", ""};
const char* const kSessionLockSteps[] = {"", "e", "oo"};
const char* const kMicrophoneSteps[] = {"", "ewwwbbb", "oe", "e", "o"};

struct HotspotW : SessionW {
  HotspotW() : SessionW(Layout::hotspot, kHotspotSteps, 7) {}
};
struct SessionLockW : SessionW {
  SessionLockW() : SessionW(Layout::operation, kSessionLockSteps, 3) {}
};
struct MicrophoneW : SessionW {
  MicrophoneW() : SessionW(Layout::media, kMicrophoneSteps, 5) {}
};

bool check(const Hotspot& h) {
  if (auto* link = std::get_if<HotspotLink>(&h.step); link && pb::all_zero(link->announce_key)) return false;
  if (pb::all_zero(h.record_id) || pb::all_zero(h.conversation_id)) return false;
  return session_time_ok(h.created_at_ms, h.expires_at_ms);
}
void build(const Hotspot& h, HotspotW& w) {
  build_head(h, nullptr, w);
  set_step(w, static_cast<int>(h.step.index()));
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, HotspotLink>) w.step.bytes[0] = view(st.announce_key);
        if constexpr (std::is_same_v<T, HotspotRequest>) w.step.num[0] = st.manual;
        if constexpr (std::is_same_v<T, HotspotAck>) w.step.num[0] = st.outcome;
        if constexpr (std::is_same_v<T, HotspotUsage>) w.step.num[0] = st.bytes;
      },
      h.step);
}
int convert_session(const HotspotW& w, Hotspot& h) {
  if (int r = session_head(w, h, nullptr)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      HotspotLink l;
      if (!pb::to_array(st.bytes[0], l.announce_key) || pb::all_zero(l.announce_key)) return 1;
      h.step = l;
      break;
    }
    case 1: h.step = HotspotUnlink{}; break;
    case 2: h.step = HotspotRequest{st.num[0] != 0}; break;
    case 3: {
      int32_t o = step_enum(st, 0);
      h.step = HotspotAck{static_cast<HotspotAckOutcome>(o >= 1 && o <= 5 ? o : 0)};
      break;
    }
    case 4: h.step = HotspotOnline{}; break;
    case 5: h.step = HotspotUsage{st.num[0]}; break;
    default: h.step = HotspotOffline{}; break;
  }
  return check(h) ? 0 : 1;
}

bool check(const SessionLock& l) {
  if (pb::all_zero(l.record_id) || pb::all_zero(l.conversation_id) || pb::all_zero(l.operation_id)) return false;
  int64_t end = static_cast<int64_t>(l.created_at_ms + kSessionLifetimeMs);
  return end >= 30001 && l.created_at_ms <= uint64_t{INT64_MAX} - kSessionLifetimeMs &&
         l.expires_at_ms == l.created_at_ms + kSessionLifetimeMs;
}
void build(const SessionLock& l, SessionLockW& w) {
  build_head(l, &l.operation_id, w);
  set_step(w, static_cast<int>(l.step.index()));
  if (auto* r = std::get_if<SessionLockResult>(&l.step)) w.step.num[0] = static_cast<uint64_t>(r->outcome) + 1;
  if (auto* st = std::get_if<SessionLockState>(&l.step)) {
    w.step.num[0] = st->locked;
    w.step.num[1] = st->available;
  }
}
int convert_session(const SessionLockW& w, SessionLock& l) {
  if (int r = session_head(w, l, &l.operation_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: l.step = SessionLockRequest{}; break;
    case 1: {
      int32_t o = step_enum(st, 0);
      l.step = SessionLockResult{o >= 1 && o <= 5 ? static_cast<SessionLockOutcome>(o - 1) : SessionLockOutcome::unavailable};
      break;
    }
    default: l.step = SessionLockState{st.num[0] != 0, st.num[1] != 0}; break;
  }
  return check(l) ? 0 : 1;
}

MicrophoneStopReason mic_reason(int32_t code) {
  return code >= 1 && code <= 10 ? static_cast<MicrophoneStopReason>(code) : MicrophoneStopReason::unspecified;
}
bool check(const MicrophoneSession& m) {
  if (auto* o = std::get_if<MicrophoneOffer>(&m.step); o && (pb::all_zero(o->key) || o->media_salt == o->feedback_salt))
    return false;
  if (pb::all_zero(m.record_id) || pb::all_zero(m.conversation_id) || pb::all_zero(m.session_id)) return false;
  return session_time_ok(m.created_at_ms, m.expires_at_ms);
}
void build(const MicrophoneSession& m, MicrophoneW& w) {
  build_head(m, &m.session_id, w);
  set_step(w, static_cast<int>(m.step.index()));
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, MicrophoneOffer>) {
          w.step.num[0] = 1;  // 16-bit little-endian PCM
          w.step.num[1] = 48000;
          w.step.num[2] = 1;
          w.step.num[3] = 10;
          w.step.bytes[4] = view(st.key);
          w.step.bytes[5] = ByteView(st.media_salt.data(), 4);
          w.step.bytes[6] = ByteView(st.feedback_salt.data(), 4);
        }
        if constexpr (std::is_same_v<T, MicrophoneAnswer>) {
          w.step.num[0] = st.accepted;
          w.step.num[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, MicrophoneStop>) w.step.num[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, MicrophonePause>) w.step.num[0] = st.paused;
      },
      m.step);
}
int convert_session(const MicrophoneW& w, MicrophoneSession& m) {
  if (int r = session_head(w, m, &m.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: m.step = MicrophoneRequest{}; break;
    case 1: {
      if (step_enum(st, 0) != 1 || st.num[1] != 48000 || st.num[2] != 1 || st.num[3] != 10) return 1;
      MicrophoneOffer o;
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.media_salt) ||
          !pb::to_array(st.bytes[6], o.feedback_salt))
        return 1;
      m.step = o;
      break;
    }
    case 2: m.step = MicrophoneAnswer{st.num[0] != 0, mic_reason(step_enum(st, 1))}; break;
    case 3: m.step = MicrophoneStop{mic_reason(step_enum(st, 0))}; break;
    default: m.step = MicrophonePause{st.num[0] != 0}; break;
  }
  return check(m) ? 0 : 1;
}


const char* const kMirrorSteps[] = {"oww", "ewwwbbbbbo", "oe", "e", "o"};
const char* const kWebcamSteps[] = {"ewww", "ewwwebbb", "oe", "e", "e"};
struct MirrorW : SessionW {
  MirrorW() : SessionW(Layout::media, kMirrorSteps, 5) {}
};
struct WebcamW : SessionW {
  WebcamW() : SessionW(Layout::media, kWebcamSteps, 5) {}
};
ByteView salt_view(const Salt4& s) { return ByteView(s.data(), s.size()); }

bool check(const MirrorSession& m) { return validate_mirror_session(m); }
void build(const MirrorSession& m, MirrorW& w) {
  build_head(m, &m.session_id, w);
  set_step(w, static_cast<int>(m.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, MirrorRequest>) {
          n[0] = st.want_control;
          n[1] = st.max_long_side;
          n[2] = st.max_fps;
        }
        if constexpr (std::is_same_v<T, MirrorOffer>) {
          n[0] = 1;  // H.264
          n[1] = st.width;
          n[2] = st.height;
          n[3] = st.fps;
          b[4] = view(st.key);
          b[5] = salt_view(st.media_salt);
          b[6] = salt_view(st.feedback_salt);
          b[7] = salt_view(st.input_salt);
          b[8] = salt_view(st.status_salt);
          n[9] = st.control_allowed;
        }
        if constexpr (std::is_same_v<T, MirrorAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, MirrorStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, MirrorControlChanged>) n[0] = st.allowed;
      },
      m.step);
}
MirrorStopReason mirror_reason(int32_t c) {
  return c >= 0 && c <= 17 ? static_cast<MirrorStopReason>(c) : MirrorStopReason::unspecified;
}
int convert_session(const MirrorW& w, MirrorSession& m) {
  if (int r = session_head(w, m, &m.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: m.step = MirrorRequest{static_cast<uint32_t>(st.num[1]), static_cast<uint32_t>(st.num[2]), st.num[0] != 0}; break;
    case 1: {
      if (step_enum(st, 0) != 1) return 1;
      MirrorOffer o;
      o.width = static_cast<uint32_t>(st.num[1]);
      o.height = static_cast<uint32_t>(st.num[2]);
      o.fps = static_cast<uint32_t>(st.num[3]);
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.media_salt) ||
          !pb::to_array(st.bytes[6], o.feedback_salt) || !pb::to_array(st.bytes[7], o.input_salt) ||
          !pb::to_array(st.bytes[8], o.status_salt))
        return 1;
      o.control_allowed = st.num[9] != 0;
      m.step = o;
      break;
    }
    case 2: m.step = MirrorAnswer{st.num[0] != 0, mirror_reason(step_enum(st, 1))}; break;
    case 3: m.step = MirrorStop{mirror_reason(step_enum(st, 0))}; break;
    default: m.step = MirrorControlChanged{st.num[0] != 0}; break;
  }
  return check(m) ? 0 : 1;
}

bool check(const WebcamSession& s) { return validate_webcam_session(s); }
uint64_t facing_code(WebcamFacing f) { return f == WebcamFacing::front ? 1 : 2; }
bool to_facing(int32_t code, WebcamFacing& f) {
  if (code != 1 && code != 2) return false;
  f = code == 1 ? WebcamFacing::front : WebcamFacing::back;
  return true;
}
WebcamStopReason webcam_reason(int32_t c) {
  return c >= 0 && c <= 14 ? static_cast<WebcamStopReason>(c) : WebcamStopReason::unspecified;
}
void build(const WebcamSession& s, WebcamW& w) {
  build_head(s, &s.session_id, w);
  set_step(w, static_cast<int>(s.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, WebcamRequest>) {
          n[0] = facing_code(st.facing);
          n[1] = st.max_width;
          n[2] = st.max_height;
          n[3] = st.fps;
        }
        if constexpr (std::is_same_v<T, WebcamOffer>) {
          n[0] = 1;  // H.264
          n[1] = st.width;
          n[2] = st.height;
          n[3] = st.fps;
          n[4] = facing_code(st.facing);
          b[5] = view(st.key);
          b[6] = salt_view(st.media_salt);
          b[7] = salt_view(st.feedback_salt);
        }
        if constexpr (std::is_same_v<T, WebcamAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, WebcamStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, WebcamSwitch>) n[0] = facing_code(st.facing);
      },
      s.step);
}
int convert_session(const WebcamW& w, WebcamSession& s) {
  if (int r = session_head(w, s, &s.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      WebcamRequest q;
      if (!to_facing(step_enum(st, 0), q.facing)) return 1;
      q.max_width = static_cast<uint32_t>(st.num[1]);
      q.max_height = static_cast<uint32_t>(st.num[2]);
      q.fps = static_cast<uint32_t>(st.num[3]);
      s.step = q;
      break;
    }
    case 1: {
      WebcamOffer o;
      if (step_enum(st, 0) != 1 || !to_facing(step_enum(st, 4), o.facing)) return 1;
      o.width = static_cast<uint32_t>(st.num[1]);
      o.height = static_cast<uint32_t>(st.num[2]);
      o.fps = static_cast<uint32_t>(st.num[3]);
      if (!pb::to_array(st.bytes[5], o.key) || !pb::to_array(st.bytes[6], o.media_salt) ||
          !pb::to_array(st.bytes[7], o.feedback_salt))
        return 1;
      s.step = o;
      break;
    }
    case 2: s.step = WebcamAnswer{st.num[0] != 0, webcam_reason(step_enum(st, 1))}; break;
    case 3: s.step = WebcamStop{webcam_reason(step_enum(st, 0))}; break;
    default: {
      WebcamSwitch sw;
      if (!to_facing(step_enum(st, 0), sw.facing)) return 1;
      s.step = sw;
    }
  }
  return check(s) ? 0 : 1;
}

const char* const kUnlockSteps[] = {"bb", "e", "o", "", "buo", "bb", "e", ""};
struct UnlockW : SessionW {
  UnlockW() : SessionW(Layout::operation, kUnlockSteps, 8) {}
};
bool check(const Unlock& u) { return validate_unlock_step(u) == UnlockCheck::valid; }
void build(const Unlock& u, UnlockW& w) {
  build_head(u, &u.operation_id, w);
  set_step(w, static_cast<int>(u.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, UnlockEnrol>) {
          b[0] = st.public_key;
          b[1] = st.proof;
        }
        if constexpr (std::is_same_v<T, UnlockEnrolled>) n[0] = static_cast<uint64_t>(st.outcome) + 1;
        if constexpr (std::is_same_v<T, UnlockLockState>) n[0] = st.locked;
        if constexpr (std::is_same_v<T, UnlockChallenge>) {
          b[0] = view(st.nonce);
          n[1] = st.valid_until_ms;
          n[2] = st.advertised;
        }
        if constexpr (std::is_same_v<T, UnlockApprove>) {
          b[0] = view(st.nonce);
          b[1] = st.signature;
        }
        if constexpr (std::is_same_v<T, UnlockResult>) n[0] = static_cast<uint64_t>(st.outcome) + 1;
      },
      u.step);
}
int convert_session(const UnlockW& w, Unlock& u) {
  if (int r = session_head(w, u, &u.operation_id)) return r;
  const StepW& st = w.step;
  auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  switch (st.index) {
    case 0: u.step = UnlockEnrol{copy(st.bytes[0]), copy(st.bytes[1])}; break;
    case 1: {
      int32_t o = step_enum(st, 0);
      if (o < 1 || o > 4) return 2;  // an outcome of a newer version
      u.step = UnlockEnrolled{static_cast<UnlockEnrolOutcome>(o - 1)};
      break;
    }
    case 2: u.step = UnlockLockState{st.num[0] != 0}; break;
    case 3: u.step = UnlockRequest{}; break;
    case 4: {
      UnlockChallenge c;
      if (!pb::to_array(st.bytes[0], c.nonce)) return 1;
      c.valid_until_ms = st.num[1];
      c.advertised = st.num[2] != 0;
      u.step = c;
      break;
    }
    case 5: {
      UnlockApprove a;
      if (!pb::to_array(st.bytes[0], a.nonce)) return 1;
      a.signature = copy(st.bytes[1]);
      u.step = std::move(a);
      break;
    }
    case 6: {
      int32_t o = step_enum(st, 0);
      if (o < 1 || o > 9) return 2;
      u.step = UnlockResult{static_cast<UnlockOutcome>(o - 1)};
      break;
    }
    default: u.step = UnlockForget{}; break;
  }
  return check(u) ? 0 : 1;
}

const char* const kAudioSteps[] = {"ewwwbb", "oe", "e", "", "su", "w", "o", "e"};
struct AudioW : SessionW {
  AudioW() : SessionW(Layout::media, kAudioSteps, 8) {}
};
bool check(const AudioSession& a) { return validate_bluetooth_step(a); }
void build(const AudioSession& a, AudioW& w) {
  build_head(a, &a.session_id, w);
  set_step(w, static_cast<int>(a.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, AudioOffer>) {
          n[0] = 1;  // 16-bit little-endian PCM
          n[1] = 48000;
          n[2] = 2;
          n[3] = 10;
          b[4] = view(st.key);
          b[5] = salt_view(st.salt);
        }
        if constexpr (std::is_same_v<T, AudioAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, AudioStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, BluetoothWindowOpen>) {
          b[0] = base::as_bytes(st.adapter_address);
          n[1] = st.closes_at_ms;
        }
        if constexpr (std::is_same_v<T, BluetoothPasskey>) n[0] = st.passkey;
        if constexpr (std::is_same_v<T, BluetoothConnect>) n[0] = st.connect;
        if constexpr (std::is_same_v<T, BluetoothState>) n[0] = static_cast<uint64_t>(st.state) + 1;
      },
      a.step);
}
SpeakerStopReason speaker_reason(int32_t c) {
  return c >= 1 && c <= 9 ? static_cast<SpeakerStopReason>(c) : SpeakerStopReason::unspecified;
}
int convert_session(const AudioW& w, AudioSession& a) {
  if (int r = session_head(w, a, &a.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      if (step_enum(st, 0) != 1 || st.num[1] != 48000 || st.num[2] != 2 || st.num[3] != 10) return 1;
      AudioOffer o;
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.salt)) return 1;
      a.step = o;
      break;
    }
    case 1: a.step = AudioAnswer{st.num[0] != 0, speaker_reason(step_enum(st, 1))}; break;
    case 2: a.step = AudioStop{speaker_reason(step_enum(st, 0))}; break;
    case 3: a.step = BluetoothRequest{}; break;
    case 4: a.step = BluetoothWindowOpen{std::string(base::as_text(st.bytes[0])), st.num[1]}; break;
    case 5: a.step = BluetoothPasskey{static_cast<uint32_t>(st.num[0])}; break;
    case 6: a.step = BluetoothConnect{st.num[0] != 0}; break;
    default: {
      int32_t c = step_enum(st, 0);
      if (c < 1 || c > 5) return 1;
      a.step = BluetoothState{static_cast<BluetoothSpeakerState>(c - 1)};
    }
  }
  return check(a) ? 0 : 1;
}

// Coding: every step but the enrolment ones names its session in field 1; a list carries one
// entry message per session.
const char* const kCodingSteps[] = {"m", "sos", "su", "seb", "s", "s", "sbu", "sbb", "sebu", "bb", "e", ""};
const char* const kCodingEntry = "sssssuesoww";
struct CodingW : SessionW {
  CodingW() : SessionW(Layout::operation, kCodingSteps, 12, kCodingEntry) {}
};
bool check(const Coding& c) { return validate_coding_step(c) == CodingCheck::valid; }
uint64_t outcome_code(CodingOutcome o) { return static_cast<uint64_t>(o) + 1; }
CodingOutcome coding_outcome(int32_t c) {
  return c >= 1 && c <= 7 ? static_cast<CodingOutcome>(c - 1) : CodingOutcome::unavailable;
}
void build(const Coding& c, CodingW& w) {
  build_head(c, &c.operation_id, w);
  set_step(w, static_cast<int>(c.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (requires { st.session_id; }) b[0] = base::as_bytes(st.session_id);
        if constexpr (std::is_same_v<T, CodingList>) {
          w.step.items.resize(st.sessions.size());
          for (size_t i = 0; i < st.sessions.size(); ++i) {
            const auto& e = st.sessions[i];
            auto& item = w.step.items[i];
            item.kinds = kCodingEntry;
            item.bytes[0] = base::as_bytes(e.session_id);
            item.bytes[1] = base::as_bytes(e.tool);
            item.bytes[2] = base::as_bytes(e.tool_name);
            item.bytes[3] = base::as_bytes(e.tool_version);
            item.bytes[4] = base::as_bytes(e.folder);
            item.num[5] = e.started_at_ms;
            item.num[6] = static_cast<uint64_t>(e.state) + 1;
            item.bytes[7] = base::as_bytes(e.attention);
            item.num[8] = e.alerts_full;
            item.num[9] = e.cols;
            item.num[10] = e.rows;
          }
        }
        if constexpr (std::is_same_v<T, CodingAttention>) {
          n[1] = st.urgent;
          b[2] = base::as_bytes(st.text);
        }
        if constexpr (std::is_same_v<T, CodingAttach>) n[1] = st.from_offset;
        if constexpr (std::is_same_v<T, CodingAttached>) {
          n[1] = outcome_code(st.outcome);
          b[2] = view(st.stream_key);
        }
        if constexpr (std::is_same_v<T, CodingLeaseChallenge>) {
          b[1] = view(st.nonce);
          n[2] = st.until_ms;
        }
        if constexpr (std::is_same_v<T, CodingLeaseProof>) {
          b[1] = view(st.nonce);
          b[2] = st.signature;
        }
        if constexpr (std::is_same_v<T, CodingLeaseResult>) {
          n[1] = outcome_code(st.outcome);
          b[2] = view(st.lease_id);
          n[3] = st.until_ms;
        }
        if constexpr (std::is_same_v<T, CodingEnrol>) {
          b[0] = st.public_key;
          b[1] = st.proof;
        }
        if constexpr (std::is_same_v<T, CodingEnrolled>) n[0] = outcome_code(st.outcome);
      },
      c.step);
}
bool convert_entry(const StepW& item, CodingSessionEntry& e) {
  auto text = [&](size_t i) { return std::string(base::as_text(item.bytes[i])); };
  if (item.num[9] > 0xffff || item.num[10] > 0xffff) return false;
  e.session_id = text(0);
  e.tool = text(1);
  e.tool_name = text(2);
  e.tool_version = text(3);
  e.folder = text(4);
  e.started_at_ms = item.num[5];
  int32_t state = step_enum(item, 6);
  e.state = state == 1 ? CodingSessionState::working : state == 2 ? CodingSessionState::needs_you : CodingSessionState::idle;
  e.attention = text(7);
  e.alerts_full = item.num[8] != 0;
  e.cols = static_cast<uint16_t>(item.num[9]);
  e.rows = static_cast<uint16_t>(item.num[10]);
  return true;
}
int convert_session(const CodingW& w, Coding& c) {
  if (int r = session_head(w, c, &c.operation_id)) return r;
  const StepW& st = w.step;
  auto text = [&](size_t i) { return std::string(base::as_text(st.bytes[i])); };
  auto copy = [&](size_t i) { return Bytes(st.bytes[i].begin(), st.bytes[i].end()); };
  switch (st.index) {
    case 0: {
      CodingList l;
      l.sessions.resize(st.items.size());
      for (size_t i = 0; i < st.items.size(); ++i)
        if (!convert_entry(st.items[i], l.sessions[i])) return 1;
      c.step = std::move(l);
      break;
    }
    case 1: c.step = CodingAttention{text(0), text(2), st.num[1] != 0}; break;
    case 2: c.step = CodingAttach{text(0), st.num[1]}; break;
    case 3: {
      CodingAttached a{text(0), {}, coding_outcome(step_enum(st, 1))};
      if (!pb::to_array(st.bytes[2], a.stream_key)) return 1;
      c.step = std::move(a);
      break;
    }
    case 4: c.step = CodingDetach{text(0)}; break;
    case 5: c.step = CodingLeaseRequest{text(0)}; break;
    case 6: {
      CodingLeaseChallenge ch{text(0), {}, st.num[2]};
      if (!pb::to_array(st.bytes[1], ch.nonce)) return 1;
      c.step = std::move(ch);
      break;
    }
    case 7: {
      CodingLeaseProof p{text(0), {}, copy(2)};
      if (!pb::to_array(st.bytes[1], p.nonce)) return 1;
      c.step = std::move(p);
      break;
    }
    case 8: {
      CodingLeaseResult r{text(0), {}, st.num[3], coding_outcome(step_enum(st, 1))};
      if (!pb::to_array(st.bytes[2], r.lease_id)) return 1;
      c.step = std::move(r);
      break;
    }
    case 9: c.step = CodingEnrol{copy(0), copy(1)}; break;
    case 10: c.step = CodingEnrolled{coding_outcome(step_enum(st, 0))}; break;
    default: c.step = CodingEmpty{}; break;
  }
  return check(c) ? 0 : 1;
}

// ---- the arm table ----

template <class Core>
struct Arm;
#define KORVANE_ARM(CORE, WIRE, FIELD) \
  template <>                          \
  struct Arm<CORE> {                   \
    using Wire = WIRE;                 \
    static constexpr uint32_t field = FIELD; \
  };
KORVANE_ARM(ChatMessage, ChatW, 1)
KORVANE_ARM(CapabilityUpdate, UpdateW, 6)
KORVANE_ARM(DeviceProfile, ProfileW, 9)
KORVANE_ARM(PresenceBeacon, BeaconW, 12)
KORVANE_ARM(MlsKeyPackageRefresh, RefreshW, 23)
KORVANE_ARM(CapabilityState, StateW, 24)
KORVANE_ARM(AudioSession, AudioW, 25)
KORVANE_ARM(WebcamSession, WebcamW, 26)
KORVANE_ARM(MirrorSession, MirrorW, 27)
KORVANE_ARM(Hotspot, HotspotW, 28)
KORVANE_ARM(Unlock, UnlockW, 29)
KORVANE_ARM(SessionLock, SessionLockW, 30)
KORVANE_ARM(Coding, CodingW, 31)
KORVANE_ARM(MicrophoneSession, MicrophoneW, 32)
KORVANE_ARM(Acknowledgement, AckW, 2)
KORVANE_ARM(ClipboardPost, PostW, 7)
KORVANE_ARM(ClipboardRemoval, RemovalW, 8)
KORVANE_ARM(GroupRecord, RecordW, 15)
KORVANE_ARM(GroupMessage, GroupMessageW, 16)
KORVANE_ARM(GroupHistoryRequest, HistoryRequestW, 17)
KORVANE_ARM(GroupHistoryResponse, HistoryResponseW, 18)
KORVANE_ARM(FileOffer, OfferW, 19)
KORVANE_ARM(FileChunkRequest, ChunkRequestW, 20)
KORVANE_ARM(FileChunk, ChunkW, 21)
KORVANE_ARM(FileTransferControl, ControlW, 22)
#undef KORVANE_ARM

bool is_arm_field(uint32_t n) { return n == 1 || n == 2 || (n >= 6 && n <= 9) || n == 12 || (n >= 15 && n <= 32); }

template <class W>
bool unsupported(const W&) {
  return false;
}

template <class Core>
base::Result<ApplicationContent, E> decode_arm(ByteView whole, ByteView body) {
  typename Arm<Core>::Wire w;
  if (!parse(body, 1, w)) return unexpected(E::Malformed);
  Matcher m(body);
  write(m, w);
  if (!m.matched()) return unexpected(E::Malformed);
  if (whole.size() > content_cap(Arm<Core>::field)) return unexpected(E::TooLarge);
  if (unsupported(w)) return unexpected(E::UnsupportedContent);
  Core c;
  if constexpr (std::is_base_of_v<SessionW, typename Arm<Core>::Wire>) {
    int r = convert_session(w, c);
    if (r) return unexpected(r == 2 ? E::UnsupportedContent : E::InvalidContent);
  } else {
    if (!convert(w, c)) return unexpected(E::InvalidContent);
  }
  return ApplicationContent(std::move(c));
}

template <class Core>
base::Result<Bytes, E> encode_arm(const Core& c) {
  if (!check(c)) return unexpected(E::InvalidContent);
  typename Arm<Core>::Wire w;
  if constexpr (std::is_same_v<Core, MlsKeyPackageRefresh>) {
    if (!build_checked(c, w)) return unexpected(E::InvalidContent);
  } else {
    build(c, w);
  }
  pb::Counter body;
  write(body, w);
  constexpr uint32_t field = Arm<Core>::field;
  size_t total = pb::varint_size(uint64_t{field} << 3 | pb::kLen) + pb::varint_size(body.n) + body.n;
  if (total > kMaxContentBytes || total > content_cap(field)) return unexpected(E::TooLarge);
  Bytes out;
  out.reserve(total);
  pb::Appender a(out);
  pb::key(a, field, pb::kLen);
  pb::varint(a, body.n);
  write(a, w);
  a.finish();
  return out;
}

}  // namespace

size_t content_cap(uint32_t field) {
  switch (field) {
    case 6: return 512;
    case 7:
    case 8:
    case 9:
    case 12: return 32768;
    case 15: return 8192;
    case 16: return 65536;
    case 17: return 512;
    case 23: return 12544;
    case 24: return 1024;
    case 25:
    case 26:
    case 27:
    case 29:
    case 32: return 512;
    case 28:
    case 30: return 256;
    case 31: return 12288;
    default: return kMaxContentBytes;
  }
}

base::Result<ApplicationContent, E> decode_content(ByteView bytes) {
  if (bytes.size() > kMaxContentBytes) return unexpected(E::TooLarge);
  if (bytes.empty()) return unexpected(E::MissingContent);
  pb::Reader r(bytes, 0);
  pb::Field f;
  if (r.next(f) != pb::Reader::kField) return unexpected(E::Malformed);
  pb::Field rest;
  auto after = r.next(rest);
  if (after == pb::Reader::kError) return unexpected(E::Malformed);
  bool alone = after == pb::Reader::kEnd;
  if (!is_arm_field(f.number)) {
    // A lone record of a number no arm uses yet is a newer peer's content.
    bool reserved = f.number == 3 || f.number == 4 || f.number == 5 || f.number >= 33;
    if (alone && f.is(pb::kLen) && reserved) return unexpected(E::UnsupportedContent);
    return unexpected(E::Malformed);
  }
  // Any second record, a known arm or not, cannot be canonical.
  if (!f.is(pb::kLen) || !alone) return unexpected(E::Malformed);
  size_t head = static_cast<size_t>(f.bytes.data() - bytes.data());
  if (head != pb::varint_size(uint64_t{f.number} << 3 | pb::kLen) + pb::varint_size(f.bytes.size()))
    return unexpected(E::Malformed);
  switch (f.number) {
    case 1: return decode_arm<ChatMessage>(bytes, f.bytes);
    case 2: return decode_arm<Acknowledgement>(bytes, f.bytes);
    case 6: return decode_arm<CapabilityUpdate>(bytes, f.bytes);
    case 9: return decode_arm<DeviceProfile>(bytes, f.bytes);
    case 12: return decode_arm<PresenceBeacon>(bytes, f.bytes);
    case 23: return decode_arm<MlsKeyPackageRefresh>(bytes, f.bytes);
    case 24: return decode_arm<CapabilityState>(bytes, f.bytes);
    case 25: return decode_arm<AudioSession>(bytes, f.bytes);
    case 26: return decode_arm<WebcamSession>(bytes, f.bytes);
    case 27: return decode_arm<MirrorSession>(bytes, f.bytes);
    case 28: return decode_arm<Hotspot>(bytes, f.bytes);
    case 29: return decode_arm<Unlock>(bytes, f.bytes);
    case 30: return decode_arm<SessionLock>(bytes, f.bytes);
    case 31: return decode_arm<Coding>(bytes, f.bytes);
    case 7: return decode_arm<ClipboardPost>(bytes, f.bytes);
    case 8: return decode_arm<ClipboardRemoval>(bytes, f.bytes);
    case 15: return decode_arm<GroupRecord>(bytes, f.bytes);
    case 16: return decode_arm<GroupMessage>(bytes, f.bytes);
    case 17: return decode_arm<GroupHistoryRequest>(bytes, f.bytes);
    case 18: return decode_arm<GroupHistoryResponse>(bytes, f.bytes);
    case 19: return decode_arm<FileOffer>(bytes, f.bytes);
    case 20: return decode_arm<FileChunkRequest>(bytes, f.bytes);
    case 21: return decode_arm<FileChunk>(bytes, f.bytes);
    case 22: return decode_arm<FileTransferControl>(bytes, f.bytes);
    default: return decode_arm<MicrophoneSession>(bytes, f.bytes);  // 32, the last arm number
  }
}

base::Result<Bytes, E> encode_content(const ApplicationContent& content) {
  return std::visit([](const auto& c) { return encode_arm(c); }, content);
}

}  // namespace korvane::application_wire

namespace korvane::protocol {
std::string_view error_text(ApplicationWireError e) {
  switch (e) {
    case ApplicationWireError::TooLarge: return "application content too large";
    case ApplicationWireError::Malformed: return "malformed application content";
    case ApplicationWireError::MissingContent: return "application content without an arm";
    case ApplicationWireError::InvalidContent: return "invalid application content";
    case ApplicationWireError::UnsupportedContent: return "unsupported application content";
  }
  return "application content error";
}
}  // namespace korvane::protocol
