#include <p2p/multiaddr.hpp>
#include <p2p/varint.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace p2p {

namespace {

enum class Shape { none, fixed, var };

struct ProtoInfo {
  uint64_t code;
  std::string_view name;
  Shape shape;
  size_t size;  // bytes, for fixed
};

constexpr ProtoInfo kProtocols[] = {
    {proto::ip4, "ip4", Shape::fixed, 4},
    {proto::tcp, "tcp", Shape::fixed, 2},
    {proto::udp, "udp", Shape::fixed, 2},
    {proto::ip6, "ip6", Shape::fixed, 16},
    {proto::dns, "dns", Shape::var, 0},
    {proto::dns4, "dns4", Shape::var, 0},
    {proto::dns6, "dns6", Shape::var, 0},
    {proto::dnsaddr, "dnsaddr", Shape::var, 0},
    {proto::p2p, "p2p", Shape::var, 0},
    {proto::quic, "quic", Shape::none, 0},
    {proto::quic_v1, "quic-v1", Shape::none, 0},
    {proto::p2p_circuit, "p2p-circuit", Shape::none, 0},
};

const ProtoInfo* by_code(uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const ProtoInfo* by_name(std::string_view name) {
  if (name == "ipfs") return by_code(proto::p2p);
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

bool is_dns(uint64_t code) {
  return code == proto::dns || code == proto::dns4 || code == proto::dns6 || code == proto::dnsaddr;
}

// Checks the binary value of a variable-size component.
Result<void> check_value(uint64_t code, base::ByteView value) {
  if (code == proto::p2p) {
    BASE_TRY(PeerId::from_bytes(value));
    return {};
  }
  if (is_dns(code)) {
    if (value.empty() || value.size() > 255) return base::unexpected(Error(P2pError::bad_value, "domain name length"));
    for (uint8_t c : value)
      if (c == '/' || c < 0x21 || c == 0x7f) return base::unexpected(Error(P2pError::bad_value, "domain name character"));
  }
  return {};
}

Result<base::Bytes> value_from_text(const ProtoInfo& p, std::string_view text) {
  switch (p.code) {
    case proto::ip4: {
      std::string s(text);
      base::Bytes out(4);
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) return base::unexpected(Error(P2pError::bad_text, "ip4 address"));
      return out;
    }
    case proto::ip6: {
      std::string s(text);
      base::Bytes out(16);
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return base::unexpected(Error(P2pError::bad_text, "ip6 address"));
      return out;
    }
    case proto::tcp:
    case proto::udp: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > 65535)
        return base::unexpected(Error(P2pError::bad_text, "port"));
      return base::Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    case proto::p2p: {
      PeerId id = BASE_TRY(PeerId::parse(text));
      return id.bytes();
    }
    default: {
      base::Bytes out(text.begin(), text.end());
      BASE_TRY(check_value(p.code, out));
      return out;
    }
  }
}

std::string value_to_text(uint64_t code, const base::Bytes& v) {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (code) {
    case proto::ip4:
      inet_ntop(AF_INET, v.data(), buf, sizeof buf);
      return buf;
    case proto::ip6:
      inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    case proto::tcp:
    case proto::udp:
      return std::to_string((v[0] << 8) | v[1]);
    case proto::p2p: {
      auto id = PeerId::from_bytes(v);
      return id ? id->to_string() : std::string();
    }
    default:
      return std::string(v.begin(), v.end());
  }
}

}  // namespace

