#include <korvane/protocol/sign_in.hpp>

#include <crypto/crypto.hpp>

namespace korvane::sign_in {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(base::ByteView b) {
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::string device_key_digest(base::ByteView key) {
  crypto::Sha256 h;
  h.update(base::as_bytes("korvane/device/1"));
  uint64_t n = key.size();
  uint32_t len = n > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(n);
  uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  h.update(base::ByteView(be, 4));
  h.update(key);
  auto d = h.finish();
  return hex(d);
}

std::string nonce_digest(base::ByteView data, const std::array<uint8_t, 16>& extra) {
  crypto::Sha256 h;
  h.update(base::as_bytes("korvane/sign-in/1"));
  uint8_t head[2] = {0, static_cast<uint8_t>(data.size() >= 255 ? 255 : data.size())};
  h.update(base::ByteView(head, 2));
  h.update(data);
  h.update(extra);
  auto d = h.finish();
  return base::base64url_encode(d);
}

bool is_loopback_redirect_uri(std::string_view uri) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (uri.size() < head.size() + 2 || uri.substr(0, head.size()) != head || uri.back() != '/') return false;
  std::string_view port = uri.substr(head.size(), uri.size() - head.size() - 1);
  if (port.empty() || port.size() > 5) return false;
  // One leading plus sign reads as ordinary integer parsing reads it; a lone sign is no number.
  std::string_view digits = port.front() == '+' ? port.substr(1) : port;
  if (digits.empty()) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1024 && value <= 65535;
}

std::string hex_16(const std::array<uint8_t, 16>& bytes) { return hex(bytes); }

}  // namespace korvane::sign_in
