#include <p2p/peer_id.hpp>
#include <p2p/varint.hpp>

#include "text_codec.hpp"

#include <base/bytes.hpp>

#include <sodium.h>

namespace p2p {

namespace {
constexpr size_t kMaxInlineKey = 42;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  base::Bytes pb = key.encode();
  Multihash mh = pb.size() <= kMaxInlineKey ? Multihash::identity(pb) : Multihash::sha2_256(pb);
  return PeerId(mh.encode());
}

Result<PeerId> PeerId::from_bytes(base::ByteView bytes) {
  Multihash mh = BASE_TRY(Multihash::decode(bytes));
  if (mh.code == multihash_code::sha2_256) {
    if (mh.digest.size() != 32) return base::unexpected(Error(P2pError::bad_value, "sha2-256 digest length"));
  } else if (mh.code == multihash_code::identity) {
    if (mh.digest.size() > 64) return base::unexpected(Error(P2pError::too_long, "identity peer id"));
  } else {
    return base::unexpected(Error(P2pError::bad_value, "peer id multihash code"));
  }
  return PeerId(base::Bytes(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return base::unexpected(Error(P2pError::bad_text, "empty peer id"));
  if (text[0] == '1' || text.substr(0, 2) == "Qm") {
    if (text.size() > 256) return base::unexpected(Error(P2pError::too_long, "peer id text"));
    auto bytes = base::base58_decode(text);
    if (!bytes) return base::unexpected(Error(P2pError::bad_text, "peer id is not base58btc"));
    return from_bytes(*bytes);
  }
  if (text[0] == 'b') {
    auto bytes = detail::base32_decode(text.substr(1));
    if (!bytes) return base::unexpected(Error(P2pError::bad_text, "peer id CID is not base32"));
    size_t pos = 0;
    uint64_t version = BASE_TRY(read_uvarint(*bytes, pos));
    uint64_t codec = BASE_TRY(read_uvarint(*bytes, pos));
    if (version != 1 || codec != kLibp2pKeyCodec)
      return base::unexpected(Error(P2pError::bad_value, "CID is not a libp2p-key CIDv1"));
    return from_bytes(base::ByteView(*bytes).subspan(pos));
  }
  return base::unexpected(Error(P2pError::bad_text, "not a peer id"));
}

std::string PeerId::to_string() const { return base::base58_encode(bytes_); }

std::optional<PublicKey> PeerId::public_key() const {
  auto mh = Multihash::decode(bytes_);
  if (!mh || mh->code != multihash_code::identity) return std::nullopt;
  auto key = PublicKey::decode(mh->digest);
  if (!key) return std::nullopt;
  if (from_public_key(*key) != *this) return std::nullopt;
  return std::move(*key);
}

bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace p2p

size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
  size_t h = 1469598103934665603ull;
  for (uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}