Result<Multiaddr> Multiaddr::decode(base::ByteView bytes) {
  if (bytes.size() > kMaxMultiaddrSize) return base::unexpected(Error(P2pError::too_long, "multiaddr"));
  Multiaddr m;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t code = BASE_TRY(read_uvarint(bytes, pos));
    const ProtoInfo* p = by_code(code);
    if (!p) return base::unexpected(Error(P2pError::unknown_protocol, "code " + std::to_string(code)));
    size_t len = 0;
    if (p->shape == Shape::fixed) {
      len = p->size;
    } else if (p->shape == Shape::var) {
      uint64_t l = BASE_TRY(read_uvarint(bytes, pos));
      if (l > bytes.size()) return base::unexpected(Error(P2pError::truncated, std::string(p->name)));
      len = static_cast<size_t>(l);
    }
    if (bytes.size() - pos < len) return base::unexpected(Error(P2pError::truncated, std::string(p->name)));
    MultiaddrComponent c{code, base::Bytes(bytes.begin() + pos, bytes.begin() + pos + len)};
    pos += len;
    if (p->shape == Shape::var) BASE_TRY(check_value(code, c.value));
    m.components_.push_back(std::move(c));
  }
  return m;
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.size() > 4 * kMaxMultiaddrSize) return base::unexpected(Error(P2pError::too_long, "multiaddr text"));
  if (text.empty() || text[0] != '/') return base::unexpected(Error(P2pError::bad_text, "multiaddr must start with '/'"));
  // A single trailing slash is tolerated, as other implementations do.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  Multiaddr m;
  size_t pos = 1;
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  if (text.size() == 1) return m;
  while (pos <= text.size()) {
    auto name = next();
    if (!name || name->empty()) return base::unexpected(Error(P2pError::bad_text, "empty protocol name"));
    const ProtoInfo* p = by_name(*name);
    if (!p) return base::unexpected(Error(P2pError::unknown_protocol, std::string(*name)));
    MultiaddrComponent c{p->code, {}};
    if (p->shape != Shape::none) {
      auto value = next();
      if (!value) return base::unexpected(Error(P2pError::bad_text, std::string(p->name) + " needs a value"));
      c.value = BASE_TRY(value_from_text(*p, *value));
    }
    m.components_.push_back(std::move(c));
  }
  if (m.encode().size() > kMaxMultiaddrSize) return base::unexpected(Error(P2pError::too_long, "multiaddr"));
  return m;
}

Multiaddr Multiaddr::from_components(std::vector<MultiaddrComponent> components) {
  Multiaddr m;
  m.components_ = std::move(components);
  return m;
}

Multiaddr Multiaddr::quic(const IpPort& a) {
  Multiaddr m;
  if (a.v6)
    m.components_.push_back({proto::ip6, base::Bytes(a.ip.begin(), a.ip.end())});
  else
    m.components_.push_back({proto::ip4, base::Bytes(a.ip.begin(), a.ip.begin() + 4)});
  m.components_.push_back({proto::udp, {static_cast<uint8_t>(a.port >> 8), static_cast<uint8_t>(a.port)}});
  m.components_.push_back({proto::quic_v1, {}});
  return m;
}

base::Bytes Multiaddr::encode() const {
  base::Bytes out;
  for (const auto& c : components_) {
    append_uvarint(out, c.code);
    const ProtoInfo* p = by_code(c.code);
    if (p && p->shape == Shape::var) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const ProtoInfo* p = by_code(c.code);
    out += '/';
    out += p ? std::string(p->name) : std::to_string(c.code);
    if (p && p->shape != Shape::none) {
      out += '/';
      out += value_to_text(c.code, c.value);
    }
  }
  return out.empty() ? "/" : out;
}

Multiaddr Multiaddr::with(uint64_t code, base::ByteView value) const {
  Multiaddr m = *this;
  m.components_.push_back({code, base::Bytes(value.begin(), value.end())});
  return m;
}

Multiaddr Multiaddr::concat(const Multiaddr& tail) const {
  Multiaddr m = *this;
  m.components_.insert(m.components_.end(), tail.components_.begin(), tail.components_.end());
  return m;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().code != proto::p2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  if (!m.components_.empty() && m.components_.back().code == proto::p2p) m.components_.pop_back();
  return m;
}

std::optional<IpPort> Multiaddr::quic_address() const {
  const auto& c = components_;
  size_t n = c.size();
  if (n >= 1 && c.back().code == proto::p2p) --n;
  if (n != 3 || c[1].code != proto::udp || c[2].code != proto::quic_v1) return std::nullopt;
  IpPort a;
  if (c[0].code == proto::ip4 && c[0].value.size() == 4) {
    std::memcpy(a.ip.data(), c[0].value.data(), 4);
  } else if (c[0].code == proto::ip6 && c[0].value.size() == 16) {
    a.v6 = true;
    std::memcpy(a.ip.data(), c[0].value.data(), 16);
  } else {
    return std::nullopt;
  }
  if (c[1].value.size() != 2) return std::nullopt;
  a.port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  return a;
}

std::string ip_text(const IpPort& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.ip.data(), buf, sizeof buf);
  return buf;
}

}  // namespace p2p
