// Application content codec: the outer record every content is, its caps, and the hand-off of its
// body to the family of arms that owns the field. Each arm has a borrowed wire form (views into
// the input, or into the core value being encoded) with one parser and one writer; the writer
// serves both the encoder and the decoder's canonical check (content_arm.hpp), which replays it
// against the input byte by byte without allocating.
#include "content_arm.hpp"

namespace korvane::application_wire {

using base::ByteView;
using base::Bytes;
using base::unexpected;
using E = ApplicationWireError;

namespace {

bool is_arm_field(uint32_t n) { return n == 1 || n == 2 || (n >= 6 && n <= 9) || n == 12 || (n >= 15 && n <= 32); }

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
    case 1:
    case 2:
    case 15:
    case 16:
    case 17:
    case 18:
    case 23: return detail::decode_conversation(f.number, bytes, f.bytes);
    case 7:
    case 8:
    case 19:
    case 20:
    case 21:
    case 22: return detail::decode_transfer(f.number, bytes, f.bytes);
    case 6:
    case 9:
    case 12:
    case 24: return detail::decode_device(f.number, bytes, f.bytes);
    default: return detail::decode_session(f.number, bytes, f.bytes);  // 25 to 32
  }
}

base::Result<Bytes, E> encode_content(const ApplicationContent& content) {
  return std::visit([](const auto& c) { return detail::encode(c); }, content);
}

base::Result<Bytes, E> encode_content(const protocol::FileChunk& chunk) { return detail::encode(chunk); }

base::Result<void, E> encode_content_into(const protocol::FileChunk& chunk, Bytes& out) {
  return detail::encode_into(chunk, out);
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
