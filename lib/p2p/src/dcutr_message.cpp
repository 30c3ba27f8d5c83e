// The HolePunch message, its framing on the stream, and which addresses take part in punching.
#include <p2p/dcutr.hpp>
#include <p2p/varint.hpp>

#include <algorithm>
#include <array>

namespace p2p::dcutr {

namespace {

Error bad(P2pError k, const char* what) { return Error(k, what); }

bool public_v4(const uint8_t* ip) {
  uint8_t a = ip[0], b = ip[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;  // this network, private, loopback, multicast and above
  if (a == 100 && (b & 0xc0) == 64) return false;                 // shared address space 100.64/10
  if (a == 169 && b == 254) return false;                          // link-local
  if (a == 172 && (b & 0xf0) == 16) return false;                  // private 172.16/12
  if (a == 192 && b == 168) return false;                          // private 192.168/16
  if (a == 192 && b == 0 && (ip[2] == 0 || ip[2] == 2)) return false;  // protocol assignments, documentation
  if (a == 198 && (b & 0xfe) == 18) return false;                  // benchmarking 198.18/15
  if (a == 198 && b == 51 && ip[2] == 100) return false;           // documentation
  if (a == 203 && b == 0 && ip[2] == 113) return false;            // documentation
  return true;
}

bool public_v6(const std::array<uint8_t, 16>& ip) {
  static const uint8_t zero[16] = {};
  if (std::equal(ip.begin(), ip.begin() + 15, zero) && (ip[15] == 0 || ip[15] == 1)) return false;  // :: and ::1
  if (ip[0] == 0xff) return false;                                  // multicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;       // link-local fe80::/10
  if ((ip[0] & 0xfe) == 0xfc) return false;                         // unique local fc00::/7
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // documentation 2001:db8::/32
  if (std::equal(ip.begin(), ip.begin() + 10, zero) && ip[10] == 0xff && ip[11] == 0xff)
    return public_v4(ip.data() + 12);                               // IPv4-mapped
  return true;
}

}  // namespace

base::Bytes Message::encode() const {
  base::Bytes out;
  append_uvarint(out, (1 << 3) | 0);
  append_uvarint(out, static_cast<uint64_t>(type));
  for (const auto& a : addrs) {
    base::Bytes b = a.encode();
    append_uvarint(out, (2 << 3) | 2);
    append_uvarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Result<Message> Message::decode(base::ByteView in) {
  if (in.size() > kMaxMessage) return base::unexpected(bad(P2pError::too_long, "hole punch message"));
  Message m;
  bool have_type = false;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = BASE_TRY(read_uvarint(in, pos));
    uint64_t field = key >> 3;
    uint64_t wire = key & 7;
    if (field == 0) return base::unexpected(bad(P2pError::bad_value, "hole punch field 0"));
    if (field == 1) {
      if (wire != 0) return base::unexpected(bad(P2pError::bad_value, "hole punch type is not a varint"));
      if (have_type) return base::unexpected(bad(P2pError::non_canonical, "hole punch type given twice"));
      uint64_t t = BASE_TRY(read_uvarint(in, pos));
      if (t != static_cast<uint64_t>(MessageType::connect) && t != static_cast<uint64_t>(MessageType::sync))
        return base::unexpected(bad(P2pError::bad_value, "hole punch type unknown"));
      m.type = static_cast<MessageType>(t);
      have_type = true;
      continue;
    }
    switch (wire) {
      case 0:
        BASE_TRY(read_uvarint(in, pos));
        continue;
      case 1:
        if (in.size() - pos < 8) return base::unexpected(bad(P2pError::truncated, "hole punch fixed64"));
        pos += 8;
        continue;
      case 5:
        if (in.size() - pos < 4) return base::unexpected(bad(P2pError::truncated, "hole punch fixed32"));
        pos += 4;
        continue;
      case 2:
        break;
      default:
        return base::unexpected(bad(P2pError::bad_value, "hole punch wire type"));
    }
    uint64_t len = BASE_TRY(read_uvarint(in, pos));
    if (in.size() - pos < len) return base::unexpected(bad(P2pError::truncated, "hole punch field"));
    base::ByteView v = in.subspan(pos, len);
    pos += len;
    if (field == 2) {
      // Peers may know transports we do not; such an address is simply not a candidate.
      if (auto a = Multiaddr::decode(v)) m.addrs.push_back(std::move(*a));
    }
  }
  if (!have_type) return base::unexpected(bad(P2pError::bad_value, "hole punch message without type"));
  return m;
}

base::Bytes frame(const Message& m) { return encode_frame(m.encode()); }

Result<std::vector<Message>> FrameReader::feed(base::ByteView bytes) {
  if (failed_) return base::unexpected(bad(P2pError::bad_value, "hole punch stream already failed"));
  frames_.feed(bytes);
  std::vector<Message> out;
  auto fail = [&](Error e) -> Result<std::vector<Message>> {
    failed_ = true;
    frames_.clear();
    return base::unexpected(std::move(e));
  };
  for (;;) {
    base::ByteView body;
    switch (frames_.peek(body)) {
      case FrameBuffer::Status::need_more: return out;
      case FrameBuffer::Status::bad_prefix: return fail(bad(P2pError::bad_value, "hole punch length prefix"));
      case FrameBuffer::Status::too_long: return fail(bad(P2pError::too_long, "hole punch message"));
      case FrameBuffer::Status::frame: break;
    }
    auto m = Message::decode(body);
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
    frames_.pop();
  }
}

bool is_public_quic(const Multiaddr& a) {
  auto q = a.quic_address();
  if (!q || q->port == 0) return false;
  return q->v6 ? public_v6(q->ip) : public_v4(q->ip.data());
}

bool is_relayed(const ConnectionInfo& c) {
  auto has_circuit = [](const Multiaddr& m) {
    for (const auto& comp : m.components())
      if (comp.code == proto::p2p_circuit) return true;
    return false;
  };
  return has_circuit(c.remote) || has_circuit(c.local);
}

}  // namespace p2p::dcutr
