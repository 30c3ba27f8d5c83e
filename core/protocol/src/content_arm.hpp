// Private to the application content codec: the pieces every arm's wire form uses, the canonical
// check that decoding runs on every arm, and the framing of one arm as a whole content. Each
// family of arms (conversations, clipboard and files, device state, sessions) lives in a file of
// its own and ties its values to their wire forms with KORVANE_CONTENT_ARM; application_wire.cpp
// reads the outer record and hands its body to the family that owns the field.
#pragma once

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include "pb.hpp"

#include <cstring>
#include <type_traits>
#include <vector>

namespace korvane::application_wire::detail {

using namespace protocol;
using base::ByteView;
using base::Bytes;
using base::unexpected;
using pb::Field;
using E = ApplicationWireError;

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

inline bool positive_signed(uint64_t t) { return static_cast<int64_t>(t) >= 1; }
inline bool not_negative_signed(uint64_t t) { return static_cast<int64_t>(t) >= 0; }

inline bool to_id(ByteView b, Id16& out) { return pb::to_array(b, out); }
inline bool to_device(std::string_view t, DeviceId& out) {
  auto r = parse_device_id(t);
  if (!r) return false;
  out = *r;
  return true;
}
inline ByteView view(const Id16& id) { return ByteView(id.data(), id.size()); }
inline ByteView view(const Digest32& d) { return ByteView(d.data(), d.size()); }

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

inline bool rd_bool(const Field& f, bool& out) {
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

// ---- arms ----

// The wire form and field number of a content value, and its encoder's rule check.
template <class Core>
struct Arm;
#define KORVANE_CONTENT_ARM(CORE, WIRE, FIELD)                \
  template <>                                                 \
  struct Arm<CORE> {                                          \
    using Wire = WIRE;                                        \
    static constexpr uint32_t field = FIELD;                  \
    static bool valid(const CORE& c) { return check(c); }     \
  };

// A parsed wire form is of a kind this version knows, unless its arm says otherwise (a capability
// update with the retired code).
template <class W>
bool unsupported(const W&) {
  return false;
}

// The canonical check: the body parses, and writing the parsed form again gives the body back
// byte for byte. Then the caps, and the value's own rules while it is converted. A session's
// conversion tells an invalid step from a step this version does not know.
template <class Core>
base::Result<ApplicationContent, E> decode_arm(ByteView whole, ByteView body) {
  using W = typename Arm<Core>::Wire;
  W w;
  if (!parse(body, 1, w)) return unexpected(E::Malformed);
  Matcher m(body);
  write(m, w);
  if (!m.matched()) return unexpected(E::Malformed);
  if (whole.size() > content_cap(Arm<Core>::field)) return unexpected(E::TooLarge);
  if (unsupported(w)) return unexpected(E::UnsupportedContent);
  Core c;
  if constexpr (requires(const W& cw, Core& cc) { convert_session(cw, cc); }) {
    int r = convert_session(w, c);
    if (r) return unexpected(r == 2 ? E::UnsupportedContent : E::InvalidContent);
  } else {
    if (!convert(w, c)) return unexpected(E::InvalidContent);
  }
  return ApplicationContent(std::move(c));
}

// One arm as a whole content written into `out` (its earlier contents replaced, its storage kept
// when large enough): the record of its field around the body, sized first and reserved once,
// within the overall limit and the arm's cap. On failure `out` is left as it was.
template <class Core>
base::Result<void, E> encode_arm_into(const Core& c, Bytes& out) {
  if (!Arm<Core>::valid(c)) return unexpected(E::InvalidContent);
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
  out.clear();
  out.reserve(total);
  pb::Appender a(out);
  pb::key(a, field, pb::kLen);
  pb::varint(a, body.n);
  write(a, w);
  a.finish();
  return {};
}
// The same in a buffer of its own, allocated once at its exact length.
template <class Core>
base::Result<Bytes, E> encode_arm(const Core& c) {
  Bytes out;
  BASE_TRY(encode_arm_into(c, out));
  return out;
}

// ---- the families: each decodes the arms it owns by field number and encodes their values ----

// Conversations (content_conversations.cpp).
base::Result<ApplicationContent, E> decode_conversation(uint32_t field, ByteView whole, ByteView body);
base::Result<Bytes, E> encode(const ChatMessage& c);
base::Result<Bytes, E> encode(const Acknowledgement& c);
base::Result<Bytes, E> encode(const GroupRecord& c);
base::Result<Bytes, E> encode(const GroupMessage& c);
base::Result<Bytes, E> encode(const GroupHistoryRequest& c);
base::Result<Bytes, E> encode(const GroupHistoryResponse& c);
base::Result<Bytes, E> encode(const MlsKeyPackageRefresh& c);

// Clipboard and files (content_transfers.cpp).
base::Result<ApplicationContent, E> decode_transfer(uint32_t field, ByteView whole, ByteView body);
base::Result<Bytes, E> encode(const ClipboardPost& c);
base::Result<Bytes, E> encode(const ClipboardRemoval& c);
base::Result<Bytes, E> encode(const FileOffer& c);
base::Result<Bytes, E> encode(const FileChunkRequest& c);
base::Result<Bytes, E> encode(const FileChunk& c);
base::Result<void, E> encode_into(const FileChunk& c, Bytes& out);
base::Result<Bytes, E> encode(const FileTransferControl& c);

// Capabilities, presence and profile (content_device.cpp).
base::Result<ApplicationContent, E> decode_device(uint32_t field, ByteView whole, ByteView body);
base::Result<Bytes, E> encode(const CapabilityUpdate& c);
base::Result<Bytes, E> encode(const CapabilityState& c);
base::Result<Bytes, E> encode(const PresenceBeacon& c);
base::Result<Bytes, E> encode(const DeviceProfile& c);

// Sessions (content_sessions.cpp).
base::Result<ApplicationContent, E> decode_session(uint32_t field, ByteView whole, ByteView body);
base::Result<Bytes, E> encode(const AudioSession& c);
base::Result<Bytes, E> encode(const WebcamSession& c);
base::Result<Bytes, E> encode(const MirrorSession& c);
base::Result<Bytes, E> encode(const Hotspot& c);
base::Result<Bytes, E> encode(const Unlock& c);
base::Result<Bytes, E> encode(const SessionLock& c);
base::Result<Bytes, E> encode(const Coding& c);
base::Result<Bytes, E> encode(const MicrophoneSession& c);

}  // namespace korvane::application_wire::detail
