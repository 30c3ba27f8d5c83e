// Test helpers: a raw Protocol Buffers writer for hand-made inputs, running protoc, and keys.
#pragma once

#include <korvane/protocol/device_id.hpp>

#include <base/bytes.hpp>
#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace korvane::test {

using base::Bytes;

// Builds message bytes field by field, in whatever order and form a test needs.
struct Raw {
  Bytes b;
  Raw& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Writes the low seven bits first and sets the top bit on every byte except the last: 300
  // becomes ac 02. Zero still produces one byte, 00.
  Raw& varint_raw(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // Joins field number and wire type into one varint: field 13 with type 2 gives 13 * 8 + 2 =
  // 0x6a. Widening to 64 bits first keeps the shift from dropping high bits of the field number.
  Raw& key(uint32_t field, uint8_t type) { return varint_raw(uint64_t{field} << 3 | type); }
  // Zero values are written too, so a test can produce fields that an encoder would normally leave
  // out.
  Raw& varint(uint32_t field, uint64_t v) { return key(field, 0).varint_raw(v); }
  Raw& bytes(uint32_t field, const Bytes& x) {
    key(field, 2).varint_raw(x.size());
    return raw(x);
  }
  template <size_t N>
  Raw& bytes(uint32_t field, const std::array<uint8_t, N>& x) {
    return bytes(field, Bytes(x.begin(), x.end()));
  }
  Raw& text(uint32_t field, std::string_view s) { return bytes(field, Bytes(s.begin(), s.end())); }
  // Copies the nested message as it stands, so `m` has to be complete before this call.
  Raw& msg(uint32_t field, const Raw& m) { return bytes(field, m.b); }
  // Lets a Raw be passed where Bytes are expected. The reference points into this object and is
  // valid only as long as it lives.
  operator const Bytes&() const { return b; }
};

// A malformed literal fails the test and yields empty bytes, so the caller can carry on without
// touching a missing value.
inline Bytes hex(std::string_view h) {
  auto r = base::hex_decode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r ? *r : Bytes{};
}

// Counts upward from `start`, so the bytes differ and a shifted or reversed copy is noticed.
// Values wrap after 0xff: filled<32>(0xf0) ends in 0x0f.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t start) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

inline std::string temp_path(const char* tag) {
  std::string tmpl = std::string(::testing::TempDir()) + "korvane-" + tag + "-XXXXXX";
  // mkstemp replaces the X characters in place and creates the file, which reserves the name. The
  // caller gets an existing empty file and has to remove it.
  int fd = mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return tmpl;
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& data) {
  // The stream is closed on return, so a command started afterwards sees all the data.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs protoc over the package's .proto files with `mode` ("--decode=T", "--encode=T",
// "--decode_raw"), feeding `input` on stdin. Returns stdout; status is protoc's exit status.
inline Bytes protoc(const std::string& mode, const Bytes& input, int* status = nullptr) {
  std::string in = temp_path("in"), out = temp_path("out");
  write_file(in, input);
  // KORVANE_PROTO_DIR must be a string literal, because it is joined to its neighbours at compile
  // time. protoc's error output is discarded, leaving the status and the output as the only signs
  // of failure.
  std::string cmd = std::string(KORVANE_PROTOC) + " --proto_path=" KORVANE_PROTO_DIR " " + mode +
                    " korvane/protocol/v1/envelope.proto korvane/protocol/v1/pairing.proto"
                    " korvane/protocol/v1/mls.proto korvane/protocol/v1/content.proto < " + in + " > " + out + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  if (status) *status = rc;
  Bytes result = read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}
inline std::string protoc_decode(const std::string& type, const Bytes& input) {
  Bytes out = protoc("--decode=korvane.protocol.v1." + type, input);
  return std::string(out.begin(), out.end());
}
inline Bytes protoc_encode(const std::string& type, std::string_view text) {
  int status = 0;
  Bytes out = protoc("--encode=korvane.protocol.v1." + type, Bytes(text.begin(), text.end()), &status);
  EXPECT_EQ(status, 0) << text;
  return out;
}

// protoc's text form of bytes: octal escapes for everything outside printable ASCII.
inline std::string text_bytes(base::ByteView b) {
  std::string s = "\"";
  for (uint8_t c : b) {
    char buf[8];
    // Each byte is escaped, printable ones included. Always using three octal digits keeps a
    // following digit from being read as part of the escape: 0x21 becomes \041.
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    s += buf;
  }
  return s + "\"";
}

struct Identity {
  crypto::Ed25519KeyPair keys;
  protocol::DeviceId id;
};
// The same seed byte always gives the same key pair and id, so tests can recreate an identity
// instead of sharing it.
inline Identity make_identity(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  auto kp = crypto::ed25519_from_seed(seed);
  EXPECT_TRUE(kp.has_value());
  Identity who{std::move(*kp), {}};
  // The id is computed from who.keys because kp has been moved from by now.
  who.id = protocol::device_id_from_key(who.keys.public_key);
  return who;
}

}  // namespace korvane::test

#include <korvane/protocol/mls_bootstrap_wire.hpp>

namespace korvane::test {

// A fixed time keeps encodings reproducible. The pairing tests also spell it out in protoc text,
// so both must change together.
inline constexpr uint64_t kIssued = 1700000000000;

inline mls_bootstrap_wire::MlsCredential make_credential(const Identity& who) {
  mls_bootstrap_wire::MlsCredential c;
  c.device_identity_public_key = who.keys.public_key;
  // make_binding puts the same bytes into the binding's own copy of this key, so the two agree.
  c.mls_signature_public_key = filled<32>(0x60);
  c.credential_version = 1;
  c.device_id = who.id;
  return c;
}

// A valid binding signed by `who`'s identity key.
inline mls_bootstrap_wire::MlsBootstrapBinding make_binding(const Identity& who, size_t key_package_size = 300) {
  namespace m = mls_bootstrap_wire;
  m::MlsBootstrapBinding b;
  b.credential = m::encode_credential(make_credential(who)).value();
  b.key_package.resize(key_package_size);
  // The step 31 is odd, so all 256 byte values occur before the pattern repeats. It begins 05 24
  // 43.
  for (size_t i = 0; i < b.key_package.size(); ++i) b.key_package[i] = static_cast<uint8_t>(i * 31 + 5);
  b.mls_signature_public_key = filled<32>(0x60);
  // Taken after the package is filled, since any later change to it would make the hash wrong.
  b.key_package_hash = crypto::sha256(b.key_package);
  b.issued_at_ms = kIssued;
  // 86400000 ms is 24 hours.
  b.expires_at_ms = kIssued + 86400000;
  // The payload is built last so that the signature covers the final field values.
  auto payload = m::binding_signing_payload(b);
  EXPECT_TRUE(payload.has_value());
  if (payload) b.signature = crypto::ed25519_sign(who.keys.secret_key, *payload).value();
  return b;
}

}  // namespace korvane::test
