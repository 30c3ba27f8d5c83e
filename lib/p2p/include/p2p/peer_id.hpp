// Peer ids: the multihash of a peer's encoded public key (identity multihash up to 42 bytes of
// protobuf, SHA-256 above), shown as base58btc.
#pragma once

#include <p2p/error.hpp>
#include <p2p/keys.hpp>
#include <p2p/multihash.hpp>

#include <base/bytes.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace p2p {

class PeerId {
 public:
  PeerId() = default;

  static PeerId from_public_key(const PublicKey& key);
  // From the multihash bytes; refuses anything that is not an identity or sha2-256 multihash
  // (identity digests at most 64 bytes).
  static Result<PeerId> from_bytes(base::ByteView bytes);
  // From text: base58btc multihash ("Qm…", "1…") or a base32 CIDv1 with the libp2p-key codec.
  static Result<PeerId> parse(std::string_view text);

  const base::Bytes& bytes() const { return bytes_; }
  std::string to_string() const;  // base58btc
  bool empty() const { return bytes_.empty(); }

  // The public key when the id embeds it (identity multihash).
  std::optional<PublicKey> public_key() const;
  // True when this id is the id of key.
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(base::Bytes b) : bytes_(std::move(b)) {}
  base::Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  size_t operator()(const p2p::PeerId& id) const noexcept;
};
