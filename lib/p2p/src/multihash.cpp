#include <p2p/multihash.hpp>
#include <p2p/varint.hpp>

#include <crypto/crypto.hpp>

namespace p2p {

base::Bytes Multihash::encode() const {
  base::Bytes out;
  append_uvarint(out, code);
  append_uvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Multihash> Multihash::read(base::ByteView in, size_t& pos) {
  Multihash mh;
  mh.code = BASE_TRY(read_uvarint(in, pos));
  uint64_t len = BASE_TRY(read_uvarint(in, pos));
  if (len > kMaxDigestSize) return base::unexpected(Error(P2pError::too_long, "multihash digest"));
  if (in.size() - pos < len) return base::unexpected(Error(P2pError::truncated, "multihash digest"));
  mh.digest.assign(in.begin() + pos, in.begin() + pos + len);
  pos += len;
  return mh;
}

Result<Multihash> Multihash::decode(base::ByteView in) {
  size_t pos = 0;
  Multihash mh = BASE_TRY(read(in, pos));
  if (pos != in.size()) return base::unexpected(Error(P2pError::bad_value, "bytes after multihash"));
  return mh;
}

Multihash Multihash::identity(base::ByteView data) {
  return Multihash{multihash_code::identity, base::Bytes(data.begin(), data.end())};
}

Multihash Multihash::sha2_256(base::ByteView data) {
  auto digest = crypto::sha256(data);
  return Multihash{multihash_code::sha2_256, base::Bytes(digest.begin(), digest.end())};
}

}  // namespace p2p
