// Application content, the clipboard and file arms: clipboard posts and removals, file offers,
// chunk requests, chunks and transfer control.
#include "content_arm.hpp"

namespace korvane::application_wire::detail {

namespace {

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

}  // namespace

KORVANE_CONTENT_ARM(ClipboardPost, PostW, 7)
KORVANE_CONTENT_ARM(ClipboardRemoval, RemovalW, 8)
KORVANE_CONTENT_ARM(FileOffer, OfferW, 19)
KORVANE_CONTENT_ARM(FileChunkRequest, ChunkRequestW, 20)
KORVANE_CONTENT_ARM(FileChunk, ChunkW, 21)
KORVANE_CONTENT_ARM(FileTransferControl, ControlW, 22)

base::Result<ApplicationContent, E> decode_transfer(uint32_t field, ByteView whole, ByteView body) {
  switch (field) {
    case Arm<ClipboardPost>::field: return decode_arm<ClipboardPost>(whole, body);
    case Arm<ClipboardRemoval>::field: return decode_arm<ClipboardRemoval>(whole, body);
    case Arm<FileOffer>::field: return decode_arm<FileOffer>(whole, body);
    case Arm<FileChunkRequest>::field: return decode_arm<FileChunkRequest>(whole, body);
    case Arm<FileChunk>::field: return decode_arm<FileChunk>(whole, body);
    default: return decode_arm<FileTransferControl>(whole, body);  // field 22
  }
}

base::Result<Bytes, E> encode(const ClipboardPost& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const ClipboardRemoval& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const FileOffer& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const FileChunkRequest& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const FileChunk& c) { return encode_arm(c); }
base::Result<void, E> encode_into(const FileChunk& c, Bytes& out) { return encode_arm_into(c, out); }
base::Result<Bytes, E> encode(const FileTransferControl& c) { return encode_arm(c); }

}  // namespace korvane::application_wire::detail

namespace korvane::application_wire {

size_t clipboard_text_room(const protocol::ClipboardPost& post) {
  using namespace detail;
  PostW w;
  build(post, w);
  w.text = {};
  pb::Counter rest;
  write(rest, w);
  constexpr uint32_t field = Arm<ClipboardPost>::field;
  const size_t cap = content_cap(field);
  // The whole content's length with a text of n bytes: the text's record (field 5) joins the
  // rest of the body, and the body's length prefixes it.
  auto length = [&](size_t n) {
    size_t body = rest.n + pb::varint_size(uint64_t{5} << 3 | pb::kLen) + pb::varint_size(n) + n;
    return pb::varint_size(uint64_t{field} << 3 | pb::kLen) + pb::varint_size(body) + body;
  };
  size_t n = cap;
  while (n > 0 && length(n) > cap) --n;
  return n;
}

}  // namespace korvane::application_wire
